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

}  // namespace defaultexport
