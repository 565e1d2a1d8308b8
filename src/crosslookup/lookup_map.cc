#include "crosslookup/lookup_map.h"

#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "crosslookup/crosswalk_file.h"
#include "loghelper/loghelper.h"
#include "textformat/hex.h"
#include "textformat/unicode.h"

namespace crosslookup {
namespace {

// How many random draws AddMrnGetKelvaneId makes before it picks among the
// free IDs directly. With fewer than half the IDs taken, 64 misses in a row
// happen with probability below 2^-64.
constexpr int kMaxRandomDraws = 64;

// The record number as the crosswalk file can hold it: JSON text carries no
// byte that is not valid UTF-8, so each such byte is stored as U+FFFD. Pairs
// are made under this form so that memory and file always agree.
std::string StoredForm(std::string_view mrn) {
  if (textformat::IsValidUtf8(mrn)) return std::string(mrn);
  std::string out;
  out.reserve(mrn.size() + 8);
  size_t i = 0;
  while (i < mrn.size()) {
    size_t w;
    char32_t r = textformat::DecodeRune(mrn.substr(i), &w);
    if (r == textformat::kReplacementChar && w == 1) {
      textformat::AppendRune(&out, r);
    } else {
      out.append(mrn.substr(i, w));
    }
    i += w;
  }
  return out;
}

// The ID's offset from kFirstId when id is a six-digit ID in the range.
int IdIndex(std::string_view id) {
  if (id.size() != 6) return -1;
  int n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec != std::errc() || end != id.data() + id.size()) return -1;
  if (n < kFirstId || n >= kFirstId + kIdCount) return -1;
  return n - kFirstId;
}

// A number drawn uniformly from [0, bound) out of the OS's random source.
base::Result<uint32_t> UniformBelow(platform::Env* env, uint32_t bound) {
  // Rejection of the top partial range keeps every value equally likely.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    uint32_t x;
    base::Error err = env->RandomBytes(&x, sizeof x);
    if (!err.ok()) return {0, err};
    if (x < limit) return {x % bound, base::Error()};
  }
}

}  // namespace

std::string LookupMap::GetKelvaneId(std::string_view mrn) const {
  auto it = MrnToKelvane.find(StoredForm(mrn));
  return it == MrnToKelvane.end() ? std::string() : it->second;
}

std::string LookupMap::GetMrnId(std::string_view id) const {
  auto it = KelvaneToMrn.find(std::string(id));
  return it == KelvaneToMrn.end() ? std::string() : it->second;
}

base::Result<std::string> LookupMap::TryAddMrnGetKelvaneId(std::string_view mrn) {
  std::string stored = StoredForm(mrn);
  auto found = MrnToKelvane.find(stored);
  if (found != MrnToKelvane.end() && !found->second.empty()) return {found->second, base::Error()};

  base::Result<int> drawn = DrawFreeIndex();
  if (!drawn.err.ok()) return {{}, drawn.err};
  std::string id = std::to_string(kFirstId + drawn.value);

  // A record number that held an empty ID keeps its entry to restore.
  std::optional<std::string> previous;
  if (found != MrnToKelvane.end()) previous = found->second;
  KelvaneToMrn[id] = stored;
  MrnToKelvane[stored] = id;
  MarkTaken(drawn.value, true);

  base::Error err = TrySave();
  if (!err.ok()) {
    KelvaneToMrn.erase(id);
    if (previous) {
      MrnToKelvane[stored] = *previous;
    } else {
      MrnToKelvane.erase(stored);
    }
    MarkTaken(drawn.value, false);
    return {{}, err};
  }
  return {std::move(id), base::Error()};
}

std::string LookupMap::AddMrnGetKelvaneId(std::string_view mrn) {
  base::Result<std::string> added = TryAddMrnGetKelvaneId(mrn);
  if (added.err.kind() == base::ErrorKind::kInvalid) loghelper::FatalErr(added.err);
  loghelper::PanicErr(added.err);
  return added.value;
}

