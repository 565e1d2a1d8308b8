#include "defaultexport/csv/exporter.h"

#include <utility>

#include "configparser/config_file.h"
#include "defaultexport/csv/pipeline.h"
#include "webservice/client.h"

namespace defaultexport::csv {

RunContext RunContextOf(const csvExporter& exporter) {
  const defaultexport::DefaultExport& ctx = *exporter.DefaultExport;
  return {.env = ctx.env,
          .workspace = ctx.workspace,
          .lookups = *ctx.LookupMap,
          .delimiter = exporter.Delimiter,
          .multi_select_separator = exporter.MultiSelectSeparator,
          .column_maps = ctx.ColumnMaps,
          .days_to_keep_files = ctx.DaysToKeepFiles,
          .skip_accepted_rows = ctx.skip_accepted_rows};
}

std::chrono::seconds ResponseTimeout(const configparser::ExportSettings& settings,
                                     Attendance attendance) {
  if (settings.response_timeout_seconds > 0) {
    return std::chrono::seconds(settings.response_timeout_seconds);
  }
  return attendance == Attendance::kUnattended ? kUnattendedResponseTimeout
                                               : std::chrono::seconds(0);
}

std::unique_ptr<csvExporter> NewExporter(const std::filesystem::path& configFileName,
                                         platform::Env* env, cmdline::Console* console,
                                         workspace::Workspace workspace, Attendance attendance,
                                         const defaultexport::ClientFactory& make_client,
                                         defaultexport::CrosswalkOpening opening) {
  const configparser::ExportSettings settings =
      configparser::ExportSettingsOf(configparser::NewConfigFile(env, configFileName));
  // One client for the whole process, so that the posts of a run, and of
  // the runs after it, reuse its connection.
  const webservice::ClientLimits limits{
      .max_in_flight = static_cast<int>(settings.max_posts_in_flight),
      .response_timeout = ResponseTimeout(settings, attendance),
      .retry = {.attempts = static_cast<int>(settings.retry.attempts),
                .max_delay = std::chrono::seconds(settings.retry.max_delay_seconds)}};
  return std::make_unique<csvExporter>(
      defaultexport::NewDefaultExport(settings, env, console, std::move(workspace), limits,
                                      make_client, opening),
      settings.delimiter, settings.multi_select_separator);
}

}  // namespace defaultexport::csv
