#include "defaultexport/csv/pipeline.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>

#include "loghelper/loghelper.h"
#include "textformat/csv_reader.h"

namespace defaultexport::csv {
namespace {

namespace fs = std::filesystem;

constexpr char kCsvExtension[] = ".csv";
constexpr char kFailedFiles[] = "Number of failed files:";

const std::vector<std::string> kLogHeader = {"Filename", "Row #", "Description", "Data"};

// True when the part of name from its last full stop on is exactly ".csv".
bool HasCsvExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == kCsvExtension;
}

// The entries of outgoing in ascending byte order of their names, so that
// files are processed, and their rows logged, in the same order everywhere.
std::vector<std::string> ListOutgoing(platform::Env* env) {
  auto [entries, err] = env->ListDir(FilesDirname);
  loghelper::FatalErr(err);
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (platform::DirEntry& entry : entries) names.push_back(std::move(entry.name));
  std::sort(names.begin(), names.end());
  return names;
}

void Report(const FileRun& file, std::string row, const ProblemText& text,
            std::optional<std::string_view> data) {
  std::vector<std::string> detail = {file.name, std::move(row), std::string(text.log)};
  if (data) detail.emplace_back(*data);
  file.context->AddExportDetail(ReadErrorName, std::move(detail));
  std::string line(text.console);
  line += ' ';
  line += file.name;
  PrintLine(std::move(line));
}

// Where a file's meaningful columns sit among its distinct names.
struct Columns {
  size_t recordId;
  size_t visitDate;
  size_t patientAge;

  explicit Columns(const FieldLayout& layout)
      : recordId(layout.find(kRecordIdName)),
        visitDate(layout.find(kVisitDateName)),
        patientAge(layout.find(kPatientAgeName)) {}
};

std::string_view FieldOrEmpty(const std::vector<std::string>& fields, size_t position) {
  return position == FieldLayout::npos ? std::string_view() : fields[position];
}

// Checks the record just read and assembled into *fields, exchanges its
// record number, and hands it on: to RowValid, or reported to RowFailed.
void HandleRow(FileRun& file, PipelinePolicy& policy, const Columns& columns,
               std::vector<std::string>* fields) {
  const bool checkAge = policy.ageRule() == AgeRule::kWhenColumnPresent
                            ? columns.patientAge != FieldLayout::npos
                            : !FieldOrEmpty(*fields, columns.patientAge).empty();
  RowCheck check =
      checkRow(FieldOrEmpty(*fields, columns.recordId), FieldOrEmpty(*fields, columns.visitDate),
               FieldOrEmpty(*fields, columns.patientAge), checkAge, *file.context->env);
  if (check.outcome != rowOutcome::rowValid) {
    file.ReportRow(policy.texts().ForOutcome(check.outcome));
    file.fileSuccess = false;
    policy.RowFailed(file);
    return;
  }
  if (checkAge) (*fields)[columns.patientAge] = std::move(check.patientAge);

  // A valid row always has a record_id column: without one its record
  // number is empty.
  std::string& recordId = (*fields)[columns.recordId];
  base::Result<std::string> id = file.context->LookupMap->AddMrnGetKelvaneId(recordId);
  if (!id.err.ok()) {
    // The only error that returns: a record number that is not UTF-8.
    file.ReportRow(policy.texts().recordIdNotUtf8);
    file.fileSuccess = false;
    policy.RowFailed(file);
    return;
  }
  recordId = std::move(id.value);
  policy.RowValid(file, *fields);
}

// Reads the records after the header until the input ends, reading fails or
// the policy stops.
void HandleRecords(FileRun& file, PipelinePolicy& policy, textformat::CsvReader& reader,
                   const std::string& separator) {
  const Columns columns(file.layout);
  std::vector<std::string> record;
  std::vector<std::string> fields;
  while (!file.stopped) {
    base::Error err;
    const textformat::CsvReadStatus status = reader.Next(&record, &err);
    if (status == textformat::CsvReadStatus::kEnd) {
      file.readToEnd = true;
      return;
    }
    ++file.rowNum;
    switch (status) {
      case textformat::CsvReadStatus::kRecord:
        assembleFields(file.layout, record, separator, &fields);
        HandleRow(file, policy, columns, &fields);
        break;
      case textformat::CsvReadStatus::kBadRecord:
        file.ReportRow(policy.texts().rowFormat);
        file.fileSuccess = false;
        policy.RowFailed(file);
        break;
      default:
        // Nothing more of the file can be read: going on would report the
        // same failure for ever.
        file.ReportRow(policy.texts().readFailed, err.message());
        file.fileSuccess = false;
        file.stopped = true;
        break;
    }
  }
}

// Processes one ".csv" entry; returns whether it succeeded (and was
// archived).
bool HandleFile(csvExporter& exporter, PipelinePolicy& policy, std::string_view timestamp,
                const std::string& name) {
  DefaultExport& ctx = *exporter.DefaultExport;
  const PipelineTexts& texts = policy.texts();
  const fs::path path = fs::path(FilesDirname) / platform::PathFromUtf8(name);
  // Problems found before the header is read have no layout yet.
  FileRun early{.context = &ctx,
                .timestamp = timestamp,
                .name = name,
                .layout = FieldLayout(std::span<const std::string>())};

  auto [input, open_err] = ctx.env->OpenSequential(path);
  if (!open_err.ok()) {
    early.ReportFile(texts.openFile);
    return false;
  }
  textformat::CsvReader reader(input.get(), exporter.Delimiter);
  std::vector<std::string> header;
  base::Error err;
  const textformat::CsvReadStatus status = reader.Next(&header, &err);
  if (status != textformat::CsvReadStatus::kRecord) {
    early.ReportFile(status == textformat::CsvReadStatus::kEnd ? texts.fileEmpty
                                                               : texts.headerFormat);
    return false;
  }
  ctx.TransformHeaderRow(header);

  FileRun file{
      .context = &ctx, .timestamp = timestamp, .name = name, .layout = FieldLayout(header)};
  if (!policy.BeginFile(file)) return false;
  HandleRecords(file, policy, reader, exporter.MultiSelectSeparator);
  input.reset();
  if (file.stopped) file.fileSuccess = false;
  policy.EndFile(file);
  if (!file.fileSuccess) return false;

  const fs::path archived =
      fs::path(ArchiveDirname) / platform::PathFromUtf8(std::string(timestamp) + "." + name);
  loghelper::FatalErr(ctx.env->Rename(path, archived));
  return true;
}

}  // namespace

