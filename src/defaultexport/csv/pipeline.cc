#include "defaultexport/csv/pipeline.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <unordered_set>
#include <utility>

#include "crosslookup/lookup_map.h"
#include "defaultexport/accepted_rows.h"
#include "loghelper/loghelper.h"
#include "runlog/log_table.h"
#include "textformat/csv_reader.h"
#include "workspace/run_timestamp.h"

namespace defaultexport::csv {
namespace {

namespace fs = std::filesystem;
using loghelper::StopError;

constexpr char kCsvExtension[] = ".csv";
constexpr char kFailedFiles[] = "Number of failed files:";
constexpr char kSummaryPrefix[] = "Run summary: ";
// Accepted rows handed to the operating system together: a send killed
// while it posts sends again at most these and the posts in flight.
constexpr size_t kAcceptedRowsGroup = 32;
// The ID a check hands its policy for a record number: no ID is drawn.
constexpr char kStandInId[] = "000000";

// Seconds with one decimal, as the summary gives them.
std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

const std::vector<std::string> kLogHeader = {"Filename", "Row #", "Description", "Data"};

// The problems of a file and of a record that the walk finds, in the words
// both pipelines share.
constexpr ProblemText kOpenFileText = {kOpenFileError, kOpenFileErrorConsole};
constexpr ProblemText kFileEmptyText = {kFileEmpty, kFileEmptyConsole};
constexpr ProblemText kHeaderFormatText = {kHeaderFormatError, kHeaderFormatErrorConsole};
// A record with a field count other than the header's.
constexpr ProblemText kRowFormatText = {kRowFormatError, kRowFormatError};
// Reading the input failed part-way; the rest of the file cannot be read.
constexpr ProblemText kReadFailedText = {kFileReadError, kFileReadErrorConsole};
// The crosswalk refused the record number of a row that passed its checks.
constexpr ProblemText kRecordIdNotUtf8Text = {kRecordIdNotUtf8, kRecordIdNotUtf8};
// A file whose every row succeeded cannot be moved to archive; it stays in
// outgoing and counts as failed.
constexpr ProblemText kArchiveFailedText = {kFileArchiveError, kFileArchiveErrorConsole};
// A file whose name in archive would be longer than a file system takes: it
// could never be archived, and would be sent again by every run.
constexpr ProblemText kArchiveNameTooLongText = {kArchiveNameTooLong, kArchiveNameTooLong};

// True when the part of name from its last full stop on is exactly ".csv".
bool HasCsvExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == kCsvExtension;
}

// The entries of outgoing in ascending byte order of their names, so that
// files are processed, and their rows logged, in the same order everywhere.
base::Result<std::vector<std::string>> ListOutgoing(platform::Env* env,
                                                    const workspace::Workspace& workspace) {
  auto [entries, err] = env->ListDir(workspace.Outgoing());
  if (!err.ok()) return {{}, std::move(err)};
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (platform::DirEntry& entry : entries) names.push_back(std::move(entry.name));
  std::sort(names.begin(), names.end());
  return {std::move(names), base::Error()};
}

// Where a file's meaningful columns sit among its distinct names.
struct Columns {
  size_t record_id;
  size_t visit_date;
  size_t patient_age;

  explicit Columns(const FieldLayout& layout)
      : record_id(layout.Find(kRecordIdName)),
        visit_date(layout.Find(kVisitDateName)),
        patient_age(layout.Find(kPatientAgeName)) {}
};

std::string_view FieldOrEmpty(const RowFields& fields, size_t position) {
  return position == FieldLayout::kNpos ? std::string_view() : fields[position];
}

// An input file that counts the bytes read from it, for the progress line.
class CountingFile final : public platform::SequentialFile {
 public:
  explicit CountingFile(std::unique_ptr<platform::SequentialFile> file) : file_(std::move(file)) {
    base::Result<uint64_t> size = file_->Size();
    if (size.err.ok()) size_ = size.value;
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    base::Result<size_t> r = file_->Read(buf, n);
    read_ += r.value;
    return r;
  }
  base::Result<uint64_t> Size() override { return file_->Size(); }
  void Close() { file_.reset(); }
  // The share of the file read so far, or -1 when its size is unknown.
  double ShareRead() const {
    if (size_ == 0) return -1;
    return std::min(1.0, static_cast<double>(read_) / static_cast<double>(size_));
  }

