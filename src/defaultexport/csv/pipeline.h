// The walk that the send and the copy pipelines share: register the run's log
// tables, list outgoing, take the run timestamp, and for every ".csv" entry
// open it, read its header, rename it, then read, assemble and check each
// record and exchange its record number for a Kelvane ID; archive the files
// that fully succeeded, print the count of the others, remove aged entries
// and write the run's logs.
//
// Each pipeline is a PipelinePolicy, built with the collaborators it needs
// (the send policy the web service client, the copy policy the file system):
// its age rule, any wording of its own, and what it does with a file's
// header, a failed row, a valid row and the file's end. The walk owns the
// problem texts both pipelines share and reports every problem it finds
// itself; a policy reports its own problems through the RunOutput it was
// built with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cmdline/console.h"
#include "cmdline/progress_line.h"
#include "defaultexport/csv/exporter.h"
#include "defaultexport/csv/record_batch.h"
#include "defaultexport/csv/row_rules.h"
#include "defaultexport/default_export.h"

namespace defaultexport::csv {

// A batch of records read ahead ends at this many records or once its fields
// hold this many bytes, whichever comes first, and always at the end of a
// file. Its new record numbers are saved to the crosswalk file at once, and
// each save writes the whole file: a larger batch means fewer saves of a
// growing crosswalk on a first load, and more memory for the batch.
inline constexpr size_t kBatchRecords = 65536;
inline constexpr size_t kBatchBytes = size_t{8} << 20;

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
inline constexpr char kArchiveNameTooLong[] = "File name too long to archive";
inline constexpr char kFileArchiveErrorConsole[] = "Error when moving file to archive";

// The texts of one problem: the Description of its "read_errors" row, and the
// console text, printed followed by a space and the file's name.
struct ProblemText {
  std::string_view log;
  std::string_view console;
};

// When a row's patient_age is checked (checkRow's checkAge).
enum class AgeRule {
  kWhenValueGiven,     // when the assembled patient_age is not empty
  kWhenColumnPresent,  // when the header has a patient_age column
};

// The input file being processed, as the walk hands it to a policy.
struct FileRun {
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
  // Set by RowValid when the row went out whole (a post answered 201).
  bool row_done = false;
  // With accepted rows recorded: the idempotency key of each valid row that
  // BeginBatch is given, in the same order; empty otherwise.
  std::span<const std::string> idempotency_keys = {};
};

// What a run does with the site: a send or a copy changes it (pairs, posts
// or copies, archives, cleans up, logs); a check goes through the same walk
// and changes nothing: it pairs no record number (it counts those the
// crosswalk lacks), claims no log directory, archives and removes nothing,
// and keeps no log rows.
enum class RunMode { kChange, kCheck };

// Where one run's outcomes go: its own log tables, standard error and the
// console. The walk and the policies of the run share one, made for the run.
class RunOutput {
 public:
  // The log tables are written through env in workspace. env, console and
  // progress must outlive the RunOutput. progress, when given, shows how far
  // the run is on a terminal; console must then clear it before each text
  // (cmdline::ProgressConsole). A check's output keeps no log rows.
  RunOutput(platform::Env* env, const workspace::Workspace& workspace, cmdline::Console& console,
            cmdline::ProgressLine* progress = nullptr, RunMode mode = RunMode::kChange)
      : env_(env), logs_(env, workspace), console_(console), progress_(progress), mode_(mode) {}

  // Append a "read_errors" row for the whole file (Row # empty) or for the
  // record last read, with data as a fourth field when given, and print the
  // console text, a blank and the file's name. A check's output prints
  // instead the file's name, " row " and the row's number for a row, ": ",
  // the console text, and ": " and data when given.
  void ReportFile(const FileRun& file, const ProblemText& text,
                  std::optional<std::string_view> data = {});
  void ReportRow(const FileRun& file, const ProblemText& text,
                 std::optional<std::string_view> data = {});
  // Appends a row to the registered log table.
  void AddExportDetail(const std::string& table, std::vector<std::string> row) {
    logs_.AddExportDetail(table, std::move(row));
  }
  // The run's log tables.
  RunLogs& Logs() { return logs_; }
  // Prints text and a line feed.
  void PrintLine(std::string_view text) { console_.PrintLine(text); }
  // Writes text as a timestamped line on standard error, for what the
  // operator must know beyond the console lines.
  void Warn(std::string_view text);

  // Counts a row that went out (posted and answered 201, or copied), or one
  // that failed without a read_errors row (a failed post). ReportRow counts
  // the rows it reports.
  void CountRowDone() { ++summary_.rows_done; }
  void CountRowFailed() { ++summary_.rows_failed; }
  // The figures so far; the walk fills in the rest.
  RunSummary& Summary() { return summary_; }
  // The progress line, or null.
  cmdline::ProgressLine* Progress() { return progress_; }

 private:
  platform::Env* const env_;
  RunLogs logs_;
  cmdline::Console& console_;
  cmdline::ProgressLine* progress_;
  const RunMode mode_;
  RunSummary summary_;
};

class PipelinePolicy {
 public:
  virtual ~PipelinePolicy() = default;

