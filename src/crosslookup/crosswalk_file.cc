/*
 * Turns a pair table into JSON text and back, and moves the sealed text between one shared buffer
 * and a file of hexadecimal digits. Saving takes MarshalCrosswalk, then encryptIt, which seals the
 * buffer in place and writes its digits. Loading takes decryptIt, then UnmarshalCrosswalk on the
 * start of the buffer, up to the length that decryptIt returned. The two version functions must
 * agree on one layout, two digits for each sealed byte plus a line feed, so that the version
 * computed from a buffer equals the one read from its file.
 */
#include "crosslookup/crosswalk_file.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "crosslookup/gcm_cipher.h"
#include "platform/durable_file.h"
#include "textformat/hex.h"
#include "textformat/json_object_stream.h"
#include "textformat/json_writer.h"

namespace crosslookup {
namespace {

// The values are the positions of the names in kMembers, so both orders must change together.
enum Member { kKelvaneToMrn, kMrnToKelvane };

base::Error NotACrosswalk(std::string what) {
  return base::Error(std::move(what), base::ErrorKind::kMalformed);
}

}  // namespace

void MarshalCrosswalk(const PairTable& pairs, std::string* out) {
  // Room for the text when no record number needs an escape, and for the
  // tag that sealing appends: each entry takes its record number, the six
  // digits, four quotes, a colon and a comma. Growing a large text, or
  // moving it to make room for the tag, costs more than writing it.
  out->reserve(out->size() + 40 + pairs.MrnBytes() + 12 * pairs.EntryCount() + kGcmTagSize);
  // The fixed pieces are 17, 18 and 2 characters long, 37 in all, within the 40 reserved above.
  out->append(R"({"kelvaneToMrn":{)");
  // Each entry's ID with the punctuation around it goes in as one piece:
  // ,"123456": before a record number, :"123456" after one.
  char before[10] = {',', '"', 0, 0, 0, 0, 0, 0, '"', ':'};
  size_t skip = 1;  // no comma before the first entry
  pairs.ForEachById([&](uint32_t index, std::string_view mrn) {
    // The six digits overwrite bytes 2 to 7 of the reused array. The first entry starts at its
    // quote and takes 9 bytes; a later one starts at the comma and takes 10.
    WriteIdDigits(index, before + 2);
    out->append(before + skip, sizeof before - skip);
    skip = 0;
    textformat::AppendJsonString(out, mrn);
  });
  out->append(R"(},"mrnToKelvane":{)");
  char after[9] = {':', '"', 0, 0, 0, 0, 0, 0, '"'};
  bool first = true;
  pairs.ForEachByMrn([&](uint32_t index, std::string_view mrn) {
    // The comma precedes a record number of varying length here, so it cannot be part of the fixed
    // piece as in the first map.
    if (!first) out->push_back(',');
    first = false;
    textformat::AppendJsonString(out, mrn);
    WriteIdDigits(index, after + 2);
    out->append(after, sizeof after);
  });
  out->append("}}");
}

base::Error UnmarshalCrosswalk(std::string_view text, PairTable* pairs) {
  static constexpr std::array<std::string_view, 2> kMembers = {"kelvaneToMrn", "mrnToKelvane"};
  // The table addresses record-number bytes with 32-bit offsets.
  if (text.size() > UINT32_MAX) return NotACrosswalk("its text is larger than 4 GiB");
  pairs->Reserve(text.size());
  base::Error err = textformat::StreamJsonStringObjects(
      text, kMembers,
      [&](int member, std::string_view name, std::string_view value) -> base::Error {
        // The first map lists "123456":"MRN-1" and the second "MRN-1":"123456", so the ID is the
        // name in one and the value in the other.
        std::string_view id = member == kKelvaneToMrn ? name : value;
        std::string_view mrn = member == kKelvaneToMrn ? value : name;
        std::optional<uint32_t> index = IdIndex(id);
        if (!index) return NotACrosswalk("\"" + std::string(id) + "\" is not a Kelvane ID");
        if (member == kKelvaneToMrn) {
          pairs->AppendById(*index, mrn);
        } else {
          pairs->AppendByMrn(*index, mrn);
        }
        return base::Error();
      });
  // On failure the table may hold the entries appended so far and FinishLoad has not run, so the
  // caller must not use it.
  if (!err.ok()) return err;
  pairs->FinishLoad();
  return base::Error();
}

namespace {

platform::ReplaceResult WriteSealedFile(platform::Env* env, const std::filesystem::path& path,
                                        std::string_view sealed) {
  return platform::ReplaceDurably(
      env, path, kCrossFileMode, [sealed](platform::WritableFile* file) {
        constexpr size_t kPiece = size_t{32} * 1024;
        std::string digits;
        // A full piece becomes 65536 digits; the extra character is for the line feed.
        digits.reserve(2 * kPiece + 1);
        for (size_t at = 0; at < sealed.size(); at += kPiece) {
          std::string_view piece = sealed.substr(at, kPiece);
          digits.clear();
          textformat::AppendHexLower(
              &digits, std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
          // With 40000 sealed bytes the pieces start at 0 and 32768, and only the second reaches
          // the end and takes the line feed.
          if (at + kPiece >= sealed.size()) digits.push_back('\n');
          if (base::Error err = file->Append(digits); !err.ok()) return err;
        }
        // The loop does not run for empty input. A buffer from encryptIt has at least the 16 tag
        // bytes.
        if (sealed.empty()) return file->Append("\n");
        return base::Error();
      });
}

base::Result<size_t> OpenSealed(std::string* buf, std::span<const uint8_t> key) {
  return OpenInPlace(key, reinterpret_cast<uint8_t*>(buf->data()), buf->size());
}

}  // namespace

platform::ReplaceResult encryptIt(platform::Env* env, const std::filesystem::path& path,
                                  std::string* buf, std::span<const uint8_t> key) {
  // A refused key returns before the file is touched. After sealing, *buf holds ciphertext and
  // tag, even when the write fails.
  if (base::Error err = SealInPlace(key, buf); !err.ok()) return {err, false};
  return WriteSealedFile(env, path, *buf);
}

base::Result<size_t> decryptIt(platform::Env* env, const std::filesystem::path& path,
                               std::string* buf, std::span<const uint8_t> key) {
  // Reading reports no error: an unreadable file leaves *buf empty, which OpenInPlace, given a
  // valid key, refuses as shorter than the tag.
  ReadSealedFile(env, path, buf);
  return OpenSealed(buf, key);
}

namespace {

// The tag's digits and the line feed.
constexpr size_t kVersionTail = 2 * kGcmTagSize + 1;

}  // namespace

base::Result<CrossFileVersion> ReadCrossFileVersion(platform::Env* env,
                                                    const std::filesystem::path& path) {
  base::Result<std::unique_ptr<platform::SequentialFile>> file = env->OpenSequential(path);
  if (!file.err.ok()) return {{}, file.err};
  CrossFileVersion version;
  base::Result<uint64_t> size = file.value->Size();
  if (!size.err.ok()) return {{}, size.err};
  version.size = size.value;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size.value, kVersionTail));
  // A 107-byte file skips 74 bytes and reads 33; a 10-byte file skips none and reads 10.
  if (base::Error err = file.value->Skip(size.value - want); !err.ok()) return {{}, err};
  version.tail.resize(want);
  size_t got = 0;
  while (got < want) {
    base::Result<size_t> n = file.value->Read(version.tail.data() + got, want - got);
    if (!n.err.ok()) return {{}, n.err};
    // The file ended before the size it reported; the tail is then cut to the bytes that were
    // read.
    if (n.value == 0) break;
    got += n.value;
  }
  version.tail.resize(got);
  return {std::move(version), base::Error()};
}

