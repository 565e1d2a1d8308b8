#include "defaultexport/default_export.h"

#include <utility>

namespace defaultexport {

DefaultExport::DefaultExport(const configparser::ExportSettings& settings, platform::Env* os_env,
                             cmdline::Console* out, workspace::Workspace paths,
                             std::unique_ptr<crosslookup::LookupMap> lookups,
                             std::unique_ptr<webservice::Client> web_client,
                             crosslookup::CrosswalkFiles found)
    : PostUrl(settings.endpoint),
      Headers(settings.headers),
      DaysToKeepFiles(settings.days_to_keep_files),
      LookupMap(std::move(lookups)),
      ColumnMaps(settings.column_maps),
      skip_accepted_rows(settings.skip_accepted_rows),
      env(os_env),
      workspace(std::move(paths)),
      console(out),
      client(std::move(web_client)),
      crosswalk_files(found) {}

std::vector<std::string>& DefaultExport::TransformHeaderRow(
    std::vector<std::string>& headerRow) const {
  return defaultexport::TransformHeaderRow(ColumnMaps, headerRow);
}

base::Error DefaultExport::DeleteOldFiles() const {
  return defaultexport::DeleteOldFiles(env, workspace, DaysToKeepFiles);
}

std::unique_ptr<DefaultExport> NewDefaultExport(const configparser::ExportSettings& settings,
                                                platform::Env* env, cmdline::Console* console,
                                                workspace::Workspace workspace,
                                                const webservice::ClientLimits& limits,
                                                const ClientFactory& make_client,
                                                CrosswalkOpening opening) {
  const crosslookup::LookupMap::Location where{env, workspace.Lookup()};
  std::unique_ptr<crosslookup::LookupMap> lookups;
  crosslookup::CrosswalkFiles found = crosslookup::CrosswalkFiles::kBoth;
  if (opening == CrosswalkOpening::kLookUpOnly) {
    base::Result<crosslookup::LookupMap> peeked = crosslookup::PeekLookups(where, &found);
    crosslookup::EndOnCrosswalkError(peeked.err);
    lookups = std::make_unique<crosslookup::LookupMap>(std::move(peeked.value));
  } else {
    lookups = std::make_unique<crosslookup::LookupMap>(crosslookup::GetLookups(where));
  }
  return std::make_unique<DefaultExport>(
      settings, env, console, std::move(workspace), std::move(lookups),
      make_client(settings.endpoint, settings.headers, limits), found);
}

}  // namespace defaultexport
