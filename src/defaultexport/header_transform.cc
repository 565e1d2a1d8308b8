#include "defaultexport/default_export.h"
#include "textformat/unicode.h"

namespace defaultexport {

std::vector<std::string>& TransformHeaderRow(const configparser::StringMap& columnMaps,
                                             std::vector<std::string>& headerRow) {
  if (columnMaps.empty()) return headerRow;
  for (std::string& cell : headerRow) {
    auto it = columnMaps.find(textformat::ToLower(textformat::TrimSpace(cell)));
    if (it != columnMaps.end() && !it->second.empty()) cell = it->second;
  }
  return headerRow;
}

}  // namespace defaultexport
