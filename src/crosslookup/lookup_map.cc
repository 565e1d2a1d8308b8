#include "crosslookup/lookup_map.h"

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "crosslookup/crosswalk_file.h"
#include "crosslookup/gcm_cipher.h"
#include "loghelper/loghelper.h"
#include "textformat/hex.h"
#include "textformat/unicode.h"

namespace crosslookup {
namespace {

// How many random draws AddMrnGetKelvaneId makes before it picks among the
// free IDs directly. With fewer than half the IDs taken, 64 misses in a row
// happen with probability below 2^-64.
constexpr int kMaxRandomDraws = 64;

// How many random words one read of the OS's random source fetches: a first
// run draws an ID for every new record number, and one system call per draw
// would cost more than the rest of the pairing.
constexpr size_t kRandomWordsPerRead = 512;

// The record numbers of a batch's new pairs, for finding one named again
// later in the batch: open addressing with linear probing over positions in
// the batch's list of new pairs, at most half full.
class NewPairIndex {
 public:
  explicit NewPairIndex(size_t most) {
    size_t slots = 64;
    while (slots < 2 * (most + 1)) slots *= 2;
    slots_.assign(slots, 0);
  }

  // The slot of mrn: its position in added plus one, or 0 where it goes when
  // it is not there.
  uint32_t* Slot(std::string_view mrn, const std::vector<NewPair>& added) {
    const size_t mask = slots_.size() - 1;
    size_t at = std::hash<std::string_view>()(mrn) & mask;
    while (slots_[at] != 0 && added[slots_[at] - 1].mrn != mrn) at = (at + 1) & mask;
    return &slots_[at];
  }

 private:
  std::vector<uint32_t> slots_;
};

base::Result<std::unique_ptr<platform::FileLock>> Lock(const LookupMap::Location& where,
                                                       platform::LockMode mode) {
  return where.env->LockFile(where.dir / kLockFileName, mode);
}

// Removes the temporary files of the key file and the crosswalk file that a
// process stopped mid-write left behind. The caller holds the lock
// exclusively, so no other process is writing one. Failures are left for the
// next save.
void RemoveStaleTemporaries(const LookupMap::Location& where) {
  base::Result<std::vector<platform::DirEntry>> entries = where.env->ListDir(where.dir);
  for (const platform::DirEntry& entry : entries.value) {
    if (platform::IsTemporaryOf(entry.name, kCrossFileName) ||
        platform::IsTemporaryOf(entry.name, kKeyFileName)) {
      (void)where.env->RemoveFile(where.dir / entry.name);
    }
  }
}

// Creates the key file from the OS's random source unless it exists. A
// look-up that fails for any reason but "does not exist" counts as an
// existing file, so a key is never replaced by mistake.
base::Error CreateKeyFileIfMissing(platform::Env* env, const std::filesystem::path& path) {
  if (env->Exists(path).kind() != base::ErrorKind::kNotFound) return base::Error();
  uint8_t fresh[kKeySize];
  base::Error err = env->RandomBytes(fresh, sizeof fresh);
  if (err.ok()) {
    std::string text;
    textformat::AppendHexLower(&text, fresh);
    text.push_back('\n');
    // Another process may have created it meanwhile; its key then stands.
    err = platform::CreateExclusive(env, path, text, kKeyFileMode).err;
    std::memset(text.data(), 0, text.size());
  }
  std::memset(fresh, 0, sizeof fresh);
  return err;
}

// Reads and decodes the key file into *key. An unreadable key file leaves the
// key empty, which the cipher refuses.
base::Error ReadKey(platform::Env* env, const std::filesystem::path& path,
                    std::vector<uint8_t>* key) {
  base::Result<std::string> key_text = env->ReadFile(path);
  *key = textformat::DecodeHexLenient(key_text.value);
  if (!IsValidKeySize(key->size())) {
    return base::Error(path.string() + ": " + InvalidKeySize(key->size()).message(),
                       base::ErrorKind::kCorruption);
  }
  return base::Error();
}

// Whether the crosswalk can hold mrn: JSON text cannot hold a record number
// that is not UTF-8 exactly, and storing an altered form would give several
// patients one ID.
bool CanHold(std::string_view mrn) { return textformat::IsValidUtf8(mrn); }

}  // namespace

std::filesystem::path LookupMap::CrossFilePath() const { return where_.dir / kCrossFileName; }

base::Result<uint32_t> LookupMap::UniformBelow(uint32_t bound) {
  // Rejecting the top partial range keeps every value equally likely.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    if (random_next_ == random_words_.size()) {
      random_words_.resize(kRandomWordsPerRead);
      base::Error err =
          where_.env->RandomBytes(random_words_.data(), random_words_.size() * sizeof(uint32_t));
      if (!err.ok()) {
        random_words_.clear();
        random_next_ = 0;
        return {0, err};
      }
      random_next_ = 0;
    }
    const uint32_t x = random_words_[random_next_++];
    if (x < limit) return {x % bound, base::Error()};
  }
}

