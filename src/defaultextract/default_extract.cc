#include "defaultextract/default_extract.h"

#include <utility>

namespace defaultextract {

std::unique_ptr<DefaultExtract> NewDefaultExtractor(const configparser::ConfigFile& config,
                                                    platform::Env* env) {
  auto lookups = std::make_unique<crosslookup::LookupMap>(
      crosslookup::GetLookups({env, crosslookup::kLookupDirname}));
  auto extract = std::make_unique<DefaultExtract>();
  extract->DaysToKeepFiles = config.DaysToKeepFiles;
  extract->LookupMap = std::move(lookups);
  extract->Database = config.Database;
  extract->ColumnMaps = config.ColumnMaps;
  extract->env = env;
  return extract;
}

}  // namespace defaultextract