 private:
  std::unique_ptr<platform::SequentialFile> file_;
  uint64_t size_ = 0;
  uint64_t read_ = 0;
};

// A record read ahead, held until its batch is paired: why it failed, if it
// did. Its fields are the record of the same number in the batch, and its
// ordinal follows from its place, as every record read counts.
struct PendingRecord {
  enum class Failure : uint8_t {
    kNone,
    kRowFormat,        // a field count other than the header's, or fields
                       // too long for the batch to hold
    kRowCheck,         // checkRow gave outcome
    kRecordIdNotUtf8,  // the crosswalk refused its record number
    kAccepted,         // an earlier run's post of it was accepted: passed over
  };
  Failure failure = Failure::kNone;
  rowOutcome outcome = rowOutcome::rowValid;

  [[nodiscard]] bool Failed() const { return failure != Failure::kNone; }
};

// One run of a pipeline over outgoing, with what it works with.
class Walk {
 public:
  Walk(const RunContext& run, PipelinePolicy& policy, RunOutput& out)
      : run_(run), policy_(policy), out_(out), logs_(out.Logs()), progress_(out.Progress()) {}

  StopError Run() {
    const bool check = run_.mode == RunMode::kCheck;
    const int64_t started = run_.env->NowUnixNanos();
    const size_t ids_before = run_.lookups.AddedCount();
    for (const char* table :
         {workspace::ReadErrorName, workspace::TransmitErrorName, workspace::SuccessName}) {
      logs_.AddLogFile(table, kLogHeader);
    }
    auto [names, list_err] = ListOutgoing(run_.env, run_.workspace);
    if (!list_err.ok()) return {std::move(list_err)};
    if (base::Error err = CheckOldFileDirs(run_.env, run_.workspace, run_.days_to_keep_files);
        !err.ok()) {
      return {std::move(err)};
    }
    if (check) {
      // A run would stop where it cannot claim its log directory; a check
      // claims none, and takes the clock's second for the names it measures.
      if (base::Error err = run_.env->ListDir(run_.workspace.Logs()).err; !err.ok()) {
        return {std::move(err)};
      }
      archive_err_ = run_.env->ListDir(run_.workspace.Archive()).err;
      timestamp_ = workspace::FormatRunTimestamp(run_.env->NowLocal());
    } else {
      if (run_.skip_accepted_rows) {
        if (base::Error err = RemoveRecordsOfGoneFiles(run_.env, run_.workspace, names);
            !err.ok()) {
          return {std::move(err)};
        }
      }
      auto [timestamp, claim_err] = logs_.ClaimRunTimestamp();
      if (!claim_err.ok()) return {std::move(claim_err)};
      timestamp_ = std::move(timestamp);
    }

    RunSummary& summary = out_.Summary();
    for (const std::string& name : names) {
      if (!HasCsvExtension(name)) continue;
      bool archived = false;
      if (StopError err = HandleFile(name, &archived); !err.ok()) return err;
      ++summary.files_seen;
      if (archived) ++summary.files_archived;
    }
    if (check) {
      summary.new_ids = static_cast<int64_t>(new_mrns_.size());
      summary.seconds = static_cast<double>(run_.env->NowUnixNanos() - started) / 1e9;
      return {};
    }
    const int64_t errorFiles = summary.FilesFailed();
    if (errorFiles > 0)
      out_.PrintLine(std::string(kFailedFiles) + " " + std::to_string(errorFiles));

    if (base::Error err = DeleteOldFiles(run_.env, run_.workspace, run_.days_to_keep_files);
        !err.ok()) {
      return {std::move(err)};
    }
    summary.new_ids = static_cast<int64_t>(run_.lookups.AddedCount() - ids_before);
    summary.seconds = static_cast<double>(run_.env->NowUnixNanos() - started) / 1e9;
    // A run that had nothing to log leaves its directory empty, summary and
    // all; its figures are all on the console line.
    if (runlog::AnyHasRows(logs_.ExportLogs)) AddSummaryTable(summary);
    if (base::Error err = logs_.WriteLogs(timestamp_); !err.ok()) return {std::move(err)};
    out_.PrintLine(SummaryLine(summary));
    return {};
  }

