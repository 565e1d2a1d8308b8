// The crosswalk: record numbers (MRNs) paired with six-digit Kelvane IDs,
// the system's only lasting state.
//
// On disk it is two files in the lookup directory: the key file, 64
// hexadecimal digits and a line feed, and the crosswalk file, the JSON text
// of the pairs sealed with AES-GCM (empty IV, no additional data, 16-byte
// tag) and written as lower-case hexadecimal digits and a line feed. The key
// file is created once, atomically and exclusively, with bits 0400, from the
// operating system's random source; the crosswalk file is replaced durably
// and whole whenever pairs are added: after each new pair, or once for all
// the new pairs of a batch.
//
// Several processes may share one lookup directory. Each holds a copy of the
// crosswalk in memory; a third file, the lock file, serialises them. Adding a
// pair takes the lock exclusively, re-reads the crosswalk file when another
// process has replaced it since this one last read or wrote it, then draws,
// saves and releases, so no process ever writes over another's pairs. A
// look-up that finds nothing in memory checks the file the same way (under a
// shared lock) before it answers, so every process gives one record number
// one ID.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crosslookup/crosswalk_file.h"
#include "crosslookup/pair_table.h"
#include "platform/env.h"

namespace crosslookup {

// The text of the error that refuses a record number which is not valid
// UTF-8: the crosswalk file, JSON text, cannot hold it exactly.
inline constexpr char kMrnNotUtf8[] = "record number is not valid UTF-8";

// Which of the crosswalk's files a look found in the lookup directory.
enum class CrosswalkFiles {
  kBoth,     // the key file and the crosswalk file
  kKeyOnly,  // the key file: the first open writes the empty crosswalk
  kNone,     // neither: the first open creates both
};

class LookupMap {
 public:
  // Where the files live and how the operating system is reached.
  struct Location {
    platform::Env* env = nullptr;
    std::filesystem::path dir;
  };

  // The ID paired with mrn, or "" when there is none, after checking the
  // file for pairs that other processes made. A record number that is not
  // valid UTF-8 has no ID. A failure to re-read the file ends the process as
  // opening it would.
  std::string GetKelvaneId(std::string_view mrn);
  // The record number paired with id, or "" when there is none; checks the
  // file as GetKelvaneId does.
  std::string GetMrnId(std::string_view id);

  // Returns the ID of mrn, drawing a new one and saving the crosswalk first
  // when mrn has none. A record number that is not valid UTF-8 is refused:
  // the error is ErrorKind::kInvalidArgument (text kMrnNotUtf8) and nothing
  // changes. Every other failure ends the process: a failed save or re-read
  // through PanicErr, a crosswalk with every ID taken or a re-read text that
  // is not a crosswalk through FatalErr.
  base::Result<std::string> AddMrnGetKelvaneId(std::string_view mrn);

  // As AddMrnGetKelvaneId, but returns every error instead of ending the
  // process. Kinds: kInvalidArgument (not UTF-8), kExhausted (every ID
  // taken), kMalformed (the file re-read is not a crosswalk); anything else
  // is a failure of the files. When the error comes before the new file is in
  // place, the pairs are as they were; when only flushing the directory after
  // the rename failed, the new pair is kept, as the file holds it.
  base::Result<std::string> TryAddMrnGetKelvaneId(std::string_view mrn);

  // Pairs every record number of mrns as TryAddMrnGetKelvaneId pairs each,
  // but under one hold of the lock and with one durable save of all the new
  // pairs, made before it returns: no ID it gives is missing from the
  // crosswalk file. (*ids)[i] is the ID of mrns[i], "" for a record number
  // that is not valid UTF-8 (refused, as there); a record number named twice
  // gets one ID. A batch whose record numbers are all paired in memory takes
  // no lock and writes nothing. On an error *ids holds the IDs of the record
  // numbers before the one the error concerns, all of them in the file: a
  // full crosswalk stops the batch at the record number that finds no room
  // (the pairs before it are saved); a failed lock, re-read or save stops it
  // at the first record number not paired in memory, the pairs then as the
  // file holds them. Kinds as TryAddMrnGetKelvaneId's.
  base::Error TryAddMrnsGetKelvaneIds(std::span<const std::string_view> mrns,
                                      std::vector<std::string>* ids);

  // The variants of the look-ups that return a failure to re-read the file.
  base::Result<std::string> TryGetKelvaneId(std::string_view mrn);
  base::Result<std::string> TryGetMrnId(std::string_view id);

