#include "defaultexport/body_main.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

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

TEST(BodyMainTest, AppendedBodyIsTheMarshalledOne) {
  const std::map<std::string, std::string> kFieldSets[] = {
      {},
      {{"", ""}},
      {{"record_id", "123456"}},
      {{"visit_date", "3/1/2019"},
       {"sex", "F"},
       {"record_id", "123456"},
       {"patient_age", ""},
       {"Note", "<a & \"b\">\n\xff\t\u2028"},
       {"\xc3\xa9t\xc3\xa9", "\x01"}},
  };
  for (const auto& fields : kFieldSets) {
    BodyMain body;
    body.Fields = fields;
    std::vector<BodyField> given;
    given.reserve(fields.size());
    for (const auto& [name, value] : fields) given.push_back({name, value});
    std::string out = "kept";
    AppendBodyMain(&out, given);
    EXPECT_EQ(out, "kept" + MarshalBodyMain(body));
  }
}

}  // namespace
}  // namespace defaultexport