 private:
  // Processes one ".csv" entry; *archived tells whether it succeeded and was
  // moved to archive.
  StopError HandleFile(const std::string& name, bool* archived) {
    const fs::path path = run_.workspace.Input(name);
    // Problems found before the header is read have no layout yet.
    const FileRun early{.timestamp = timestamp_,
                        .name = name,
                        .layout = FieldLayout(std::span<const std::string>())};
    const std::string archive_name = workspace::ArchiveName(timestamp_, name);
    if (const size_t length = platform::NameLength(archive_name);
        length > platform::kMaxNameLength) {
      out_.ReportFile(early, kArchiveNameTooLongText,
                      archive_name + " would be " + std::to_string(length) +
                          " long; the limit is " + std::to_string(platform::kMaxNameLength));
      return {};
    }

    auto [opened, open_err] = run_.env->OpenSequential(path);
    if (!open_err.ok()) {
      out_.ReportFile(early, kOpenFileText);
      return {};
    }
    CountingFile input(std::move(opened));
    if (progress_ != nullptr) progress_->Start(name);
    textformat::CsvReader reader(&input, run_.delimiter);
    std::vector<std::string> header;
    base::Error header_err;
    const textformat::CsvReadStatus status = reader.Next(&header, &header_err);
    if (status != textformat::CsvReadStatus::kRecord) {
      out_.ReportFile(
          early, status == textformat::CsvReadStatus::kEnd ? kFileEmptyText : kHeaderFormatText);
      return {};
    }
    TransformHeaderRow(run_.column_maps, header);

    accepted_.reset();
    row_keys_ = {};
    if (run_.skip_accepted_rows) {
      auto [accepted, accepted_err] = AcceptedRows::Open(run_.env, run_.workspace, name);
      if (!accepted_err.ok()) {
        out_.ReportFile(early, kReadFailedText, accepted_err.message());
        return {};
      }
      accepted_ = std::move(accepted);
    }

    FileRun file{.timestamp = timestamp_, .name = name, .layout = FieldLayout(header)};
    if (!policy_.BeginFile(file)) return {};
    if (StopError err = HandleRecords(file, reader, input); !err.ok()) return err;
    input.Close();
    if (progress_ != nullptr) progress_->Clear();
    if (file.stopped) file.fileSuccess = false;
    const bool check = run_.mode == RunMode::kCheck;
    // A file that a run would fail to move: archive cannot be listed.
    if (check && file.fileSuccess && !archive_err_.ok()) {
      out_.ReportFile(file, kArchiveFailedText, archive_err_.message());
      file.fileSuccess = false;
    }
    policy_.EndFile(file);
    if (!file.fileSuccess) return {};
    if (check) {
      *archived = true;
      return {};
    }

    const fs::path archive_path = run_.workspace.Archived(timestamp_, name);
    if (base::Error err = run_.env->Rename(path, archive_path); !err.ok()) {
      out_.ReportFile(file, kArchiveFailedText, err.message());
      return {};
    }
    *archived = true;
    // A record left behind would pass over the rows of a later file of the
    // same name: the run stops rather than go on with it in place.
    if (accepted_ != nullptr) {
      if (base::Error err = accepted_->Remove(); !err.ok()) return {std::move(err)};
    }
    return {};
  }

  // Reads the records after the header, a batch at a time, until the input
  // ends, reading fails or the policy stops.
  StopError HandleRecords(FileRun& file, textformat::CsvReader& reader, const CountingFile& input) {
    const Columns columns(file.layout);
    for (;;) {
      const BatchEnd end = ReadBatch(file, columns, reader);
      if (StopError err = HandleBatch(file, columns, input.ShareRead()); !err.ok()) return err;
      if (file.stopped || end == BatchEnd::kEnd) return {};
      if (end == BatchEnd::kReadFailed) {
        // Nothing more of the file can be read: going on would report the
        // same failure for ever.
        file.rowNum = read_failure_row_;
        out_.ReportRow(file, kReadFailedText, read_failure_.message());
        file.fileSuccess = false;
        file.stopped = true;
        return {};
      }
    }
  }

  enum class BatchEnd { kFull, kEnd, kReadFailed };