  [[nodiscard]] virtual AgeRule RowAgeRule() const = 0;
  // What the summary calls the rows that went out: "sent" or "copied".
  [[nodiscard]] virtual std::string_view RowsDoneWord() const = 0;
  // The texts of a failed row check (outcome is not rowValid). These are
  // the walk's, shared by both pipelines; a policy that words one otherwise
  // overrides this for that outcome only.
  [[nodiscard]] virtual ProblemText RowCheckText(rowOutcome outcome) const;

  // The header has been read and renamed. Returns false to refuse the file,
  // after reporting why; it then counts as failed, and nothing more of it is
  // read.
  virtual bool BeginFile(FileRun& file) = 0;
  // The walk reads a file's records in batches: it checks each record of a
  // batch and pairs the record numbers of the valid ones, all new pairs saved
  // to the crosswalk file at once; then it gives the batch's valid records
  // here, and afterwards hands every record of the batch, in row order, to
  // RowFailed or RowValid, then calls EndBatch. A policy that works on rows
  // together prepares them here (the send policy makes their bodies and
  // starts posting them, several at once) and reports each outcome when the
  // walk reaches its row, so that every report comes in row order. rows are
  // the valid records' assembled fields in row order, record_id holding the
  // Kelvane ID and patient_age the age to use; they stay as they are until
  // the batch is over.
  virtual void BeginBatch(FileRun& file, std::span<const RowFields> rows) {
    (void)file;
    (void)rows;
  }
  // Every record of the batch has been handed on, or the file stopped.
  virtual void EndBatch(FileRun& file) { (void)file; }
  // The record last read failed; the walk has reported it and cleared
  // fileSuccess.
  virtual void RowFailed(FileRun& file) = 0;
  // The record last read passed its checks: fields are its assembled fields
  // in layout order, record_id holding the Kelvane ID and patient_age the age
  // to use. Clears fileSuccess when the row fails here. An error ends the
  // whole run: the walk hands on nothing more and returns it.
  [[nodiscard]] virtual base::Error RowValid(FileRun& file, RowFields fields) = 0;
  // The input is closed (the file's records are all handled, or reading
  // stopped). May clear fileSuccess; the walk archives the file when it
  // stays set. Not called for a file whose processing ended the run.
  virtual void EndFile(FileRun& file) = 0;
};

// What a run works with, given by its entry point; all must outlive the run.
struct RunContext {
  platform::Env* env;
  const workspace::Workspace& workspace;
  crosslookup::LookupMap& lookups;
  // The first character separates the fields of the files read.
  std::string_view delimiter;
  // Joins repeated columns.
  std::string_view multi_select_separator;
  // Renames header cells (TransformHeaderRow).
  const configparser::StringMap& column_maps;
  // Entries of archive and logs older than this many days are removed at
  // the run's end (DeleteOldFiles).
  int64_t days_to_keep_files;
  // Whether the rows of a file that a policy reports done are recorded
  // (defaultexport::AcceptedRows) and passed over by later runs until the
  // file is archived; each valid row then carries an idempotency key.
  bool skip_accepted_rows = false;
  // A check changes nothing (RunMode).
  RunMode mode = RunMode::kChange;
};

// Runs one pipeline over the workspace's outgoing, reporting through out. A
// run that goes to its end adds its figures to its logs as summary.csv
// (unless it has nothing else to log: its log directory then stays empty),
// prints them as one line after its last, and returns them.
//
// No Kelvane ID leaves the site in a post, or is written to a copy, before
// the crosswalk file holds its pair: a batch's new pairs are saved durably
// before BeginBatch. A pair saved for a row that is then never posted (the
// run stopped first) is harmless; the record number keeps its ID.
//
// A check (run.mode) walks the same way and hands its policy the same rows,
// with each record number the crosswalk lacks given a stand-in ID, drawn
// from no one and saved nowhere; its figures count as archived the files
// that a run would archive (archive can be listed), and as new IDs the
// distinct record numbers the crosswalk lacks. It prints no summary line and
// no count of failed files (its entry point words its own), and stops where
// a run would stop before its first file, logs being listed instead of a
// directory claimed in it.
//
// Returns at the first error the run cannot go on after: outgoing cannot be
// listed, the run's log directory cannot be claimed, the policy's RowValid
// fails, the crosswalk fails to pair a record number for any reason but its
// not being UTF-8 (source kCrosswalk; the records before it are handed on
// first), or DeleteOldFiles or WriteLogs fails. A run that stops early
// writes no logs.
RunResult RunPipeline(const RunContext& run, PipelinePolicy& policy, RunOutput& out);

// The header names that a file of this header lacks, of record_id and
// visit_date in that order, once column_maps has renamed it as a run renames
// every file's header (TransformHeaderRow): a run fails every row of such a
// file.
std::vector<std::string_view> MissingNeededNames(const configparser::StringMap& column_maps,
                                                 std::vector<std::string> header);

// What a run of exporter's pipelines works with: its context's collaborators
// and settings, and its separators.
RunContext RunContextOf(const csvExporter& exporter);

}  // namespace defaultexport::csv
