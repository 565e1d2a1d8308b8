// What the service has accepted of an input file that is still in outgoing,
// kept on disk so that a later run posts only the rest (the configuration's
// skipAcceptedRows). A record is known by its fields and by how many equal
// records came before it in its file, not by its line: an operator who mends
// a failed row in place gets that row posted, and the other rows still pass
// as accepted.
//
// The record of a file is a text file of its own in lookup/accepted_rows,
// named after a digest of the input file's name. Accepted rows are appended
// in small groups (Write hands them to the operating system, so that a
// killed process loses none it wrote) and flushed to disk by Commit; a
// process stopped in the middle of a group leaves at most a partial last
// line, which is read as nothing. The record goes when its file is archived
// (Remove).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "platform/env.h"
#include "textformat/csv_reader.h"
#include "workspace/workspace.h"

namespace defaultexport {

// A record's identity within its file.
struct RowKey {
  std::array<uint8_t, 16> digest{};  // of the record's fields
  uint32_t occurrence = 0;           // equal records before it in the file
  friend bool operator==(const RowKey&, const RowKey&) = default;
};

struct RowKeyHash {
  size_t operator()(const RowKey& key) const;
};

// Gives the records of one file their keys, in the file's order.
class RowKeys {
 public:
  RowKey Next(std::span<const std::string_view> fields);
  RowKey Next(const textformat::CsvRecord& record);

 private:
  RowKey Counted(const std::array<uint8_t, 16>& digest);

  struct DigestHash {
    size_t operator()(const std::array<uint8_t, 16>& digest) const;
  };
  std::unordered_map<std::array<uint8_t, 16>, uint32_t, DigestHash> seen_;
};

class AcceptedRows {
 public:
  // Reads the record of the input file input_name (as listed in outgoing),
  // or starts an empty one; nothing is written before the first Commit. The
  // error is that of reading the record, or of a line in it that is not one
  // this program writes.
  static base::Result<std::unique_ptr<AcceptedRows>> Open(platform::Env* env,
                                                          const workspace::Workspace& workspace,
                                                          std::string_view input_name);

  bool Has(const RowKey& key) const { return keys_.contains(key); }
  size_t Size() const { return keys_.size(); }

  // Adds key to the group that the next Write or Commit writes.
  void Add(const RowKey& key);
  // Keys added since the last Write.
  size_t Unwritten() const { return unwritten_; }
  // Appends the group to the record, handed to the operating system; with
  // no key added since the last Write, nothing (a record is made with its
  // first key).
  base::Error Write();
  // Write, then what was written since the last Commit flushed to disk.
  base::Error Commit();
  // Removes the record, once its file has been archived; a record that is
  // not there is no error.
  base::Error Remove();

  // The Idempotency-Key of key's post: the same for the same record of the
  // same input file in every run, 32 hexadecimal digits.
  std::string IdempotencyKey(const RowKey& key) const;

 private:
  AcceptedRows(platform::Env* env, const workspace::Workspace& workspace,
               std::string_view input_name);

  // Makes lookup/accepted_rows when it is not there.
  base::Error CreateFolder();

  platform::Env* const env_;
  const workspace::Workspace workspace_;
  const std::string input_name_;
  const std::filesystem::path path_;
  std::unordered_set<RowKey, RowKeyHash> keys_;
  std::string group_;  // lines not yet written
  size_t unwritten_ = 0;
  bool created_ = false;    // whether the record's file is on disk
  bool synced_dir_ = true;  // whether its folder's entry for it is too
  bool unsynced_ = false;   // whether lines were written since the last sync
  std::unique_ptr<platform::WritableFile> file_;
};

// Removes the records of files no longer in outgoing (input_names, as
// listed there): a file taken out by hand leaves its record behind, which
// would pass over the equal rows of a later file of the same name. Records
// of files that are there, and anything that is not a record, stay.
base::Error RemoveRecordsOfGoneFiles(platform::Env* env, const workspace::Workspace& workspace,
                                     std::span<const std::string> input_names);

}  // namespace defaultexport
