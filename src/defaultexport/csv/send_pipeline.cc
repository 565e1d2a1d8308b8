// The send pipeline (menu option 1): every valid record of every CSV file in
// outgoing is posted to the web service as one JSON document.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmdline/console.h"
#include "cmdline/gathering_console.h"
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
// Ends the message of a post that took more than one try, after the count.
constexpr char kAttemptsWord[] = " attempts)";

class SendPolicy final : public PipelinePolicy {
 public:
  // Posts through client (the process's one, posting to the configured
  // endpoint with the configured headers; null only in tests that post
  // nothing); reports through out, whose console console gathers: lines go
  // out together, flushed before every wait for an answer and at every end
  // of a batch or file. All must outlive the policy.
  SendPolicy(webservice::Client* client, RunOutput& out, cmdline::GatheringConsole* console)
      : client_(client), out_(out), console_(console) {}

  AgeRule RowAgeRule() const override { return AgeRule::kWhenValueGiven; }
  std::string_view RowsDoneWord() const override { return "sent"; }

  bool BeginFile(FileRun&) override {
    console_->Flush();
    return true;
  }
  void RowFailed(FileRun&) override {}

  // Makes the bodies of the batch's rows and starts posting them; RowValid
  // takes their outcomes.
  void BeginBatch(FileRun& file, std::span<const RowFields> rows) override {
    const std::vector<std::string>& names = file.layout.Names();
    const std::span<const size_t> by_name = file.layout.PositionsByName();
    bodies_.clear();
    body_ends_.clear();
    for (const RowFields& row : rows) {
      fields_.clear();
      for (const size_t p : by_name) fields_.push_back({names[p], row[p]});
      AppendBodyMain(&bodies_, fields_);
      body_ends_.push_back(bodies_.size());
    }
    // A valid row always has a record_id column; it holds the Kelvane ID.
    const size_t record_id = file.layout.Find(kRecordIdName);
    posts_.clear();
    for (size_t i = 0; i < rows.size(); ++i) {
      posts_.push_back({.body = Body(i),
                        .key = rows[i][record_id],
                        .idempotency_key = file.idempotency_keys.empty()
                                               ? std::string_view()
                                               : std::string_view(file.idempotency_keys[i])});
    }
    next_ = 0;
    answered_ = 0;
    // A client that cannot post at all fails at the batch's first valid row,
    // where posting one by one would have failed.
    start_err_ = client_ == nullptr ? base::Error("no web service client to post with",
                                                  base::ErrorKind::kInvalidArgument)
                                    : client_->StartPosts(posts_, &results_);
    if (start_err_.ok()) answered_ = client_->ContinuePosts(false);
  }

  // Logs the outcome of the row's post, the posted text in the Data column.
  // The posts of the batch go several at once as the client allows; a row's
  // line is printed once its outcome and those before it are in.
  base::Error RowValid(FileRun& file, RowFields) override {
    if (!start_err_.ok()) return start_err_;
    if (next_ == answered_) answered_ = client_->ContinuePosts(false);
    while (next_ == answered_) {
      console_->Flush();
      answered_ = client_->ContinuePosts(true);
    }
    webservice::PostResult& result = results_[next_];
    const std::string_view data = Body(next_);
    ++next_;
    // A post tried again says how many tries it took, on its line and in its
    // log row.
    if (result.attempts > 1) {
      result.message += " (" + std::to_string(result.attempts) + kAttemptsWord;
    }
    out_.PrintLine(std::to_string(result.status_code) + kStatusSeparator + result.message);
    // The console keeps the fixed text of a post without response; its log
    // row says why, and standard error once per run, for the first such post
    // (an untrusted certificate reads otherwise like an outage; the causes of
    // later posts, often the same with other figures, are in their rows).
    if (result.message == webservice::kConnectionFailure && !result.cause.empty()) {
      result.message += " (" + result.cause + ")";
      if (!cause_told_) {
        console_->Flush();
        out_.Warn(kNoAnswerCause + result.cause);
      }
      cause_told_ = true;
    }
    if (result.failed) {
      file.fileSuccess = false;
      out_.CountRowFailed();
    } else {
      file.row_done = true;
      out_.CountRowDone();
    }
    out_.AddExportDetail(
        result.failed ? workspace::TransmitErrorName : workspace::SuccessName,
        {file.name, std::to_string(file.rowNum), std::move(result.message), std::string(data)});
    return {};
  }

  void EndBatch(FileRun&) override { console_->Flush(); }
  void EndFile(FileRun&) override { console_->Flush(); }

 private:
  // The body of the batch's post i.
  std::string_view Body(size_t i) const {
    const size_t begin = i == 0 ? 0 : body_ends_[i - 1];
    return std::string_view(bodies_).substr(begin, body_ends_[i] - begin);
  }

  webservice::Client* client_;
  RunOutput& out_;
  cmdline::GatheringConsole* console_;

  // The batch: its bodies back to back and where each ends, its posts, the
  // outcomes, the row RowValid reports next, and how many rows from the
  // first on have their outcome.
  std::string bodies_;
  std::vector<size_t> body_ends_;
  std::vector<BodyField> fields_;
  std::vector<webservice::Post> posts_;
  std::vector<webservice::PostResult> results_;
  base::Error start_err_;
  size_t next_ = 0;
  size_t answered_ = 0;
  // Whether this run has told a cause of no response on standard error.
  bool cause_told_ = false;
};

}  // namespace

RunResult csvExporter::TryExportFiles() {
  const defaultexport::DefaultExport& ctx = *DefaultExport;
  cmdline::ProgressLine progress(ctx.env);
  cmdline::ProgressConsole console(ctx.console, &progress);
  cmdline::GatheringConsole gathered(&console);
  RunOutput out(ctx.env, ctx.workspace, gathered, &progress);
  SendPolicy policy(ctx.client.get(), out, &gathered);
  return RunPipeline(RunContextOf(*this), policy, out);
}

RunSummary csvExporter::ExportFiles() {
  RunResult result = TryExportFiles();
  loghelper::EndOnError(result.stop);
  return result.summary;
}

}  // namespace defaultexport::csv
