// The copy pipeline (menu option 5): every CSV file in outgoing is copied
// into outgoing_copied_kelvane_ids with Kelvane IDs in place of record
// numbers, repeated columns joined, and an empty line for each failed row.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "defaultexport/csv/exporter.h"
#include "defaultexport/csv/pipeline.h"
#include "textformat/csv_writer.h"
#include "workspace/workspace.h"

namespace defaultexport::csv {
namespace {

namespace fs = std::filesystem;

// The log text of a visit date in the future, the one text this pipeline
// words otherwise (its console text is the shared one).
constexpr char kVisitDateInFutureLog[] = "The visit date is after the current date.";
constexpr char kMissingRecordIdColumn[] = "Missing column 'record_id'";
constexpr char kFileCreateError[] = "File create error";
constexpr char kFileCreateErrorConsole[] = "Error when creating copy of file";
constexpr char kFileWriteError[] = "File write error";
constexpr char kFileWriteErrorConsole[] = "Error when writing copy of file";
constexpr char kFileNotArchived[] = "An Error occurred while processing the file, check logs";

constexpr ProblemText kMissingColumnText = {kMissingRecordIdColumn, kMissingRecordIdColumn};
constexpr ProblemText kFileCreateText = {kFileCreateError, kFileCreateErrorConsole};
constexpr ProblemText kFileWriteText = {kFileWriteError, kFileWriteErrorConsole};

// The copy of one input file. Records reach the file in blocks, at least once
// a second, and before whatever stops the run (Ctrl-C, SIGTERM, an error that
// ends it in the middle of a file), so that the .partial file keeps every
// record formed; the file takes its final name only once it holds a line for
// every record of the input, so no half-written copy ever carries it.
class CopyPolicy final : public PipelinePolicy {
 public:
  // Writes the copies through env into workspace's copy directory; reports
  // through out. All three must outlive the policy.
  CopyPolicy(platform::Env* env, const workspace::Workspace& workspace, RunOutput& out)
      : env_(env), workspace_(workspace), out_(out) {}
  // A run that ends in the middle of a file leaves its .partial copy with
  // every record written so far.
  ~CopyPolicy() override {
    if (writer_) (void)writer_->Close();
  }
  CopyPolicy(const CopyPolicy&) = delete;
  CopyPolicy& operator=(const CopyPolicy&) = delete;

  AgeRule RowAgeRule() const override { return AgeRule::kWhenColumnPresent; }
  std::string_view RowsDoneWord() const override { return "copied"; }

  ProblemText RowCheckText(rowOutcome outcome) const override {
    ProblemText text = PipelinePolicy::RowCheckText(outcome);
    if (outcome == rowOutcome::visitDateInFuture) text.log = kVisitDateInFutureLog;
    return text;
  }

  bool BeginFile(FileRun& file) override {
    if (file.layout.Find(kRecordIdName) == FieldLayout::kNpos) {
      out_.ReportFile(file, kMissingColumnText);
      return false;
    }
    path_ = workspace_.Copy(file.name, file.timestamp);
    partial_ = workspace::Partial(path_);
    auto [copy, err] = env_->CreateTruncate(partial_);
    if (!err.ok()) {
      out_.ReportFile(file, kFileCreateText, err.message());
      return false;
    }
    copy_ = std::move(copy);
    writer_.emplace(copy_.get(), textformat::CsvWriterOptions{.clock = env_});
    // The header goes out at once: a copy that cannot be written shows
    // before any row is read.
    const std::vector<std::string>& names = file.layout.Names();
    record_.assign(names.begin(), names.end());
    Write(file, record_);
    if (!file.stopped) StopOnError(file, writer_->Flush());
    return true;
  }

  void RowFailed(FileRun& file) override { Write(file, {}); }

  base::Error RowValid(FileRun& file, RowFields fields) override {
    record_.resize(fields.Size());
    for (size_t p = 0; p < fields.Size(); ++p) record_[p] = fields[p];
    if (Write(file, record_)) out_.CountRowDone();
    return {};
  }

  void EndFile(FileRun& file) override {
    base::Error err = writer_->Close();
    // A file whose reading or writing stopped has been reported already;
    // its copy lacks records and is dropped.
    if (!file.stopped) {
      if (err.ok()) err = env_->Rename(partial_, path_);
      if (!err.ok()) {
        out_.ReportFile(file, kFileWriteText, err.message());
        file.fileSuccess = false;
      }
    }
    if (file.stopped || !err.ok()) (void)env_->RemoveFile(partial_);
    writer_.reset();
    copy_.reset();
    if (!file.fileSuccess) out_.PrintLine(kFileNotArchived);
  }

 private:
  // Writes one record of the copy; returns whether it was taken.
  bool Write(FileRun& file, std::span<const std::string_view> record) {
    if (file.stopped) return false;
    StopOnError(file, writer_->Write(record));
    return !file.stopped;
  }

  // A failed write ends the file's processing.
  void StopOnError(FileRun& file, const base::Error& err) {
    if (err.ok()) return;
    out_.ReportRow(file, kFileWriteText, err.message());
    file.fileSuccess = false;
    file.stopped = true;
  }

  platform::Env* env_;
  const workspace::Workspace& workspace_;
  RunOutput& out_;
  fs::path path_;
  fs::path partial_;
  std::unique_ptr<platform::WritableFile> copy_;
  std::optional<textformat::CsvFileWriter> writer_;
  // The record being written, as views of the batch.
  std::vector<std::string_view> record_;
};

}  // namespace

RunResult csvExporter::TryDuplicateFilesReplaceMrn() {
  const defaultexport::DefaultExport& ctx = *DefaultExport;
  cmdline::ProgressLine progress(ctx.env);
  cmdline::ProgressConsole console(ctx.console, &progress);
  RunOutput out(ctx.env, ctx.workspace, console, &progress);
  CopyPolicy policy(ctx.env, ctx.workspace, out);
  // A copy posts nothing: what the service accepted is the send's alone.
  RunContext run = RunContextOf(*this);
  run.skip_accepted_rows = false;
  return RunPipeline(run, policy, out);
}

RunSummary csvExporter::DuplicateFilesReplaceMrn() {
  RunResult result = TryDuplicateFilesReplaceMrn();
  loghelper::EndOnError(result.stop);
  return result.summary;
}

}  // namespace defaultexport::csv
