// The request body of one data record, as the send pipeline posts it and logs
// it in the Data column.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace defaultexport {

struct BodyMain {
  std::string Id;          // always empty
  std::string FacilityId;  // always empty
  // The record's assembled fields by name: record_id holds the Kelvane ID,
  // patient_age the age when a date of birth was given.
  std::map<std::string, std::string> Fields;
};

// The JSON text of body: {"id":...,"facilityId":...,"fields":{...}} without
// white space, the fields' members in ascending byte order of their names,
// every value a string, escaped as textformat::AppendJsonString does (so <, >
// and & go out as \u003c, \u003e and \u0026).
std::string MarshalBodyMain(const BodyMain& body);

// One member of Fields, as AppendBodyMain takes it.
struct BodyField {
  std::string_view name;
  std::string_view value;
};

// Appends to *out the text MarshalBodyMain makes of a BodyMain with empty Id
// and FacilityId and these Fields, given in ascending byte order of their
// distinct names: a body written without a map built for it.
void AppendBodyMain(std::string* out, std::span<const BodyField> fields);

}  // namespace defaultexport
