#include "defaultexport/default_export.h"

#include <utility>

namespace defaultexport {

std::unique_ptr<DefaultExport> NewDefaultExport(const configparser::ConfigFile& config,
                                                platform::Env* env, cmdline::Console* console,
                                                workspace::Workspace workspace) {
  auto lookups =
      std::make_unique<crosslookup::LookupMap>(crosslookup::GetLookups({env, workspace.Lookup()}));
  auto ctx = std::make_unique<DefaultExport>();
  ctx->PostUrl = config.Endpoint;
  ctx->Headers = config.RequestHeaders;
  ctx->DaysToKeepFiles = config.DaysToKeepFiles;
  ctx->LookupMap = std::move(lookups);
  ctx->ColumnMaps = config.ColumnMaps;
  ctx->env = env;
  ctx->workspace = std::move(workspace);
  ctx->console = console;
  return ctx;
}

}  // namespace defaultexport
