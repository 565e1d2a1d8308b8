// The request body of one data record, as the send pipeline posts it and logs
// it in the Data column.
#pragma once

#include <map>
#include <string>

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

}  // namespace defaultexport
