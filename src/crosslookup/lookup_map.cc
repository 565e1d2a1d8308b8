#include "crosslookup/lookup_map.h"

#include <cstring>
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

// A number drawn uniformly from [0, bound) out of the OS's random source.
base::Result<uint32_t> UniformBelow(platform::Env* env, uint32_t bound) {
  // Rejecting the top partial range keeps every value equally likely.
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
  std::optional<uint32_t> index = pairs_.Find(StoredForm(mrn));
  return index ? IdText(*index) : std::string();
}

std::string LookupMap::GetMrnId(std::string_view id) const {
  std::optional<uint32_t> index = IdIndex(id);
  if (!index || !pairs_.Taken(*index)) return std::string();
  return std::string(pairs_.MrnAt(*index));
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
  std::string stored = StoredForm(mrn);
  if (std::optional<uint32_t> index = pairs_.Find(stored)) return {IdText(*index), base::Error()};

  base::Result<uint32_t> drawn = DrawFreeIndex();
  if (!drawn.err.ok()) return {{}, drawn.err};
  pairs_.Add(drawn.value, stored);
  if (base::Error err = TrySave(); !err.ok()) {
    pairs_.RemoveLast(drawn.value);
    return {{}, err};
  }
  return {IdText(drawn.value), base::Error()};
}

std::string LookupMap::AddMrnGetKelvaneId(std::string_view mrn) {
  base::Result<std::string> added = TryAddMrnGetKelvaneId(mrn);
  if (added.err.kind() == base::ErrorKind::kInvalid) loghelper::FatalErr(added.err);
  loghelper::PanicErr(added.err);
  return added.value;
}

base::Result<uint32_t> LookupMap::DrawFreeIndex() {
  const size_t taken = pairs_.size();
  if (taken >= kIdCount) {
    return {0, base::Error("cannot create a Kelvane ID: all 899999 IDs from 100000 to 999998 "
                           "are taken",
                           base::ErrorKind::kInvalid)};
  }
  for (int i = 0; i < kMaxRandomDraws; ++i) {
    base::Result<uint32_t> n = UniformBelow(where_.env, kIdCount);
    if (!n.err.ok()) return n;
    if (!pairs_.Taken(n.value)) return n;
  }
  // The crosswalk is nearly full: pick the k-th free ID, which is as uniform
  // as the draws above and takes one pass over the IDs.
  base::Result<uint32_t> k = UniformBelow(where_.env, static_cast<uint32_t>(kIdCount - taken));
  if (!k.err.ok()) return k;
  uint32_t left = k.value;
  for (uint32_t index = 0; index < kIdCount; ++index) {
    if (pairs_.Taken(index)) continue;
    if (left == 0) return {index, base::Error()};
    --left;
  }
  return {0, base::Error("crosswalk: free IDs out of step with the count")};
}

base::Error LookupMap::TrySave() {
  scratch_.clear();
  MarshalCrosswalk(pairs_, &scratch_);
  return encryptIt(where_.env, where_.dir / kCrossFileName, &scratch_, key);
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
    if (base::Error err = map.TrySave(); !err.ok()) return {{}, err};
  }

  // An unreadable crosswalk file reads as empty text, which fails to open.
  base::Result<size_t> plain = decryptIt(env, crossFilePath, &map.scratch_, map.key);
  if (!plain.err.ok()) return {{}, plain.err};

  std::string_view text(map.scratch_.data(), plain.value);
  if (base::Error err = UnmarshalCrosswalk(text, map.scratch_.size(), &map.pairs_); !err.ok()) {
    *failure = OpenFailure::kFatal;
    return {{},
            base::Error("crosswalk " + crossFilePath.string() + ": " + err.message(),
                        base::ErrorKind::kInvalid)};
  }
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