  // Reads records into the batch until it is full, the input ends or
  // reading fails, assembling and checking each. Nothing is reported yet.
  BatchEnd ReadBatch(FileRun& file, const Columns& columns, textformat::CsvReader& reader) {
    batch_.Clear(file.layout.Names().size());
    // A full batch takes a little more than kBatchBytes: the record that
    // reaches it, and records moved by a longer field.
    batch_.Reserve(kBatchRecords, kBatchBytes + kBatchBytes / 4);
    pending_.clear();
    pending_.reserve(kBatchRecords);
    keys_.clear();
    first_row_ = file.rowNum + 1;
    while (pending_.size() < kBatchRecords && batch_.Bytes() < kBatchBytes) {
      base::Error err;
      const textformat::CsvReadStatus status = reader.Next(&record_, &err);
      if (status == textformat::CsvReadStatus::kEnd) return BatchEnd::kEnd;
      ++file.rowNum;
      if (status != textformat::CsvReadStatus::kRecord &&
          status != textformat::CsvReadStatus::kBadRecord) {
        read_failure_ = std::move(err);
        read_failure_row_ = file.rowNum;
        return BatchEnd::kReadFailed;
      }
      if (status == textformat::CsvReadStatus::kBadRecord) {
        batch_.AddEmpty();
        pending_.push_back({PendingRecord::Failure::kRowFormat});
        if (accepted_ != nullptr) keys_.emplace_back();
        continue;
      }
      if (accepted_ != nullptr) {
        keys_.push_back(row_keys_.Next(record_));
        if (accepted_->Has(keys_.back())) {
          batch_.AddEmpty();
          pending_.push_back({PendingRecord::Failure::kAccepted});
          continue;
        }
      }
      if (!batch_.AddAssembled(file.layout, record_, run_.multi_select_separator)) {
        batch_.AddEmpty();
        pending_.push_back({PendingRecord::Failure::kRowFormat});
        continue;
      }
      pending_.push_back(Check(columns, batch_.Size() - 1));
    }
    return BatchEnd::kFull;
  }

  // Checks the record of the batch just assembled; a valid one keeps its age
  // to use.
  PendingRecord Check(const Columns& columns, size_t record) {
    const RowFields fields = batch_.Row(record);
    const bool check_age = policy_.RowAgeRule() == AgeRule::kWhenColumnPresent
                               ? columns.patient_age != FieldLayout::kNpos
                               : !FieldOrEmpty(fields, columns.patient_age).empty();
    RowCheck check =
        checkRow(FieldOrEmpty(fields, columns.record_id), FieldOrEmpty(fields, columns.visit_date),
                 FieldOrEmpty(fields, columns.patient_age), check_age, *run_.env);
    if (check.outcome != rowOutcome::rowValid) {
      return {PendingRecord::Failure::kRowCheck, check.outcome};
    }
    if (check_age && fields[columns.patient_age] != check.patientAge) {
      batch_.SetField(record, columns.patient_age, check.patientAge);
    }
    return {};
  }

  // The texts of a failed record's problem.
  ProblemText FailureText(const PendingRecord& pending) const {
    switch (pending.failure) {
      case PendingRecord::Failure::kRowFormat:
        return kRowFormatText;
      case PendingRecord::Failure::kRecordIdNotUtf8:
        return kRecordIdNotUtf8Text;
      case PendingRecord::Failure::kRowCheck:
      case PendingRecord::Failure::kAccepted:
      case PendingRecord::Failure::kNone:
        break;
    }
    return policy_.RowCheckText(pending.outcome);
  }