CrossFileVersion VersionOfSealed(std::string_view sealed) {
  CrossFileVersion version;
  version.size = 2 * static_cast<uint64_t>(sealed.size()) + 1;
  // A message shorter than the tag is taken whole, just as a short file is read whole: 5 bytes
  // give 10 digits and a line feed.
  std::string_view tag = sealed.substr(sealed.size() - std::min(sealed.size(), kGcmTagSize));
  textformat::AppendHexLower(&version.tail,
                             std::span(reinterpret_cast<const uint8_t*>(tag.data()), tag.size()));
  version.tail.push_back('\n');
  return version;
}

void ReadSealedFile(platform::Env* env, const std::filesystem::path& path, std::string* buf) {
  buf->clear();
  base::Result<std::unique_ptr<platform::SequentialFile>> file = env->OpenSequential(path);
  if (!file.err.ok()) return;
  base::Result<uint64_t> size = file.value->Size();
  // The size only serves to reserve room, at two digits a byte, so failing to get it does not stop
  // the read.
  if (size.err.ok()) {
    buf->reserve(size.value / 2);
    platform::AdviseHugePages(buf->data(), buf->capacity());
  }

  constexpr size_t kPiece = size_t{64} * 1024;
  // One character more than a read asks for, since a carried digit may sit in front.
  std::string piece(kPiece + 1, '\0');
  size_t carried = 0;  // an odd digit left over from the previous piece
  for (;;) {
    base::Result<size_t> got = file.value->Read(piece.data() + carried, kPiece);
    if (!got.err.ok()) {
      // Drops what was decoded before the error, so that a partly read file looks the same as an
      // unreadable one.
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
    // The odd character moves to the front to pair with the next read. If a 107-byte file arrives
    // in one read, 53 bytes are decoded and the line feed is carried; the next read returns 0 and
    // the line feed is dropped.
    carried = have % 2;
    if (carried) piece[0] = piece[have - 1];
  }
}

}  // namespace crosslookup
