// The check of a site (courier -check): the send's walk over outgoing with
// nothing changed, what the crosswalk's files hold, and whether the endpoint
// accepts a connection.
#include <cstdint>
#include <string>
#include <string_view>

#include "cmdline/console.h"
#include "defaultexport/csv/exporter.h"
#include "defaultexport/csv/pipeline.h"
#include "webservice/client.h"

namespace defaultexport::csv {
namespace {

constexpr char kCrosswalkPrefix[] = "Crosswalk: opened, pairs held: ";
constexpr char kNoCrosswalk[] = "Crosswalk: none yet; the first run will create it";
constexpr char kKeyOnly[] =
    "Crosswalk: only its key file so far; the first run will create the crosswalk file under "
    "that key";
constexpr char kSummaryPrefix[] = "Check summary: ";
constexpr char kEndpointReachable[] = "Endpoint: reachable";
constexpr char kEndpointUnreachable[] = "Endpoint: not reachable: ";

// Reads as the send does and tells, per file, what a send would do with it.
class CheckPolicy final : public PipelinePolicy {
 public:
  // Reports through out, which must outlive the policy.
  explicit CheckPolicy(RunOutput& out) : out_(out) {}

  AgeRule RowAgeRule() const override { return AgeRule::kWhenValueGiven; }
  std::string_view RowsDoneWord() const override { return "would be sent"; }

  bool BeginFile(FileRun&) override {
    rows_before_ = Rows();
    failed_before_ = out_.Summary().rows_failed;
    return true;
  }
  void RowFailed(FileRun&) override {}
  base::Error RowValid(FileRun&, RowFields) override {
    out_.CountRowDone();
    return {};
  }
  void EndFile(FileRun& file) override {
    const int64_t rows = Rows() - rows_before_;
    const int64_t failed = out_.Summary().rows_failed - failed_before_;
    if (file.fileSuccess) {
      out_.PrintLine(file.name + ": all " + std::to_string(rows) +
                     " rows would be sent; the file would be archived");
    } else {
      out_.PrintLine(file.name + ": " + std::to_string(failed) + " of " + std::to_string(rows) +
                     " rows would fail; the file would stay in outgoing");
    }
  }

 private:
  int64_t Rows() { return out_.Summary().rows_done + out_.Summary().rows_failed; }

  RunOutput& out_;
  int64_t rows_before_ = 0;
  int64_t failed_before_ = 0;
};

std::string CrosswalkLine(const defaultexport::DefaultExport& ctx) {
  switch (ctx.crosswalk_files) {
    case crosslookup::CrosswalkFiles::kNone:
      return kNoCrosswalk;
    case crosslookup::CrosswalkFiles::kKeyOnly:
      return kKeyOnly;
    case crosslookup::CrosswalkFiles::kBoth:
      break;
  }
  return kCrosswalkPrefix + std::to_string(ctx.LookupMap->Size());
}

// With skipAcceptedRows, the rows an earlier send got accepted are counted
// as the send would pass them over.
std::string SummaryLine(const RunSummary& s, bool skip_accepted_rows) {
  return kSummaryPrefix + std::to_string(s.files_seen) + " files seen, " +
         std::to_string(s.files_archived) + " would be archived, " +
         std::to_string(s.FilesFailed()) + " would stay in outgoing; " +
         std::to_string(s.rows_done) + " rows would be sent, " + std::to_string(s.rows_failed) +
         " would fail" +
         (skip_accepted_rows ? ", " + std::to_string(s.rows_skipped) + " would be skipped"
                             : std::string()) +
         "; " + std::to_string(s.new_ids) + " new Kelvane IDs would be created";
}

}  // namespace

CheckResult csvExporter::TryCheckFiles() {
  const defaultexport::DefaultExport& ctx = *DefaultExport;
  cmdline::ProgressLine progress(ctx.env);
  cmdline::ProgressConsole console(ctx.console, &progress);
  console.PrintLine(CrosswalkLine(ctx));
  RunOutput out(ctx.env, ctx.workspace, console, &progress, RunMode::kCheck);
  CheckPolicy policy(out);
  RunContext run = RunContextOf(*this);
  run.mode = RunMode::kCheck;
  RunResult walked = RunPipeline(run, policy, out);
  if (!walked.ok())
    return {.summary = {}, .endpoint_reachable = false, .stop = std::move(walked.stop)};
  console.PrintLine(SummaryLine(walked.summary, run.skip_accepted_rows));

  webservice::ConnectionCheck endpoint =
      ctx.client ? ctx.client->CheckConnection()
                 : webservice::ConnectionCheck{false, "no web service client to connect with"};
  console.PrintLine(endpoint.reachable ? std::string(kEndpointReachable)
                                       : kEndpointUnreachable + endpoint.cause);
  return {.summary = walked.summary, .endpoint_reachable = endpoint.reachable, .stop = {}};
}

CheckResult csvExporter::CheckFiles() {
  CheckResult result = TryCheckFiles();
  loghelper::EndOnError(result.stop);
  return result;
}

}  // namespace defaultexport::csv