  // Pairs the record numbers of the batch's valid records, all new pairs
  // saved at once, then hands every record on in row order: to RowValid, or
  // reported to RowFailed. A crosswalk error stops the batch at the record
  // it concerns, after the records before it are handed on.
  StopError HandleBatch(FileRun& file, const Columns& columns, double share_read) {
    mrns_.clear();
    mrns_.reserve(kBatchRecords);
    for (size_t i = 0; i < pending_.size(); ++i) {
      // A valid row always has a record_id column: without one its record
      // number is empty.
      if (!pending_[i].Failed()) mrns_.push_back(batch_.Field(i, columns.record_id));
    }
    base::Error pair_err;
    if (run_.mode == RunMode::kCheck) {
      StandInIds();
    } else {
      pair_err = run_.lookups.TryAddMrnsGetKelvaneIds(mrns_, &ids_);
    }
    // The record numbers are replaced below: their views end here.
    mrns_.clear();

    size_t handled = pending_.size();
    valid_.clear();
    valid_.reserve(kBatchRecords);
    idempotency_keys_.clear();
    for (size_t i = 0, paired = 0; i < pending_.size(); ++i) {
      PendingRecord& pending = pending_[i];
      if (pending.Failed()) continue;
      if (paired == ids_.size()) {
        handled = i;
        break;
      }
      const std::string& id = ids_[paired++];
      if (id.empty()) {
        pending.failure = PendingRecord::Failure::kRecordIdNotUtf8;
        continue;
      }
      batch_.SetField(i, columns.record_id, id);
      valid_.push_back(batch_.Row(i));
      if (accepted_ != nullptr) idempotency_keys_.push_back(accepted_->IdempotencyKey(keys_[i]));
    }
    file.idempotency_keys = idempotency_keys_;
    if (!valid_.empty()) policy_.BeginBatch(file, valid_);

    for (size_t i = 0; i < handled && !file.stopped; ++i) {
      const PendingRecord& pending = pending_[i];
      file.rowNum = RowNum(i);
      if (progress_ != nullptr)
        progress_->Update(static_cast<uint64_t>(file.rowNum - 1), share_read);
      if (pending.failure == PendingRecord::Failure::kAccepted) {
        ++out_.Summary().rows_skipped;
        continue;
      }
      if (pending.Failed()) {
        RowFailed(file, FailureText(pending));
        continue;
      }
      file.row_done = false;
      if (base::Error err = policy_.RowValid(file, batch_.Row(i)); !err.ok()) {
        return {std::move(err)};
      }
      if (accepted_ != nullptr && file.row_done) {
        accepted_->Add(keys_[i]);
        if (accepted_->Unwritten() >= kAcceptedRowsGroup) {
          if (base::Error err = accepted_->Write(); !err.ok()) return {std::move(err)};
        }
      }
    }
    policy_.EndBatch(file);
    // The batch's accepted rows are on disk before anything else of the file
    // is decided.
    if (accepted_ != nullptr) {
      if (base::Error err = accepted_->Commit(); !err.ok()) return {std::move(err)};
    }
    if (!pair_err.ok()) return {std::move(pair_err), loghelper::ErrorSource::kCrosswalk};
    return {};
  }

  // A check's pairing: the ID of every record number is the stand-in, ""
  // for one the crosswalk would refuse, and those the crosswalk lacks are
  // counted, once each.
  void StandInIds() {
    ids_.clear();
    for (const std::string_view mrn : mrns_) {
      const crosslookup::LookupMap::Standing standing = run_.lookups.StandingOf(mrn);
      if (standing == crosslookup::LookupMap::Standing::kRefused) {
        ids_.emplace_back();
        continue;
      }
      if (standing == crosslookup::LookupMap::Standing::kNew) new_mrns_.emplace(mrn);
      ids_.emplace_back(kStandInId);
    }
  }

  // The ordinal of the batch's record i.
  int64_t RowNum(size_t i) const { return first_row_ + static_cast<int64_t>(i); }

  void AddSummaryTable(const RunSummary& summary) {
    const std::string rows_done = "Rows " + std::string(policy_.RowsDoneWord());
    std::vector<std::string> header = {"Files seen", "Files archived", "Files failed", rows_done,
                                       "Rows failed"};
    std::vector<std::string> row = {
        std::to_string(summary.files_seen), std::to_string(summary.files_archived),
        std::to_string(summary.FilesFailed()), std::to_string(summary.rows_done),
        std::to_string(summary.rows_failed)};
    if (run_.skip_accepted_rows) {
      header.emplace_back("Rows skipped");
      row.push_back(std::to_string(summary.rows_skipped));
    }
    header.insert(header.end(), {"New Kelvane IDs", "Seconds"});
    row.insert(row.end(), {std::to_string(summary.new_ids), Seconds(summary.seconds)});
    logs_.AddLogFile(workspace::kSummaryName, std::move(header));
    logs_.AddExportDetail(workspace::kSummaryName, std::move(row));
  }

  std::string SummaryLine(const RunSummary& summary) const {
    return std::string(kSummaryPrefix) + std::to_string(summary.files_seen) + " files seen, " +
           std::to_string(summary.files_archived) + " archived, " +
           std::to_string(summary.FilesFailed()) + " failed; " + std::to_string(summary.rows_done) +
           " rows " + std::string(policy_.RowsDoneWord()) + ", " +
           std::to_string(summary.rows_failed) + " failed" +
           (run_.skip_accepted_rows ? ", " + std::to_string(summary.rows_skipped) + " skipped"
                                    : std::string()) +
           "; " + std::to_string(summary.new_ids) + " new Kelvane IDs; " +
           Seconds(summary.seconds) + " s";
  }

