// The working directory that harvester and courier share, and the only place
// where the two programs meet: harvester writes its extracts into outgoing,
// courier reads them from there; both keep their run logs under logs and
// open the crosswalk in lookup. Every name of that contract is here, and
// every name the programs make in it: archived files, copies, extracts, files
// still being written, and (run_timestamp.h) the run timestamp and a run's
// claim of its second.
//
// A Workspace names the directory by its root. The programs use the empty
// root, the process's working directory, so paths and the messages that
// name them stay relative ("outgoing/a.csv"); a test points the root at a
// temporary directory instead of changing the process's directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace workspace {

// The directories.
inline constexpr char FilesDirname[] = "outgoing";  // extracts waiting to be sent
inline constexpr char FilesCopiedDirname[] = "outgoing_copied_kelvane_ids";
inline constexpr char ArchiveDirname[] = "archive";  // files fully sent
inline constexpr char LogsDirname[] = "logs";        // one directory per run
inline constexpr char kLookupDirname[] = "lookup";   // the crosswalk
// Inside lookup: what the service accepted of files still in outgoing, one
// record per input file (courier's skipAcceptedRows).
inline constexpr char kAcceptedRowsDirname[] = "accepted_rows";
inline constexpr char kAcceptedRowsSuffix[] = ".accepted";

// The log tables, written as logs/<timestamp>/<name>.csv.
inline constexpr char ReadErrorName[] = "read_errors";
inline constexpr char TransmitErrorName[] = "transmit_errors";
inline constexpr char SuccessName[] = "successes";
// One row of a pipeline run's figures.
inline constexpr char kSummaryName[] = "summary";

// The base name of harvester's extracts: outgoing/auto_file.<timestamp>.csv.
inline constexpr char FileName[] = "auto_file";
// The name a file has while it is written; courier passes such files over.
inline constexpr char kPartialSuffix[] = ".partial";

// harvester's incremental extraction, in lookup: the value its next run
// starts from, and the lock under which a run saves it.
inline constexpr char kIncrementalStateName[] = "incremental.txt";
inline constexpr char kIncrementalLockName[] = "incremental.lock";

// The name in archive of the input file name archived by the run with that
// timestamp: "<timestamp>.<name>".
inline std::string ArchiveName(std::string_view timestamp, std::string_view name) {
  std::string archived(timestamp);
  archived += '.';
  archived += name;
  return archived;
}

// The name of the copy of the input file name made by the run with that
// timestamp: "<name>.<timestamp>.csv".
inline std::string CopyName(std::string_view name, std::string_view timestamp) {
  std::string copy(name);
  copy += '.';
  copy += timestamp;
  copy += ".csv";
  return copy;
}

// The name path has while it is being written: path with kPartialSuffix.
inline std::filesystem::path Partial(std::filesystem::path path) {
  path += kPartialSuffix;
  return path;
}

struct Workspace {
  // Empty for the process's working directory.
  std::filesystem::path root;

  std::filesystem::path Outgoing() const { return root / FilesDirname; }
  std::filesystem::path CopiedOutgoing() const { return root / FilesCopiedDirname; }
  std::filesystem::path Archive() const { return root / ArchiveDirname; }
  std::filesystem::path Logs() const { return root / LogsDirname; }
  std::filesystem::path Lookup() const { return root / kLookupDirname; }
  std::filesystem::path AcceptedRows() const { return Lookup() / kAcceptedRowsDirname; }
  // lookup/accepted_rows/<key>.accepted: the accepted rows of the input file
  // whose name gives key (a digest, so that any name fits).
  std::filesystem::path AcceptedRowsOf(std::string_view key) const {
    return AcceptedRows() / (std::string(key) + kAcceptedRowsSuffix);
  }
  // lookup/incremental.txt and lookup/incremental.lock.
  std::filesystem::path IncrementalState() const { return Lookup() / kIncrementalStateName; }
  std::filesystem::path IncrementalLock() const { return Lookup() / kIncrementalLockName; }
  // logs/<timestamp>: the log directory of the run with that timestamp.
  std::filesystem::path RunLogs(std::string_view timestamp) const {
    return Logs() / std::string(timestamp);
  }
  // outgoing/auto_file.<timestamp>.csv: the extract of the harvester run
  // with that timestamp.
  std::filesystem::path Extract(std::string_view timestamp) const {
    return Outgoing() / (std::string(FileName) + "." + std::string(timestamp) + ".csv");
  }
  // outgoing/<name>: an input file, by its name as listed.
  std::filesystem::path Input(std::string_view name) const {
    return Outgoing() / platform::PathFromUtf8(name);
  }
  // archive/<timestamp>.<name> (ArchiveName).
  std::filesystem::path Archived(std::string_view timestamp, std::string_view name) const {
    return Archive() / platform::PathFromUtf8(ArchiveName(timestamp, name));
  }
  // outgoing_copied_kelvane_ids/<name>.<timestamp>.csv (CopyName).
  std::filesystem::path Copy(std::string_view name, std::string_view timestamp) const {
    return CopiedOutgoing() / platform::PathFromUtf8(CopyName(name, timestamp));
  }
};

}  // namespace workspace