template <typename Find>
base::Result<std::string> LookupMap::FindRefreshing(Find find) {
  if (std::optional<std::string> found = find()) return {std::move(*found), base::Error()};
  base::Result<std::unique_ptr<platform::FileLock>> lock =
      Lock(where_, platform::LockMode::kShared);
  if (!lock.err.ok()) return {{}, lock.err};
  if (base::Error err = RefreshLocked(); !err.ok()) return {{}, err};
  return {find().value_or(std::string()), base::Error()};
}

base::Result<std::string> LookupMap::TryGetKelvaneId(std::string_view mrn) {
  if (!CanHold(mrn)) return {{}, base::Error()};
  return FindRefreshing([&]() -> std::optional<std::string> {
    std::optional<uint32_t> index = pairs_.Find(mrn);
    if (!index) return std::nullopt;
    return IdText(*index);
  });
}

LookupMap::Standing LookupMap::StandingOf(std::string_view mrn) const {
  if (!CanHold(mrn)) return Standing::kRefused;
  return pairs_.Find(mrn) ? Standing::kPaired : Standing::kNew;
}

base::Result<std::string> LookupMap::TryGetMrnId(std::string_view id) {
  std::optional<uint32_t> index = IdIndex(id);
  if (!index) return {{}, base::Error()};
  return FindRefreshing([&]() -> std::optional<std::string> {
    std::optional<std::string_view> mrn = pairs_.MrnAt(*index);
    if (!mrn) return std::nullopt;
    return std::string(*mrn);
  });
}

std::string LookupMap::GetKelvaneId(std::string_view mrn) {
  base::Result<std::string> found = TryGetKelvaneId(mrn);
  EndOnCrosswalkError(found.err);
  return std::move(found.value);
}

std::string LookupMap::GetMrnId(std::string_view id) {
  base::Result<std::string> found = TryGetMrnId(id);
  EndOnCrosswalkError(found.err);
  return std::move(found.value);
}

std::map<std::string, std::string> LookupMap::KelvaneToMrn() const {
  std::map<std::string, std::string> out;
  pairs_.ForEachById([&](uint32_t index, std::string_view mrn) {
    out.emplace_hint(out.end(), IdText(index), mrn);
  });
  return out;
}

std::map<std::string, std::string> LookupMap::MrnToKelvane() const {
  std::map<std::string, std::string> out;
  pairs_.ForEachByMrn([&](uint32_t index, std::string_view mrn) {
    out.emplace_hint(out.end(), mrn, IdText(index));
  });
  return out;
}

base::Result<std::string> LookupMap::TryAddMrnGetKelvaneId(std::string_view mrn) {
  if (!CanHold(mrn)) {
    return {{}, base::Error(kMrnNotUtf8, base::ErrorKind::kInvalidArgument)};
  }
  std::vector<std::string> ids;
  base::Error err = TryAddMrnsGetKelvaneIds(std::span<const std::string_view>(&mrn, 1), &ids);
  if (!err.ok()) return {{}, std::move(err)};
  return {std::move(ids.front()), base::Error()};
}