  void RowFailed(FileRun& file, const ProblemText& text) {
    out_.ReportRow(file, text);
    file.fileSuccess = false;
    policy_.RowFailed(file);
  }

  const RunContext& run_;
  PipelinePolicy& policy_;
  RunOutput& out_;
  RunLogs& logs_;
  cmdline::ProgressLine* progress_;
  std::string timestamp_;

  // The batch being read, and what pairing it takes; kept from batch to
  // batch so that their memory is reused.
  RecordBatch batch_;
  std::vector<PendingRecord> pending_;
  int64_t first_row_ = 0;
  textformat::CsvRecord record_;
  std::vector<std::string_view> mrns_;
  std::vector<std::string> ids_;
  std::vector<RowFields> valid_;
  // With accepted rows recorded: the file's record, the keys of its records,
  // those of the batch by number, and the valid rows' idempotency keys.
  std::unique_ptr<AcceptedRows> accepted_;
  RowKeys row_keys_;
  std::vector<RowKey> keys_;
  std::vector<std::string> idempotency_keys_;
  base::Error read_failure_;
  int64_t read_failure_row_ = 0;

  // A check's: why archive cannot be listed, and the distinct record numbers
  // that the crosswalk lacks.
  base::Error archive_err_;
  std::unordered_set<std::string> new_mrns_;
};

void Report(RunLogs& logs, cmdline::Console& console, const FileRun& file, std::string row,
            const ProblemText& text, std::optional<std::string_view> data, RunMode mode) {
  if (mode == RunMode::kCheck) {
    std::string line = file.name;
    if (!row.empty()) line += " row " + row;
    line += ": ";
    line += text.console;
    if (data) line.append(": ").append(*data);
    console.PrintLine(line);
    return;
  }
  std::vector<std::string> detail = {file.name, std::move(row), std::string(text.log)};
  if (data) detail.emplace_back(*data);
  logs.AddExportDetail(workspace::ReadErrorName, std::move(detail));
  std::string line(text.console);
  line += ' ';
  line += file.name;
  console.PrintLine(line);
}

}  // namespace

ProblemText PipelinePolicy::RowCheckText(rowOutcome outcome) const {
  switch (outcome) {
    case rowOutcome::missingRecordId:
      return {kMissingRecordId, kMissingRecordId};
    case rowOutcome::missingVisitDate:
      return {kMissingVisitDate, kMissingVisitDate};
    case rowOutcome::visitDateMalformed:
      return {kVisitDateMalformed, kVisitDateMalformed};
    case rowOutcome::visitDateInFuture:
      return {kVisitDateInFuture, kVisitDateInFuture};
    case rowOutcome::dobMalformed:
    case rowOutcome::rowValid:
      break;
  }
  return {kDobMalformed, kDobMalformed};
}

void RunOutput::ReportFile(const FileRun& file, const ProblemText& text,
                           std::optional<std::string_view> data) {
  Report(logs_, console_, file, "", text, data, mode_);
}

void RunOutput::Warn(std::string_view text) {
  if (progress_ != nullptr) progress_->Hide();
  // Standard error that cannot be written leaves nothing to tell it on.
  (void)env_->WriteStandardError(loghelper::FormatLogLine(env_->NowLocal(), text));
  if (progress_ != nullptr) progress_->Restore();
}

void RunOutput::ReportRow(const FileRun& file, const ProblemText& text,
                          std::optional<std::string_view> data) {
  ++summary_.rows_failed;
  Report(logs_, console_, file, std::to_string(file.rowNum), text, data, mode_);
}

std::vector<std::string_view> MissingNeededNames(const configparser::StringMap& column_maps,
                                                 std::vector<std::string> header) {
  TransformHeaderRow(column_maps, header);
  const FieldLayout layout(header);
  std::vector<std::string_view> missing;
  for (std::string_view name : {kRecordIdName, kVisitDateName}) {
    if (layout.Find(name) == FieldLayout::kNpos) missing.push_back(name);
  }
  return missing;
}

RunResult RunPipeline(const RunContext& run, PipelinePolicy& policy, RunOutput& out) {
  StopError stop = Walk(run, policy, out).Run();
  if (!stop.ok()) return {{}, std::move(stop)};
  return {out.Summary(), {}};
}

}  // namespace defaultexport::csv