  // What pairing mrn would give, from memory alone (neither the file nor
  // the lock is touched): its ID, a new one, or a refusal.
  enum class Standing { kPaired, kNew, kRefused };
  Standing StandingOf(std::string_view mrn) const;

  // The number of IDs in use.
  size_t Size() const { return pairs_.TakenCount(); }
  // The number of pairs this process has added and saved.
  size_t AddedCount() const { return added_count_; }
  // Copies of the two maps as held, for tests and tools: Kelvane ID to record
  // number, and record number to Kelvane ID.
  std::map<std::string, std::string> KelvaneToMrn() const;
  std::map<std::string, std::string> MrnToKelvane() const;

 private:
  friend base::Result<LookupMap> OpenLookups(const Location& where);
  friend base::Result<LookupMap> PeekLookups(const Location& where, CrosswalkFiles* found);

  std::filesystem::path CrossFilePath() const;
  // Re-reads the crosswalk file when it is not the version this process last
  // read or wrote. The caller holds the lock.
  base::Error RefreshLocked();
  // Reads and opens the crosswalk file into pairs_, replacing them only when
  // the whole file is a crosswalk.
  base::Error Load();
  // Writes the crosswalk file from the pairs in memory. The caller holds the
  // lock exclusively. *replaced tells whether the file now holds them.
  base::Error Save(bool* replaced);
  // A number drawn uniformly from [0, bound) out of the OS's random source,
  // read ahead a block of words at a time.
  base::Result<uint32_t> UniformBelow(uint32_t bound);
  // A free ID's offset from kFirstId, drawn uniformly among those neither
  // taken nor marked in drawn (indexed by ID, drawn_count of them marked).
  base::Result<uint32_t> DrawFreeIndex(const std::vector<bool>& drawn, size_t drawn_count);
  // Looks up, and when nothing is found re-reads the file and looks again.
  template <typename Find>
  base::Result<std::string> FindRefreshing(Find find);

  Location where_;
  std::vector<uint8_t> key_;
  PairTable pairs_;
  // The crosswalk file as this process last read or wrote it.
  CrossFileVersion version_;
  // The buffer the crosswalk file is read into and sealed in, reused by
  // every save so that a large crosswalk is not laid out in fresh memory
  // each time.
  std::string scratch_;
  size_t added_count_ = 0;
  // Random words read ahead, and the next one to use.
  std::vector<uint32_t> random_words_;
  size_t random_next_ = 0;
};

// Loads the crosswalk under the exclusive lock, creating the key file and the
// crosswalk file when they are missing. A failed open never changes an
// existing crosswalk file. Errors of kind kMalformed mean the decrypted text
// is not a crosswalk; every other error is a failure of the key file, the
// cipher or the crosswalk file.
base::Result<LookupMap> OpenLookups(const LookupMap::Location& where);

// Opens the crosswalk for look-ups in memory only, changing nothing in the
// lookup directory: no file is created, written or removed, the lock file
// included (a shared lock is taken only when the lock file is there). *found
// tells which files were there; with no crosswalk file the map is empty.
// Fails where OpenLookups would fail on the same files: the directory cannot
// be listed (as OpenLookups cannot lock in it), the key file is unusable, or
// the crosswalk file does not open under the key (kCorruption also when the
// key file is missing beside a crosswalk file, which OpenLookups would replace
// by a new key that cannot open it), or its text is not a crosswalk
// (kMalformed). Pairing through the map is not meant: its pairs are a
// snapshot.
base::Result<LookupMap> PeekLookups(const LookupMap::Location& where, CrosswalkFiles* found);

// OpenLookups; ends the process on failure: FatalErr when the text is not a
// crosswalk, PanicErr otherwise.
LookupMap GetLookups(const LookupMap::Location& where);

// Ends the process for a failed crosswalk operation, as its kind asks
// (loghelper::EndOnError with ErrorSource::kCrosswalk): FatalErr for a text
// that is not a crosswalk, a full crosswalk or a refused record number,
// PanicErr for every failure of the key file, the cipher or the files.
// Returns when err is empty. The panic report names the caller.
void EndOnCrosswalkError(const base::Error& err, const char* file = __builtin_FILE(),
                         int line = __builtin_LINE(), const char* function = __builtin_FUNCTION());

}  // namespace crosslookup