base::Error LookupMap::TryAddMrnsGetKelvaneIds(std::span<const std::string_view> mrns,
                                               std::vector<std::string>* ids) {
  ids->clear();
  ids->reserve(mrns.size());
  // First from memory alone: a batch whose record numbers are all known
  // takes no lock.
  for (std::string_view mrn : mrns) {
    if (!CanHold(mrn)) {
      ids->emplace_back();
      continue;
    }
    std::optional<uint32_t> index = pairs_.Find(mrn);
    if (!index) break;
    ids->push_back(IdText(*index));
  }
  if (ids->size() == mrns.size()) return base::Error();
  const size_t first_unknown = ids->size();

  base::Result<std::unique_ptr<platform::FileLock>> lock =
      Lock(where_, platform::LockMode::kExclusive);
  if (!lock.err.ok()) return lock.err;
  if (base::Error err = RefreshLocked(); !err.ok()) return err;

  // Record numbers new to the crosswalk, each with the ID drawn for it; one
  // named again later in the batch gets the same ID.
  std::vector<NewPair> added;
  added.reserve(mrns.size() - first_unknown);
  NewPairIndex new_pairs(mrns.size() - first_unknown);
  std::vector<bool> drawn(kIdCount, false);
  size_t added_bytes = 0;
  base::Error stop;
  for (size_t i = first_unknown; i < mrns.size(); ++i) {
    const std::string_view mrn = mrns[i];
    if (!CanHold(mrn)) {
      ids->emplace_back();
      continue;
    }
    if (std::optional<uint32_t> index = pairs_.Find(mrn)) {
      ids->push_back(IdText(*index));
      continue;
    }
    uint32_t* slot = new_pairs.Slot(mrn, added);
    if (*slot != 0) {
      ids->push_back(IdText(added[*slot - 1].index));
      continue;
    }
    if (!pairs_.HasRoomFor(added_bytes + mrn.size())) {
      stop = base::Error("cannot store the record number: the crosswalk holds 4 GiB of them",
                         base::ErrorKind::kExhausted);
      break;
    }
    base::Result<uint32_t> index = DrawFreeIndex(drawn, added.size());
    if (!index.err.ok()) {
      stop = std::move(index.err);
      break;
    }
    drawn[index.value] = true;
    added.push_back({index.value, mrn});
    *slot = static_cast<uint32_t>(added.size());
    added_bytes += mrn.size();
    ids->push_back(IdText(index.value));
  }
  if (added.empty()) return stop;

  pairs_.AddAll(added);
  bool replaced = false;
  base::Error err = Save(&replaced);
  if (replaced) {
    added_count_ += added.size();
  } else {
    pairs_.RemoveAll(added);
  }
  if (!err.ok()) {
    ids->resize(first_unknown);
    return err;
  }
  return stop;
}

base::Result<std::string> LookupMap::AddMrnGetKelvaneId(std::string_view mrn) {
  base::Result<std::string> added = TryAddMrnGetKelvaneId(mrn);
  if (added.err.kind() != base::ErrorKind::kInvalidArgument) EndOnCrosswalkError(added.err);
  return added;
}

base::Result<uint32_t> LookupMap::DrawFreeIndex(const std::vector<bool>& drawn,
                                                size_t drawn_count) {
  const auto taken_index = [&](uint32_t index) { return pairs_.Taken(index) || drawn[index]; };
  const size_t taken = pairs_.TakenCount() + drawn_count;
  if (taken >= kIdCount) {
    return {0, base::Error("cannot create a Kelvane ID: all 899999 IDs from 100000 to 999998 "
                           "are taken",
                           base::ErrorKind::kExhausted)};
  }
  for (int i = 0; i < kMaxRandomDraws; ++i) {
    base::Result<uint32_t> n = UniformBelow(kIdCount);
    if (!n.err.ok()) return n;
    if (!taken_index(n.value)) return n;
  }
  // The crosswalk is nearly full: pick the k-th free ID, which is as uniform
  // as the draws above and takes one pass over the IDs.
  base::Result<uint32_t> k = UniformBelow(static_cast<uint32_t>(kIdCount - taken));
  if (!k.err.ok()) return k;
  uint32_t left = k.value;
  for (uint32_t index = 0; index < kIdCount; ++index) {
    if (taken_index(index)) continue;
    if (left == 0) return {index, base::Error()};
    --left;
  }
  return {0, base::Error("crosswalk: free IDs out of step with the count",
                         base::ErrorKind::kCorruption)};
}

base::Error LookupMap::Save(bool* replaced) {
  RemoveStaleTemporaries(where_);
  scratch_.clear();
  MarshalCrosswalk(pairs_, &scratch_);
  platform::ReplaceResult written = encryptIt(where_.env, CrossFilePath(), &scratch_, key_);
  *replaced = written.replaced;
  if (written.replaced) version_ = VersionOfSealed(scratch_);
  return written.err;
}