const ProblemText& PipelineTexts::ForOutcome(rowOutcome outcome) const {
  switch (outcome) {
    case rowOutcome::missingRecordId:
      return missingRecordId;
    case rowOutcome::missingVisitDate:
      return missingVisitDate;
    case rowOutcome::visitDateMalformed:
      return visitDateMalformed;
    case rowOutcome::visitDateInFuture:
      return visitDateInFuture;
    case rowOutcome::dobMalformed:
    case rowOutcome::rowValid:
      break;
  }
  return dobMalformed;
}

void FileRun::ReportFile(const ProblemText& text, std::optional<std::string_view> data) const {
  Report(*this, "", text, data);
}

void FileRun::ReportRow(const ProblemText& text, std::optional<std::string_view> data) const {
  Report(*this, std::to_string(rowNum), text, data);
}

void PrintLine(std::string text) {
  text.push_back('\n');
  platform::WriteStdout(text);
}

void RunPipeline(csvExporter& exporter, PipelinePolicy& policy) {
  DefaultExport& ctx = *exporter.DefaultExport;
  for (const char* table : {ReadErrorName, TransmitErrorName, SuccessName}) {
    ctx.AddLogFile(table, kLogHeader);
  }
  const std::string timestamp = loghelper::FormatRunTimestamp(ctx.env->NowLocal());

  int64_t errorFiles = 0;
  for (const std::string& name : ListOutgoing(ctx.env)) {
    if (!HasCsvExtension(name)) continue;
    if (!HandleFile(exporter, policy, timestamp, name)) ++errorFiles;
  }
  if (errorFiles > 0) PrintLine(std::string(kFailedFiles) + " " + std::to_string(errorFiles));

  ctx.DeleteOldFiles();
  ctx.WriteLogs(timestamp);
}

}  // namespace defaultexport::csv
