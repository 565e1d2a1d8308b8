// The crosswalk: record numbers (MRNs) paired with six-digit Kelvane IDs,
// the system's only lasting state.
//
// On disk it is two files in the lookup directory: the key file, 64
// hexadecimal digits and a line feed, and the crosswalk file, the JSON text
// of the pairs sealed with AES-GCM (empty IV, no additional data, 16-byte
// tag) and written as lower-case hexadecimal digits and a line feed. The key
// file is created once, exclusively, with bits 0400, from the operating
// system's random source; the crosswalk file is replaced durably and whole
// after every new pair.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crosslookup/pair_table.h"
#include "platform/env.h"

namespace crosslookup {

// What went wrong in OpenLookups, and so how the caller must react.
enum class OpenFailure {
  kNone,
  kPanic,  // key file, cipher or crosswalk-file failure
  kFatal,  // the decrypted text is not a crosswalk
};

class LookupMap {
 public:
  // The ID paired with mrn, or "" when there is none. Changes nothing.
  std::string GetKelvaneId(std::string_view mrn) const;
  // The record number paired with id, or "" when there is none.
  std::string GetMrnId(std::string_view id) const;

  // Returns the ID of mrn, drawing a new one and saving the crosswalk first
  // when mrn has none. A failed save ends the process through PanicErr; a
  // crosswalk with every ID taken ends it through FatalErr.
  std::string AddMrnGetKelvaneId(std::string_view mrn);

  // As AddMrnGetKelvaneId, but returns the error instead of ending the
  // process (ErrorKind::kInvalid when every ID is taken). On error the pairs
  // are as they were before the call.
  base::Result<std::string> TryAddMrnGetKelvaneId(std::string_view mrn);

  // Writes the whole crosswalk file from the pairs in memory; PanicErr on
  // failure.
  void Save();
  base::Error TrySave();

  size_t size() const { return pairs_.size(); }
  // Copies of the two directions, for tests and tools: Kelvane ID to record
  // number, and record number to Kelvane ID.
  std::map<std::string, std::string> KelvaneToMrn() const;
  std::map<std::string, std::string> MrnToKelvane() const;

  // Where the files live and how the operating system is reached.
  struct Location {
    platform::Env* env = platform::Env::Default();
    std::filesystem::path dir = "lookup";
  };

 private:
  friend base::Result<LookupMap> OpenLookups(const Location& where, OpenFailure* failure);

  // A free ID's offset from kFirstId, drawn uniformly among the free ones.
  base::Result<uint32_t> DrawFreeIndex();

  Location where_;
  std::vector<uint8_t> key;
  PairTable pairs_;
  // The buffer the crosswalk file was read into, reused by every save so
  // that a large crosswalk is not laid out in fresh memory each time.
  std::string scratch_;
};

// Loads the crosswalk, creating the key file and the crosswalk file when they
// are missing. A failed open never changes an existing crosswalk file.
base::Result<LookupMap> OpenLookups(const LookupMap::Location& where, OpenFailure* failure);

// OpenLookups in the working directory; ends the process through PanicErr or
// FatalErr on failure.
LookupMap GetLookups();

}  // namespace crosslookup
