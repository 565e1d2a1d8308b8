// Fuzzes the reader of the crosswalk's decrypted JSON text: what opening a
// crosswalk file hands to it once the file has authenticated.
//
// Checks, aborting on any failure: a text is either refused with a message
// or read into a table whose JSON text, written and read again, gives the
// same table and the same text (the file that the next save writes reads
// back as the crosswalk in memory); the count of IDs in use is the count of
// distinct IDs that the two maps name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "crosslookup/crosswalk_file.h"
#include "crosslookup/pair_table.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "crosswalk_json_fuzzer: %s\n", what);
    std::abort();
  }
}

// The text in a buffer of its own size, so that reading past it is caught.
base::Error Read(std::string_view text, crosslookup::PairTable* pairs) {
  std::unique_ptr<char[]> buffer(new char[text.size()]);
  std::copy(text.begin(), text.end(), buffer.get());
  return crosslookup::UnmarshalCrosswalk(std::string_view(buffer.get(), text.size()), pairs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  crosslookup::PairTable pairs;
  base::Error err = Read(text, &pairs);
  if (!err.ok()) {
    Check(!err.message().empty(), "an error without a message");
    return 0;
  }
  std::set<uint32_t> named;
  pairs.ForEachById([&](uint32_t index, std::string_view) { named.insert(index); });
  pairs.ForEachByMrn([&](uint32_t index, std::string_view) { named.insert(index); });
  Check(named.size() == pairs.TakenCount(), "count of IDs in use is off");

  std::string written;
  crosslookup::MarshalCrosswalk(pairs, &written);
  crosslookup::PairTable reread;
  Check(Read(written, &reread).ok(), "a written crosswalk does not read back");
  std::string rewritten;
  crosslookup::MarshalCrosswalk(reread, &rewritten);
  Check(rewritten == written, "a written crosswalk reads back as another");
  Check(reread.TakenCount() == pairs.TakenCount(), "IDs in use differ after a round trip");
  return 0;
}