base::Error LookupMap::RefreshLocked() {
  base::Result<CrossFileVersion> now = ReadCrossFileVersion(where_.env, CrossFilePath());
  if (now.err.ok() && now.value == version_) return base::Error();
  return Load();
}

base::Error LookupMap::Load() {
  const std::filesystem::path path = CrossFilePath();
  // Read before the text, under the same lock, so it names what is loaded.
  base::Result<CrossFileVersion> version = ReadCrossFileVersion(where_.env, path);
  // An unreadable crosswalk file reads as empty text, which fails to open.
  base::Result<size_t> plain = decryptIt(where_.env, path, &scratch_, key_);
  if (!plain.err.ok()) return plain.err;

  PairTable loaded;
  std::string_view text(scratch_.data(), plain.value);
  if (base::Error err = UnmarshalCrosswalk(text, &loaded); !err.ok()) {
    return base::Error("crosswalk " + path.string() + ": " + err.message(), err.kind());
  }
  if (!version.err.ok()) return version.err;
  pairs_ = std::move(loaded);
  version_ = std::move(version.value);
  return base::Error();
}

base::Result<LookupMap> OpenLookups(const LookupMap::Location& where) {
  platform::Env* env = where.env;
  base::Result<std::unique_ptr<platform::FileLock>> lock =
      Lock(where, platform::LockMode::kExclusive);
  if (!lock.err.ok()) return {{}, lock.err};
  RemoveStaleTemporaries(where);

  const std::filesystem::path key_file_path = where.dir / kKeyFileName;
  if (base::Error err = CreateKeyFileIfMissing(env, key_file_path); !err.ok()) return {{}, err};

  LookupMap map;
  map.where_ = where;
  if (base::Error err = ReadKey(env, key_file_path, &map.key_); !err.ok()) return {{}, err};

  if (env->Exists(map.CrossFilePath()).kind() == base::ErrorKind::kNotFound) {
    bool replaced = false;
    if (base::Error err = map.Save(&replaced); !err.ok()) return {{}, err};
  }
  if (base::Error err = map.Load(); !err.ok()) return {{}, err};
  return {std::move(map), base::Error()};
}

base::Result<LookupMap> PeekLookups(const LookupMap::Location& where, CrosswalkFiles* found) {
  platform::Env* env = where.env;
  base::Result<std::vector<platform::DirEntry>> entries = env->ListDir(where.dir);
  if (!entries.err.ok()) return {{}, entries.err};
  bool has_key = false, has_cross = false, has_lock = false;
  for (const platform::DirEntry& entry : entries.value) {
    has_key = has_key || entry.name == kKeyFileName;
    has_cross = has_cross || entry.name == kCrossFileName;
    has_lock = has_lock || entry.name == kLockFileName;
  }
  // Without a lock file no process holds the crosswalk open; locking would
  // create one.
  std::unique_ptr<platform::FileLock> lock;
  if (has_lock) {
    base::Result<std::unique_ptr<platform::FileLock>> locked =
        Lock(where, platform::LockMode::kShared);
    if (!locked.err.ok()) return {{}, locked.err};
    lock = std::move(locked.value);
  }

  LookupMap map;
  map.where_ = where;
  const std::filesystem::path key_file_path = where.dir / kKeyFileName;
  if (!has_key) {
    *found = CrosswalkFiles::kNone;
    if (!has_cross) return {std::move(map), base::Error()};
    return {{},
            base::Error(key_file_path.string() + " is missing: a new key cannot open " +
                            map.CrossFilePath().string(),
                        base::ErrorKind::kCorruption)};
  }
  if (base::Error err = ReadKey(env, key_file_path, &map.key_); !err.ok()) return {{}, err};
  *found = CrosswalkFiles::kKeyOnly;
  if (!has_cross) return {std::move(map), base::Error()};
  if (base::Error err = map.Load(); !err.ok()) return {{}, err};
  *found = CrosswalkFiles::kBoth;
  return {std::move(map), base::Error()};
}

LookupMap GetLookups(const LookupMap::Location& where) {
  base::Result<LookupMap> opened = OpenLookups(where);
  EndOnCrosswalkError(opened.err);
  return std::move(opened.value);
}

void EndOnCrosswalkError(const base::Error& err, const char* file, int line, const char* function) {
  loghelper::EndOnError({err, loghelper::ErrorSource::kCrosswalk}, file, line, function);
}

}  // namespace crosslookup
