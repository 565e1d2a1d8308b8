#include "defaultexport/body_main.h"

#include <gtest/gtest.h>

namespace defaultexport {
namespace {

TEST(BodyMainTest, MembersInOrderFieldsByNameAndEscaped) {
  BodyMain body;
  body.Fields = {{"visit_date", "3/1/2019"},    {"sex", "F"},
                 {"record_id", "123456"},       {"patient_age", "38"},
                 {"Note", "<a & \"b\">\n\xff"}, {"", ""}};
  EXPECT_EQ(
      MarshalBodyMain(body),
      R"({"id":"","facilityId":"","fields":{"":"","Note":"\u003ca \u0026 \"b\"\u003e\n\ufffd",)"
      R"("patient_age":"38","record_id":"123456","sex":"F","visit_date":"3/1/2019"}})");
  EXPECT_EQ(MarshalBodyMain(BodyMain{}), R"({"id":"","facilityId":"","fields":{}})");
}

}  // namespace
}  // namespace defaultexport
