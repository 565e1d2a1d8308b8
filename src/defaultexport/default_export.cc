#include "defaultexport/default_export.h"

namespace defaultexport {

std::unique_ptr<DefaultExport> NewDefaultExport(const configparser::ConfigFile& config,
                                                platform::Env* env) {
  auto lookups = std::make_unique<crosslookup::LookupMap>(
      crosslookup::GetLookups({env, crosslookup::kLookupDirname}));
  auto ctx = std::make_unique<DefaultExport>();
  ctx->PostUrl = config.Endpoint;
  ctx->Headers = config.RequestHeaders;
  ctx->DaysToKeepFiles = config.DaysToKeepFiles;
  ctx->LookupMap = std::move(lookups);
  ctx->ColumnMaps = config.ColumnMaps;
  ctx->env = env;
  return ctx;
}

}  // namespace defaultexport
