// The walk that the send and the copy pipelines share: register the run's log
// tables, take the run timestamp, list outgoing, and for every ".csv" entry
// open it, read its header, rename it, then read, assemble and check each
// record and exchange its record number for a Kelvane ID; archive the files
// that fully succeeded, print the count of the others, remove aged entries
// and write the run's logs.
//
// Each pipeline is a PipelinePolicy: its texts, its age rule, and what it
// does with a file's header, a failed row, a valid row and the file's end.
// The walk logs and prints every problem it finds itself; a policy reports
// its own problems through the FileRun it is handed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "defaultexport/csv/exporter.h"
#include "defaultexport/csv/row_rules.h"

namespace defaultexport::csv {

// The header names that carry meaning.
inline constexpr char kRecordIdName[] = "record_id";
inline constexpr char kVisitDateName[] = "visit_date";
inline constexpr char kPatientAgeName[] = "patient_age";

// The texts of the problems both pipelines report alike: log Description
// first, console text second where they differ.
inline constexpr char kOpenFileError[] = "Open file error";
inline constexpr char kOpenFileErrorConsole[] = "Error when opening file";
inline constexpr char kFileEmpty[] = "File is empty";
inline constexpr char kFileEmptyConsole[] = "The file is empty";
inline constexpr char kHeaderFormatError[] = "Header formatting error";
inline constexpr char kHeaderFormatErrorConsole[] = "Header row formatting error";
inline constexpr char kRowFormatError[] = "Row formatting error";
inline constexpr char kFileReadError[] = "File read error";
inline constexpr char kFileReadErrorConsole[] = "Error when reading file";
inline constexpr char kMissingRecordId[] = "Missing 'record_id'";
inline constexpr char kMissingVisitDate[] = "Missing 'visit_date'";
inline constexpr char kVisitDateMalformed[] =
    "The visit date is not in the proper format of MM/DD/YYYY";
inline constexpr char kVisitDateInFuture[] = "The visit date is after the current date";
inline constexpr char kDobMalformed[] = "The DOB is not in the proper format of MM/DD/YYYY";
inline constexpr char kRecordIdNotUtf8[] = "The record_id is not valid UTF-8";
inline constexpr char kFileArchiveError[] = "File archive error";
inline constexpr char kFileArchiveErrorConsole[] = "Error when moving file to archive";

// The texts of one problem: the Description of its "read_errors" row, and the
// console text, printed followed by a space and the file's name.
struct ProblemText {
  std::string_view log;
  std::string_view console;
};

// The problems the walk finds, in the words of one pipeline.
struct PipelineTexts {
  ProblemText openFile;      // the input cannot be opened
  ProblemText fileEmpty;     // it holds no record
  ProblemText headerFormat;  // its header row cannot be read
  ProblemText rowFormat;     // a record with a field count other than the header's
  // Reading the input failed part-way; the rest of the file cannot be read.
  ProblemText readFailed;
  ProblemText missingRecordId;
  ProblemText missingVisitDate;
  ProblemText visitDateMalformed;
  ProblemText visitDateInFuture;
  ProblemText dobMalformed;
  // The crosswalk refused the record number of a row that passed its checks.
  ProblemText recordIdNotUtf8;
  // A file whose every row succeeded cannot be moved to archive; it stays in
  // outgoing and counts as failed.
  ProblemText archiveFailed;

  // The texts of a failed row check; outcome is not rowValid.
  [[nodiscard]] const ProblemText& ForOutcome(rowOutcome outcome) const;
};

// The texts of the send pipeline; the copy pipeline's differ only in the
// log text of a visit date in the future.
inline constexpr PipelineTexts kPipelineTexts = {
    .openFile = {kOpenFileError, kOpenFileErrorConsole},
    .fileEmpty = {kFileEmpty, kFileEmptyConsole},
    .headerFormat = {kHeaderFormatError, kHeaderFormatErrorConsole},
    .rowFormat = {kRowFormatError, kRowFormatError},
    .readFailed = {kFileReadError, kFileReadErrorConsole},
    .missingRecordId = {kMissingRecordId, kMissingRecordId},
    .missingVisitDate = {kMissingVisitDate, kMissingVisitDate},
    .visitDateMalformed = {kVisitDateMalformed, kVisitDateMalformed},
    .visitDateInFuture = {kVisitDateInFuture, kVisitDateInFuture},
    .dobMalformed = {kDobMalformed, kDobMalformed},
    .recordIdNotUtf8 = {kRecordIdNotUtf8, kRecordIdNotUtf8},
    .archiveFailed = {kFileArchiveError, kFileArchiveErrorConsole},
};

// When a row's patient_age is checked (checkRow's checkAge).
enum class AgeRule {
  kWhenValueGiven,     // when the assembled patient_age is not empty
  kWhenColumnPresent,  // when the header has a patient_age column
};

// The input file being processed, as the walk hands it to a policy.
struct FileRun {
  DefaultExport* context = nullptr;
  // The run timestamp, fourteen digits.
  std::string_view timestamp;
  // The entry's name in outgoing, without directory.
  std::string name;
  // The header as TransformHeaderRow returned it, folded into distinct names.
  FieldLayout layout;
  // The ordinal of the record last read: the header is 1.
  int64_t rowNum = 1;
  // False once any record of the file failed: the file is then not archived.
  bool fileSuccess = true;
  // Set by a policy that cannot go on with the file: no further record is
  // read, and the file counts as failed.
  bool stopped = false;
  // True once the input was read to its end.
  bool readToEnd = false;

  // Appends a "read_errors" row for the whole file (Row # empty) or for the
  // record last read, with data as a fourth field when given, and prints the
  // console line.
  void ReportFile(const ProblemText& text, std::optional<std::string_view> data = {}) const;
  void ReportRow(const ProblemText& text, std::optional<std::string_view> data = {}) const;
};

class PipelinePolicy {
 public:
  virtual ~PipelinePolicy() = default;

  [[nodiscard]] virtual const PipelineTexts& texts() const = 0;
  [[nodiscard]] virtual AgeRule ageRule() const = 0;

  // The header has been read and renamed. Returns false to refuse the file,
  // after reporting why; it then counts as failed, and nothing more of it is
  // read.
  virtual bool BeginFile(FileRun& file) = 0;
  // The record last read failed; the walk has reported it and cleared
  // fileSuccess.
  virtual void RowFailed(FileRun& file) = 0;
  // The record last read passed its checks: fields are its assembled fields
  // in layout order, record_id holding the Kelvane ID and patient_age the age
  // to use. Clears fileSuccess when the row fails here.
  virtual void RowValid(FileRun& file, std::vector<std::string>& fields) = 0;
  // The input is closed (the file's records are all handled, or reading
  // stopped). May clear fileSuccess; the walk archives the file when it
  // stays set.
  virtual void EndFile(FileRun& file) = 0;
};

// Runs one pipeline over outgoing. Ends the process through FatalErr when
// outgoing cannot be listed, a fully successful file cannot be moved to
// archive, or as DeleteOldFiles and WriteLogs do.
void RunPipeline(csvExporter& exporter, PipelinePolicy& policy);

// Prints text and a line feed on standard output.
void PrintLine(std::string text);

}  // namespace defaultexport::csv