base::Result<int> LookupMap::DrawFreeIndex() {
  if (taken_count_ >= kIdCount) {
    return {0, base::Error("cannot create a Kelvane ID: all 899999 IDs from 100000 to 999998 "
                           "are taken",
                           base::ErrorKind::kInvalid)};
  }
  for (int i = 0; i < kMaxRandomDraws; ++i) {
    base::Result<uint32_t> n = UniformBelow(where_.env, kIdCount);
    if (!n.err.ok()) return {0, n.err};
    if (!taken_[n.value]) return {static_cast<int>(n.value), base::Error()};
  }
  // The crosswalk is nearly full: pick the k-th free ID, which is as uniform
  // as the draws above and takes one pass over the bitmap.
  base::Result<uint32_t> k = UniformBelow(where_.env, static_cast<uint32_t>(kIdCount - taken_count_));
  if (!k.err.ok()) return {0, k.err};
  uint32_t left = k.value;
  for (int i = 0; i < kIdCount; ++i) {
    if (taken_[i]) continue;
    if (left == 0) return {i, base::Error()};
    --left;
  }
  return {0, base::Error("crosswalk bitmap out of step with its count")};
}

void LookupMap::MarkTaken(int index, bool taken) {
  if (taken_[index] == taken) return;
  taken_[index] = taken;
  taken_count_ += taken ? 1 : -1;
}

void LookupMap::RebuildTaken() {
  taken_.assign(kIdCount, false);
  taken_count_ = 0;
  for (const auto& [id, mrn] : KelvaneToMrn) {
    int index = IdIndex(id);
    if (index >= 0) MarkTaken(index, true);
  }
}

base::Error LookupMap::TrySave() {
  base::Result<std::string> text = encryptIt(MarshalCrosswalk(KelvaneToMrn, MrnToKelvane), key);
  if (!text.err.ok()) return text.err;
  return where_.env->ReplaceDurably(where_.dir / kCrossFileName, text.value, kCrossFileMode);
}

void LookupMap::Save() { loghelper::PanicErr(TrySave()); }

base::Result<LookupMap> OpenLookups(const LookupMap::Location& where, OpenFailure* failure) {
  *failure = OpenFailure::kPanic;
  platform::Env* env = where.env;
  const std::filesystem::path keyFilePath = where.dir / kKeyFileName;
  const std::filesystem::path crossFilePath = where.dir / kCrossFileName;

  // Any failure of the look-up other than "does not exist" counts as an
  // existing file, so a key is never replaced by mistake.
  if (env->Exists(keyFilePath).kind() == base::ErrorKind::kNotFound) {
    uint8_t fresh[kKeySize];
    base::Error err = env->RandomBytes(fresh, sizeof fresh);
    if (err.ok()) {
      std::string text;
      textformat::AppendHexLower(&text, fresh);
      text.push_back('\n');
      err = env->CreateExclusive(keyFilePath, text, kKeyFileMode);
    }
    std::memset(fresh, 0, sizeof fresh);
    if (!err.ok()) return {{}, err};
  }

  LookupMap map;
  map.where_ = where;
  // An unreadable key file leaves the key empty, which the cipher refuses.
  base::Result<std::string> keyText = env->ReadFile(keyFilePath);
  map.key = textformat::DecodeHexLenient(keyText.value);

  if (env->Exists(crossFilePath).kind() == base::ErrorKind::kNotFound) {
    map.taken_.assign(kIdCount, false);
    base::Error err = map.TrySave();
    if (!err.ok()) return {{}, err};
  }

  // An unreadable crosswalk file reads as empty text, which fails to open.
  base::Result<std::string> crossText = env->ReadFile(crossFilePath);
  base::Result<PlainText> plain = decryptIt(std::move(crossText.value), map.key);
  if (!plain.err.ok()) return {{}, plain.err};

  base::Error err = UnmarshalCrosswalk(plain.value.text(), plain.value.buffer.size(),
                                       &map.KelvaneToMrn, &map.MrnToKelvane);
  if (!err.ok()) {
    *failure = OpenFailure::kFatal;
    return {{}, base::Error("crosswalk " + crossFilePath.string() + ": " + err.message(),
                            base::ErrorKind::kInvalid)};
  }
  map.RebuildTaken();
  *failure = OpenFailure::kNone;
  return {std::move(map), base::Error()};
}

LookupMap GetLookups() {
  OpenFailure failure;
  base::Result<LookupMap> opened = OpenLookups(LookupMap::Location{}, &failure);
  if (failure == OpenFailure::kFatal) loghelper::FatalErr(opened.err);
  loghelper::PanicErr(opened.err);
  return std::move(opened.value);
}

}  // namespace crosslookup
