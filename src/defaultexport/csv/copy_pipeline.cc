// The copy pipeline (menu option 5): every CSV file in outgoing is copied
// into outgoing_copied_kelvane_ids with Kelvane IDs in place of record
// numbers, repeated columns joined, and an empty line for each failed row.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "defaultexport/csv/exporter.h"
#include "defaultexport/csv/pipeline.h"
#include "textformat/csv_writer.h"

namespace defaultexport::csv {
namespace {

namespace fs = std::filesystem;

constexpr char kVisitDateInFutureLog[] = "The visit date is after the current date.";
constexpr char kMissingRecordIdColumn[] = "Missing column 'record_id'";
constexpr char kFileCreateError[] = "File create error";
constexpr char kFileCreateErrorConsole[] = "Error when creating copy of file";
constexpr char kFileWriteError[] = "File write error";
constexpr char kFileWriteErrorConsole[] = "Error when writing copy of file";
constexpr char kFileNotArchived[] = "An Error occurred while processing the file, check logs";

// Until it is complete, a copy is written under its name with this added.
constexpr char kPartialSuffix[] = ".partial";

constexpr PipelineTexts CopyTexts() {
  PipelineTexts texts = kPipelineTexts;
  texts.visitDateInFuture.log = kVisitDateInFutureLog;
  return texts;
}
constexpr PipelineTexts kCopyTexts = CopyTexts();

constexpr ProblemText kMissingColumnText = {kMissingRecordIdColumn, kMissingRecordIdColumn};
constexpr ProblemText kFileCreateText = {kFileCreateError, kFileCreateErrorConsole};
constexpr ProblemText kFileWriteText = {kFileWriteError, kFileWriteErrorConsole};

// The copy of one input file. Records reach the file one by one, each flushed
// as it is written; the file takes its final name only once it holds a line
// for every record of the input, so no half-written copy ever carries it.
class CopyPolicy final : public PipelinePolicy {
 public:
  const PipelineTexts& texts() const override { return kCopyTexts; }
  AgeRule ageRule() const override { return AgeRule::kWhenColumnPresent; }

  bool BeginFile(FileRun& file) override {
    if (file.layout.find(kRecordIdName) == FieldLayout::npos) {
      file.ReportFile(kMissingColumnText);
      return false;
    }
    platform::Env* env = file.context->env;
    path_ =
        fs::path(FilesCopiedDirname) /
        platform::PathFromUtf8(file.name + "." + std::string(file.timestamp) + kCsvCopyExtension);
    partial_ = path_;
    partial_ += kPartialSuffix;
    auto [copy, err] = env->CreateTruncate(partial_);
    if (!err.ok()) {
      file.ReportFile(kFileCreateText, err.message());
      return false;
    }
    copy_ = std::move(copy);
    writer_.emplace(copy_.get(), textformat::CsvFlush::kEveryRecord);
    Write(file, file.layout.names());
    return true;
  }

  void RowFailed(FileRun& file) override { Write(file, {}); }

  void RowValid(FileRun& file, std::vector<std::string>& fields) override { Write(file, fields); }

  void EndFile(FileRun& file) override {
    platform::Env* env = file.context->env;
    base::Error err = copy_->Close();
    // A file whose reading or writing stopped has been reported already;
    // its copy lacks records and is dropped.
    if (!file.stopped) {
      if (err.ok()) err = env->Rename(partial_, path_);
      if (!err.ok()) {
        file.ReportFile(kFileWriteText, err.message());
        file.fileSuccess = false;
      }
    }
    if (file.stopped || !err.ok()) (void)env->RemoveFile(partial_);
    writer_.reset();
    copy_.reset();
    if (!file.fileSuccess) PrintLine(kFileNotArchived);
  }

 private:
  static constexpr char kCsvCopyExtension[] = ".csv";

  // Writes one record of the copy; a failure ends the file's processing.
  void Write(FileRun& file, std::span<const std::string> record) {
    if (file.stopped) return;
    base::Error err = writer_->Write(record);
    if (err.ok()) return;
    file.ReportRow(kFileWriteText, err.message());
    file.fileSuccess = false;
    file.stopped = true;
  }

  fs::path path_;
  fs::path partial_;
  std::unique_ptr<platform::WritableFile> copy_;
  std::optional<textformat::CsvFileWriter> writer_;
};

}  // namespace

void csvExporter::DuplicateFilesReplaceMrn() {
  CopyPolicy policy;
  RunPipeline(*this, policy);
}

}  // namespace defaultexport::csv
