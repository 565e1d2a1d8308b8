#include "crosslookup/crosswalk_file.h"

#include <array>
#include <utility>

#include "crosslookup/gcm_cipher.h"
#include "textformat/hex.h"
#include "textformat/json_reader.h"
#include "textformat/json_writer.h"

namespace crosslookup {

std::string MarshalCrosswalk(const std::map<std::string, std::string>& kelvaneToMrn,
                             const std::map<std::string, std::string>& mrnToKelvane) {
  std::string out;
  out.append(R"({"kelvaneToMrn":)");
  textformat::AppendJsonStringMap(&out, kelvaneToMrn);
  out.append(R"(,"mrnToKelvane":)");
  textformat::AppendJsonStringMap(&out, mrnToKelvane);
  out.push_back('}');
  return out;
}

base::Error UnmarshalCrosswalk(std::string_view text, size_t capacity,
                               std::map<std::string, std::string>* kelvaneToMrn,
                               std::map<std::string, std::string>* mrnToKelvane) {
  static constexpr std::array<std::string_view, 2> kMembers = {"kelvaneToMrn", "mrnToKelvane"};
  std::array<std::map<std::string, std::string>*, 2> targets = {kelvaneToMrn, mrnToKelvane};
  return textformat::ReadJsonObject(
      text,
      [&](std::string_view name, textformat::JsonValue& value) -> base::Error {
        int i = textformat::MatchMember(name, kMembers);
        if (i < 0) return base::Error();
        if (value.type() == textformat::JsonType::kNull) {
          targets[i]->clear();
          return base::Error();
        }
        std::map<std::string, std::string> entries;
        base::Error err = value.GetStringMap(&entries);
        if (!err.ok()) return err;
        *targets[i] = std::move(entries);
        return base::Error();
      },
      capacity);
}

base::Result<std::string> encryptIt(std::string message, std::span<const uint8_t> key) {
  base::Error err = SealInPlace(key, &message);
  if (!err.ok()) return {{}, err};
  std::string text;
  text.reserve(message.size() * 2 + 1);
  textformat::AppendHexLower(
      &text, std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  text.push_back('\n');
  return {std::move(text), base::Error()};
}

base::Result<PlainText> decryptIt(std::string fileContent, std::span<const uint8_t> key) {
  PlainText plain;
  // Sized once with the reader's padding, so that the 72 MB text of a full
  // crosswalk is never held twice at its plain size.
  plain.buffer.resize(fileContent.size() / 2 + textformat::kJsonPadding);
  auto* bytes = reinterpret_cast<uint8_t*>(plain.buffer.data());
  size_t sealed = textformat::DecodeHexLenient(fileContent, bytes);
  std::string().swap(fileContent);
  base::Result<size_t> opened = OpenInPlace(key, bytes, sealed);
  if (!opened.err.ok()) return {{}, opened.err};
  plain.size = opened.value;
  std::fill(plain.buffer.begin() + static_cast<std::ptrdiff_t>(plain.size), plain.buffer.end(),
            '\0');
  return {std::move(plain), base::Error()};
}

}  // namespace crosslookup
