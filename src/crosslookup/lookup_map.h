// The crosswalk: record numbers (MRNs) paired with six-digit Kelvane IDs,
// the system's only lasting state.
//
// On disk it is two files in the lookup directory: the key file, 64
// hexadecimal digits and a line feed, and the crosswalk file, the JSON text
// of the maps sealed with AES-GCM (empty IV, no additional data, 16-byte tag)
// and written as lower-case hexadecimal digits and a line feed. The key file
// is created once, exclusively, with bits 0400; the crosswalk file is
// replaced durably and whole after every new pair.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/env.h"

namespace crosslookup {

inline constexpr int kFirstId = 100000;
inline constexpr int kIdCount = 899999;  // IDs 100000..999998

// What went wrong in OpenLookups, and so how the caller must react.
enum class OpenFailure {
  kNone,
  kPanic,  // key file, cipher or crosswalk-file failure
  kFatal,  // the decrypted text is not a crosswalk
};

class LookupMap {
 public:
  // Kelvane ID to record number, and record number to Kelvane ID; always
  // inverses of each other.
  std::map<std::string, std::string> KelvaneToMrn;
  std::map<std::string, std::string> MrnToKelvane;

  // The ID paired with mrn, or "" when there is none. Changes nothing.
  std::string GetKelvaneId(std::string_view mrn) const;
  // The record number paired with id, or "" when there is none.
  std::string GetMrnId(std::string_view id) const;

  // Returns the ID of mrn, drawing a new one and saving the crosswalk first
  // when mrn has none. A failed save ends the process through PanicErr; a
  // crosswalk with every ID taken ends it through FatalErr.
  std::string AddMrnGetKelvaneId(std::string_view mrn);

  // As AddMrnGetKelvaneId, but returns the error instead of ending the
  // process. On error the maps are as they were before the call.
  base::Result<std::string> TryAddMrnGetKelvaneId(std::string_view mrn);

  // Writes the whole crosswalk file from the maps; PanicErr on failure.
  void Save();
  base::Error TrySave();

  // Where the files live and how the operating system is reached.
  struct Location {
    platform::Env* env = platform::Env::Default();
    std::filesystem::path dir = "lookup";
  };

 private:
  friend base::Result<LookupMap> OpenLookups(const Location& where, OpenFailure* failure);

  // A free ID's offset from kFirstId, drawn uniformly among the free ones.
  base::Result<int> DrawFreeIndex();
  void MarkTaken(int index, bool taken);
  void RebuildTaken();

  Location where_;
  std::vector<uint8_t> key;
  // One bit per ID in the range, set when KelvaneToMrn holds it.
  std::vector<bool> taken_;
  int64_t taken_count_ = 0;
};

// Loads the crosswalk, creating the key file and the crosswalk file when they
// are missing. A failed open never changes an existing crosswalk file.
base::Result<LookupMap> OpenLookups(const LookupMap::Location& where, OpenFailure* failure);

// OpenLookups in the working directory; ends the process through PanicErr or
// FatalErr on failure.
LookupMap GetLookups();

}  // namespace crosslookup
