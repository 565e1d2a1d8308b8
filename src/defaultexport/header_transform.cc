#include "defaultexport/default_export.h"
#include "textformat/unicode.h"

namespace defaultexport {

std::vector<std::string>& TransformHeaderRow(const configparser::StringMap& column_maps,
                                             std::vector<std::string>& headerRow) {
  if (column_maps.empty()) return headerRow;
  for (std::string& cell : headerRow) {
    auto it = column_maps.find(textformat::ToLower(textformat::TrimSpace(cell)));
    if (it != column_maps.end() && !it->second.empty()) cell = it->second;
  }
  return headerRow;
}

}  // namespace defaultexport
