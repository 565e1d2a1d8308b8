#include "defaultexport/csv/pipeline.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>

#include "crosslookup/lookup_map.h"
#include "textformat/csv_reader.h"

namespace defaultexport::csv {
namespace {

namespace fs = std::filesystem;

constexpr char kCsvExtension[] = ".csv";
constexpr char kFailedFiles[] = "Number of failed files:";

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

std::string_view FieldOrEmpty(const std::vector<std::string>& fields, size_t position) {
  return position == FieldLayout::kNpos ? std::string_view() : fields[position];
}

// One run of a pipeline over outgoing, with what it works with.
class Walk {
 public:
  Walk(csvExporter& exporter, PipelinePolicy& policy, RunOutput& out)
      : ctx_(*exporter.DefaultExport),
        delimiter_(exporter.Delimiter),
        separator_(exporter.MultiSelectSeparator),
        policy_(policy),
        out_(out) {}

  RunError Run() {
    for (const char* table :
         {workspace::ReadErrorName, workspace::TransmitErrorName, workspace::SuccessName}) {
      ctx_.AddLogFile(table, kLogHeader);
    }
    auto [names, list_err] = ListOutgoing(ctx_.env, ctx_.workspace);
    if (!list_err.ok()) return {std::move(list_err)};
    auto [timestamp, claim_err] = ctx_.ClaimRunTimestamp();
    if (!claim_err.ok()) return {std::move(claim_err)};
    timestamp_ = std::move(timestamp);

    int64_t errorFiles = 0;
    for (const std::string& name : names) {
      if (!HasCsvExtension(name)) continue;
      bool archived = false;
      if (RunError err = HandleFile(name, &archived); !err.ok()) return err;
      if (!archived) ++errorFiles;
    }
    if (errorFiles > 0)
      out_.PrintLine(std::string(kFailedFiles) + " " + std::to_string(errorFiles));

    if (base::Error err = ctx_.DeleteOldFiles(); !err.ok()) return {std::move(err)};
    return {ctx_.WriteLogs(timestamp_)};
  }

 private:
  // Processes one ".csv" entry; *archived tells whether it succeeded and was
  // moved to archive.
  RunError HandleFile(const std::string& name, bool* archived) {
    const fs::path path = ctx_.workspace.Outgoing() / platform::PathFromUtf8(name);
    // Problems found before the header is read have no layout yet.
    const FileRun early{.timestamp = timestamp_,
                        .name = name,
                        .layout = FieldLayout(std::span<const std::string>())};

    auto [input, open_err] = ctx_.env->OpenSequential(path);
    if (!open_err.ok()) {
      out_.ReportFile(early, kOpenFileText);
      return {};
    }
    textformat::CsvReader reader(input.get(), delimiter_);
    std::vector<std::string> header;
    base::Error err;
    const textformat::CsvReadStatus status = reader.Next(&header, &err);
    if (status != textformat::CsvReadStatus::kRecord) {
      out_.ReportFile(
          early, status == textformat::CsvReadStatus::kEnd ? kFileEmptyText : kHeaderFormatText);
      return {};
    }
    ctx_.TransformHeaderRow(header);

    FileRun file{.timestamp = timestamp_, .name = name, .layout = FieldLayout(header)};
    if (!policy_.BeginFile(file)) return {};
    if (RunError err = HandleRecords(file, reader); !err.ok()) return err;
    input.reset();
    if (file.stopped) file.fileSuccess = false;
    policy_.EndFile(file);
    if (!file.fileSuccess) return {};

    const fs::path archive_path =
        ctx_.workspace.Archive() / platform::PathFromUtf8(timestamp_ + "." + name);
    if (base::Error err = ctx_.env->Rename(path, archive_path); !err.ok()) {
      out_.ReportFile(file, kArchiveFailedText, err.message());
      return {};
    }
    *archived = true;
    return {};
  }

  // Reads the records after the header until the input ends, reading fails or
  // the policy stops.
  RunError HandleRecords(FileRun& file, textformat::CsvReader& reader) {
    const Columns columns(file.layout);
    std::vector<std::string> record;
    std::vector<std::string> fields;
    while (!file.stopped) {
      base::Error err;
      const textformat::CsvReadStatus status = reader.Next(&record, &err);
      if (status == textformat::CsvReadStatus::kEnd) return {};
      ++file.rowNum;
      switch (status) {
        case textformat::CsvReadStatus::kRecord:
          assembleFields(file.layout, record, separator_, &fields);
          if (RunError err = HandleRow(file, columns, &fields); !err.ok()) return err;
          break;
        case textformat::CsvReadStatus::kBadRecord:
          RowFailed(file, kRowFormatText);
          break;
        default:
          // Nothing more of the file can be read: going on would report the
          // same failure for ever.
          out_.ReportRow(file, kReadFailedText, err.message());
          file.fileSuccess = false;
          file.stopped = true;
          break;
      }
    }
    return {};
  }

  // Checks the record just read and assembled into *fields, exchanges its
  // record number, and hands it on: to RowValid, or reported to RowFailed.
  RunError HandleRow(FileRun& file, const Columns& columns, std::vector<std::string>* fields) {
    const bool check_age = policy_.RowAgeRule() == AgeRule::kWhenColumnPresent
                               ? columns.patient_age != FieldLayout::kNpos
                               : !FieldOrEmpty(*fields, columns.patient_age).empty();
    RowCheck check = checkRow(FieldOrEmpty(*fields, columns.record_id),
                              FieldOrEmpty(*fields, columns.visit_date),
                              FieldOrEmpty(*fields, columns.patient_age), check_age, *ctx_.env);
    if (check.outcome != rowOutcome::rowValid) {
      RowFailed(file, policy_.RowCheckText(check.outcome));
      return {};
    }
    if (check_age) (*fields)[columns.patient_age] = std::move(check.patientAge);

    // A valid row always has a record_id column: without one its record
    // number is empty.
    std::string& record_id = (*fields)[columns.record_id];
    base::Result<std::string> id = ctx_.LookupMap->TryAddMrnGetKelvaneId(record_id);
    if (id.err.kind() == base::ErrorKind::kInvalidArgument) {
      RowFailed(file, kRecordIdNotUtf8Text);
      return {};
    }
    if (!id.err.ok()) return {std::move(id.err), RunError::Source::kCrosswalk};
    record_id = std::move(id.value);
    return {policy_.RowValid(file, *fields)};
  }

  void RowFailed(FileRun& file, const ProblemText& text) {
    out_.ReportRow(file, text);
    file.fileSuccess = false;
    policy_.RowFailed(file);
  }

  DefaultExport& ctx_;
  const std::string& delimiter_;
  const std::string& separator_;
  PipelinePolicy& policy_;
  RunOutput& out_;
  std::string timestamp_;
};

void Report(DefaultExport& logs, cmdline::Console& console, const FileRun& file, std::string row,
            const ProblemText& text, std::optional<std::string_view> data) {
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
  Report(logs_, console_, file, "", text, data);
}

void RunOutput::ReportRow(const FileRun& file, const ProblemText& text,
                          std::optional<std::string_view> data) {
  Report(logs_, console_, file, std::to_string(file.rowNum), text, data);
}

RunError RunPipeline(csvExporter& exporter, PipelinePolicy& policy, RunOutput& out) {
  return Walk(exporter, policy, out).Run();
}

}  // namespace defaultexport::csv
