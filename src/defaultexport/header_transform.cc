#include "defaultexport/default_export.h"
#include "textformat/unicode.h"

namespace defaultexport {

std::vector<std::string>& DefaultExport::TransformHeaderRow(
    std::vector<std::string>& headerRow) const {
  if (ColumnMaps.empty()) return headerRow;
  for (std::string& cell : headerRow) {
    auto it = ColumnMaps.find(textformat::ToLower(textformat::TrimSpace(cell)));
    if (it != ColumnMaps.end() && !it->second.empty()) cell = it->second;
  }
  return headerRow;
}

}  // namespace defaultexport
