// Fuzzes the streaming reader of objects of strings against simdjson's full
// parser: whenever simdjson accepts a text as JSON, the streaming reader must
// give exactly the entries that a walk of simdjson's tree gives (members
// matched without regard to case, in document order, null values as ""), or
// fail exactly when that walk meets a named member or entry of another
// shape. Texts that simdjson refuses are only read, for crashes: the
// streaming reader checks less of what it skips.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "textformat/json_object_stream.h"
#include "textformat/json_reader.h"

namespace {

constexpr std::string_view kKeys[] = {"k", "mm"};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_object_stream_fuzzer: %s\n", what);
    std::abort();
  }
}

std::string Entry(int key, std::string_view name, std::string_view value) {
  return std::to_string(key) + ":" + std::string(name) + "=" + std::string(value);
}

// The entries a walk of simdjson's tree gives; false when a named member or
// one of its entries is of another shape.
bool Expected(simdjson::dom::element root, std::vector<std::string>* out) {
  if (root.is_null()) return true;
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return false;
  for (auto [name, value] : object) {
    const int key = textformat::MatchMember(name, kKeys);
    if (key < 0 || value.is_null()) continue;
    simdjson::dom::object entries;
    if (value.get_object().get(entries) != simdjson::SUCCESS) return false;
    for (auto [entry_name, entry_value] : entries) {
      std::string_view text;
      if (entry_value.get_string().get(text) != simdjson::SUCCESS) {
        if (!entry_value.is_null()) return false;
        text = {};
      }
      out->push_back(Entry(key, entry_name, text));
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A buffer of the text's own size, so that reading past it is caught.
  std::unique_ptr<char[]> buffer(new char[size + 1]);
  std::copy(data, data + size, buffer.get());
  const std::string_view text(buffer.get(), size);
  std::vector<std::string> streamed;
  base::Error err = textformat::StreamJsonStringObjects(
      text, kKeys, [&](int key, std::string_view name, std::string_view value) {
        streamed.push_back(Entry(key, name, value));
        return base::Error();
      });
  Check(err.ok() || err.kind() == base::ErrorKind::kMalformed, "an error of another kind");

  if (text.starts_with("\xEF\xBB\xBF")) {
    Check(!err.ok(), "a byte-order mark accepted");
    return 0;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return 0;
  std::vector<std::string> expected;
  const bool shaped = Expected(root, &expected);
  Check(err.ok() == shaped, shaped ? "a well-formed text refused" : "a misshapen text accepted");
  if (shaped) Check(streamed == expected, "entries differ from simdjson's");
  return 0;
}
