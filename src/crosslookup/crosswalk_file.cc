#include "crosslookup/crosswalk_file.h"

#include <algorithm>
#include <array>
#include <charconv>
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
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, kFirstId + index);
  out->push_back('"');
  out->append(digits, end);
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

base::Error encryptIt(std::string* buf, std::span<const uint8_t> key) {
  if (base::Error err = SealInPlace(key, buf); !err.ok()) return err;
  textformat::ExpandHexInPlace(buf);
  buf->push_back('\n');
  return base::Error();
}

base::Result<size_t> decryptIt(std::string* buf, std::span<const uint8_t> key) {
  auto* bytes = reinterpret_cast<uint8_t*>(buf->data());
  const size_t sealed = textformat::DecodeHexLenient(*buf, bytes);
  base::Result<size_t> opened = OpenInPlace(key, bytes, sealed);
  if (!opened.err.ok()) return opened;
  // The reader needs padding after the text; the hex digits left behind the
  // decoded bytes normally provide it.
  if (buf->size() < opened.value + textformat::kJsonPadding) {
    buf->resize(opened.value + textformat::kJsonPadding);
  }
  std::fill_n(buf->begin() + static_cast<std::ptrdiff_t>(opened.value), textformat::kJsonPadding,
              '\0');
  return opened;
}

}  // namespace crosslookup
