#include "defaultexport/body_main.h"

#include "textformat/json_writer.h"

namespace defaultexport {

std::string MarshalBodyMain(const BodyMain& body) {
  std::string out = "{\"id\":";
  textformat::AppendJsonString(&out, body.Id);
  out += ",\"facilityId\":";
  textformat::AppendJsonString(&out, body.FacilityId);
  out += ",\"fields\":";
  textformat::AppendJsonStringMap(&out, body.Fields);
  out += '}';
  return out;
}

void AppendBodyMain(std::string* out, std::span<const BodyField> fields) {
  out->append(R"({"id":"","facilityId":"","fields":{)");
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out->push_back(',');
    textformat::AppendJsonString(out, fields[i].name);
    out->push_back(':');
    textformat::AppendJsonString(out, fields[i].value);
  }
  out->append("}}");
}

}  // namespace defaultexport
