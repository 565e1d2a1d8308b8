// The send pipeline (menu option 1): every valid record of every CSV file in
// outgoing is posted to the web service as one JSON document.
#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "defaultexport/body_main.h"
#include "defaultexport/csv/exporter.h"
#include "defaultexport/csv/pipeline.h"
#include "webservice/client.h"

namespace defaultexport::csv {
namespace {

// Between the status code and the message of the line printed for a post.
constexpr char kStatusSeparator[] = " :  ";
// Begins the line on standard error that tells, once per run, why posts got
// no response; the cause follows.
constexpr char kNoAnswerCause[] = "No answer from Kelvane: ";

class SendPolicy final : public PipelinePolicy {
 public:
  // Posts through client (the process's one, posting to the configured
  // endpoint with the configured headers; null only in tests that post
  // nothing); reports through out. Both must outlive the policy.
  SendPolicy(webservice::Client* client, RunOutput& out) : client_(client), out_(out) {}

  AgeRule RowAgeRule() const override { return AgeRule::kWhenValueGiven; }
  std::string_view RowsDoneWord() const override { return "sent"; }

  bool BeginFile(FileRun&) override { return true; }
  void RowFailed(FileRun&) override {}

  // Makes the bodies of the batch's rows; RowValid posts them.
  void BeginBatch(FileRun& file, std::span<ValidRow> rows) override {
    const std::vector<std::string>& names = file.layout.Names();
    bodies_.resize(rows.size());
    posts_.clear();
    for (size_t i = 0; i < rows.size(); ++i) {
      BodyMain body;
      std::vector<std::string>& fields = *rows[i].fields;
      for (size_t p = 0; p < names.size(); ++p) body.Fields.emplace(names[p], fields[p]);
      bodies_[i] = MarshalBodyMain(body);
      posts_.push_back({bodies_[i], rows[i].kelvane_id});
    }
    results_.clear();
    next_ = 0;
  }

  // Logs the outcome of the row's post, the posted text in the Data column.
  // The posts go a share of the batch at a time, several at once as the
  // client allows, so that lines keep coming while a long batch is posted.
  base::Error RowValid(FileRun& file, std::vector<std::string>&) override {
    if (next_ == results_.size()) {
      // A client that cannot post at all fails at the first row of the
      // share, where posting one by one would have failed.
      if (client_ == nullptr) {
        return base::Error("no web service client to post with", base::ErrorKind::kInvalidArgument);
      }
      const size_t end = std::min(posts_.size(), next_ + kPostsPerCall);
      if (base::Error err = client_->DoPosts(
              std::span<const webservice::Post>(posts_).subspan(next_, end - next_), &share_);
          !err.ok()) {
        return err;
      }
      for (webservice::PostResult& result : share_) results_.push_back(std::move(result));
    }
    webservice::PostResult& result = results_[next_];
    std::string& data = bodies_[next_];
    ++next_;
    out_.PrintLine(std::to_string(result.status_code) + kStatusSeparator + result.message);
    // The console keeps the fixed text of a post without response; its log
    // row says why, and standard error once per run, for the first such post
    // (an untrusted certificate reads otherwise like an outage; the causes of
    // later posts, often the same with other figures, are in their rows).
    if (result.message == webservice::kConnectionFailure && !result.cause.empty()) {
      result.message += " (" + result.cause + ")";
      if (!cause_told_) out_.Warn(kNoAnswerCause + result.cause);
      cause_told_ = true;
    }
    if (result.failed) {
      file.fileSuccess = false;
      out_.CountRowFailed();
    } else {
      out_.CountRowDone();
    }
    out_.AddExportDetail(
        result.failed ? workspace::TransmitErrorName : workspace::SuccessName,
        {file.name, std::to_string(file.rowNum), std::move(result.message), std::move(data)});
    return {};
  }

  void EndFile(FileRun&) override {}

 private:
  webservice::Client* client_;
  RunOutput& out_;
  // Posts handed to the client at once: many times its window, so that
  // little is lost waiting for the last answers of each share.
  static constexpr size_t kPostsPerCall = 256;

  // The batch: its bodies, its posts, the outcomes so far, and the one
  // RowValid reports next.
  std::vector<std::string> bodies_;
  std::vector<webservice::Post> posts_;
  std::vector<webservice::PostResult> results_;
  std::vector<webservice::PostResult> share_;
  size_t next_ = 0;
  // Whether this run has told a cause of no response on standard error.
  bool cause_told_ = false;
};

}  // namespace

RunResult csvExporter::TryExportFiles() {
  const defaultexport::DefaultExport& ctx = *DefaultExport;
  cmdline::ProgressLine progress(ctx.env);
  cmdline::ProgressConsole console(ctx.console, &progress);
  RunOutput out(ctx.env, ctx.workspace, console, &progress);
  SendPolicy policy(ctx.client.get(), out);
  return RunPipeline(RunContextOf(*this), policy, out);
}

RunSummary csvExporter::ExportFiles() {
  RunResult result = TryExportFiles();
  loghelper::EndOnError(result.stop);
  return result.summary;
}

}  // namespace defaultexport::csv
