#include "crosslookup/crosswalk_file.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "crosslookup/gcm_cipher.h"
#include "textformat/hex.h"
#include "textformat/json_reader.h"
#include "textformat/json_writer.h"

namespace crosslookup {
namespace {

enum Member { kKelvaneToMrn, kMrnToKelvane };

void AppendId(std::string* out, uint32_t index) {
  out->push_back('"');
  out->append(IdText(index));
  out->push_back('"');
}

base::Error NotACrosswalk(std::string what) {
  return base::Error(std::move(what), base::ErrorKind::kInvalid);
}

}  // namespace

void MarshalCrosswalk(const PairTable& pairs, std::string* out) {
  out->append(R"({"kelvaneToMrn":{)");
  bool first = true;
  pairs.ForEachById([&](uint32_t index, std::string_view mrn) {
    if (!first) out->push_back(',');
    first = false;
    AppendId(out, index);
    out->push_back(':');
    textformat::AppendJsonString(out, mrn);
  });
  out->append(R"(},"mrnToKelvane":{)");
  first = true;
  pairs.ForEachByMrn([&](uint32_t index, std::string_view mrn) {
    if (!first) out->push_back(',');
    first = false;
    textformat::AppendJsonString(out, mrn);
    out->push_back(':');
    AppendId(out, index);
  });
  out->append("}}");
}

base::Error UnmarshalCrosswalk(std::string_view text, size_t capacity, PairTable* pairs) {
  static constexpr std::array<std::string_view, 2> kMembers = {"kelvaneToMrn", "mrnToKelvane"};
  pairs->Reserve(text.size());
  base::Error err = textformat::StreamJsonStringObjects(
      text, capacity, kMembers,
      [&](int member, std::string_view name, std::string_view value) -> base::Error {
        std::string_view id = member == kKelvaneToMrn ? name : value;
        std::string_view mrn = member == kKelvaneToMrn ? value : name;
        std::optional<uint32_t> index = IdIndex(id);
        if (!index) return NotACrosswalk("\"" + std::string(id) + "\" is not a Kelvane ID");
        if (member == kKelvaneToMrn && !pairs->AppendById(*index, mrn)) {
          return NotACrosswalk("Kelvane ID " + std::string(id) + " is listed twice");
        }
        if (member == kMrnToKelvane) pairs->AppendByMrn(*index, mrn);
        return base::Error();
      });
  if (!err.ok()) return err;
  if (!pairs->FinishLoad()) return NotACrosswalk("its two maps are not inverses of each other");
  return base::Error();
}

namespace {

base::Error WriteSealedFile(platform::Env* env, const std::filesystem::path& path,
                            std::string_view sealed) {
  return env->ReplaceDurably(path, kCrossFileMode, [sealed](platform::WritableFile* file) {
    constexpr size_t kPiece = 32 * 1024;
    std::string digits;
    digits.reserve(2 * kPiece + 1);
    for (size_t at = 0; at < sealed.size(); at += kPiece) {
      std::string_view piece = sealed.substr(at, kPiece);
      digits.clear();
      textformat::AppendHexLower(
          &digits, std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
      if (at + kPiece >= sealed.size()) digits.push_back('\n');
      if (base::Error err = file->Append(digits); !err.ok()) return err;
    }
    if (sealed.empty()) return file->Append("\n");
    return base::Error();
  });
}

base::Result<size_t> OpenSealed(std::string* buf, std::span<const uint8_t> key) {
  base::Result<size_t> opened =
      OpenInPlace(key, reinterpret_cast<uint8_t*>(buf->data()), buf->size());
  if (!opened.err.ok()) return opened;
  buf->resize(opened.value + textformat::kJsonPadding);
  std::fill_n(buf->begin() + static_cast<std::ptrdiff_t>(opened.value), textformat::kJsonPadding,
              '\0');
  return opened;
}

}  // namespace

base::Error encryptIt(platform::Env* env, const std::filesystem::path& path, std::string* buf,
                      std::span<const uint8_t> key) {
  if (base::Error err = SealInPlace(key, buf); !err.ok()) return err;
  return WriteSealedFile(env, path, *buf);
}

base::Result<size_t> decryptIt(platform::Env* env, const std::filesystem::path& path,
                               std::string* buf, std::span<const uint8_t> key) {
  ReadSealedFile(env, path, buf);
  return OpenSealed(buf, key);
}

void ReadSealedFile(platform::Env* env, const std::filesystem::path& path, std::string* buf) {
  buf->clear();
  base::Result<std::unique_ptr<platform::SequentialFile>> file = env->OpenSequential(path);
  if (!file.err.ok()) return;
  base::Result<uint64_t> size = file.value->Size();
  if (size.err.ok()) buf->reserve(size.value / 2 + textformat::kJsonPadding);

  constexpr size_t kPiece = 64 * 1024;
  std::string piece(kPiece + 1, '\0');
  size_t carried = 0;  // an odd digit left over from the previous piece
  for (;;) {
    base::Result<size_t> got = file.value->Read(piece.data() + carried, kPiece);
    if (!got.err.ok()) {
      buf->clear();
      return;
    }
    const size_t have = carried + got.value;
    const size_t pairs = have / 2;
    const size_t start = buf->size();
    buf->resize(start + pairs);
    const size_t decoded = textformat::DecodeHexLenient(
        std::string_view(piece.data(), 2 * pairs), reinterpret_cast<uint8_t*>(buf->data() + start));
    buf->resize(start + decoded);
    // Decoding ends at the first pair that is not two digits, or at the end.
    if (decoded < pairs || got.value == 0) return;
    carried = have % 2;
    if (carried) piece[0] = piece[have - 1];
  }
}

}  // namespace crosslookup
