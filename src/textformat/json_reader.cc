#include "textformat/json_reader.h"

#include <simdjson.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "textformat/unicode.h"

namespace textformat {

struct JsonValue::Rep {
  simdjson::dom::element element;
};

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

base::Error Invalid(std::string message) {
  return base::Error(std::move(message), base::ErrorKind::kMalformed);
}

JsonType TypeOf(const simdjson::dom::element& e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY:
      return JsonType::kArray;
    case simdjson::dom::element_type::OBJECT:
      return JsonType::kObject;
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      return JsonType::kNumber;
    case simdjson::dom::element_type::STRING:
      return JsonType::kString;
    case simdjson::dom::element_type::BOOL:
      return JsonType::kBool;
    case simdjson::dom::element_type::NULL_VALUE:
      break;
  }
  return JsonType::kNull;
}

std::string_view TypeName(JsonType t) {
  switch (t) {
    case JsonType::kNull:
      return "null";
    case JsonType::kBool:
      return "a boolean";
    case JsonType::kNumber:
      return "a number";
    case JsonType::kString:
      return "a string";
    case JsonType::kArray:
      return "an array";
    case JsonType::kObject:
      return "an object";
  }
  return "a value";
}

base::Error WrongType(std::string_view expected, JsonType found) {
  std::string message = "expected ";
  message += expected;
  message += ", not ";
  message += TypeName(found);
  return Invalid(std::move(message));
}

// simdjson refuses a number it cannot hold (an integer beyond the 64-bit
// range, a number beyond a double's) just as it refuses a malformed one. Such
// a number is JSON all the same, and the member that holds it is what the
// reader must be able to name, so each one goes into a copy of the text as a
// stand-in that simdjson holds and that every getter answers as it would the
// number: an integer literal as 2^63, which GetInt64 refuses as out of range;
// any other as 1e308, which it refuses as no integer. No getter gives a value
// that a stand-in replaced.
constexpr std::string_view kIntegerStandIn = "9223372036854775808";
constexpr std::string_view kNumberStandIn = "1e308";

// Whether token is a JSON number, -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?;
// *integer tells whether it has neither fraction nor exponent.
bool IsJsonNumber(std::string_view token, bool* integer) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < token.size() && base::IsAsciiDigit(token[i])) ++i;
    return i > from;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  *integer = i == token.size();
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// text with a stand-in for every number in it that simdjson cannot hold, or
// nothing when it has none. Strings are passed over whole; what is not JSON
// is left for the parser to refuse.
std::optional<std::string> StandInForNumbersOutOfRange(std::string_view text) {
  simdjson::dom::parser parser;
  std::string out;
  size_t copied = 0;
  bool stood_in = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !base::IsAsciiDigit(c)) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() &&
           (base::IsAsciiDigit(text[end]) || text[end] == '-' || text[end] == '+' ||
            text[end] == '.' || text[end] == 'e' || text[end] == 'E')) {
      ++end;
    }
    const std::string_view token = text.substr(i, end - i);
    bool integer = false;
    if (IsJsonNumber(token, &integer) &&
        parser.parse(token.data(), token.size(), true).error() == simdjson::NUMBER_ERROR) {
      out.append(text.substr(copied, i - copied));
      out.append(integer ? kIntegerStandIn : kNumberStandIn);
      copied = end;
      stood_in = true;
    }
    i = end;
  }
  if (!stood_in) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

base::Error ReadObjectMembers(const simdjson::dom::element& root, const JsonMemberFunc& on_member) {
  if (root.is_null()) return {};
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) {
    return WrongType("a JSON object", TypeOf(root));
  }
  for (const auto& [name, element] : object) {
    JsonValue::Rep rep{element};
    JsonValue value(&rep);
    if (base::Error err = on_member(name, value); !err.ok()) return err;
  }
  return {};
}

}  // namespace

JsonType JsonValue::Type() const { return TypeOf(rep_->element); }

base::Result<std::string> JsonValue::GetString() const {
  const simdjson::dom::element& e = rep_->element;
  if (e.is_null()) return {};
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return {{}, WrongType("a string", Type())};
  return {std::string(s), {}};
}

base::Result<int64_t> JsonValue::GetInt64() const {
  const simdjson::dom::element& e = rep_->element;
  switch (e.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      return {};
    case simdjson::dom::element_type::INT64:
      return {e.get_int64().value_unsafe(), {}};
    case simdjson::dom::element_type::UINT64:
      return {0, Invalid("integer out of the signed 64-bit range")};
    case simdjson::dom::element_type::DOUBLE:
      return {0, Invalid("expected an integer, not a number with a fraction or exponent")};
    default:
      return {0, WrongType("an integer", Type())};
  }
}

base::Result<bool> JsonValue::GetBool() const {
  const simdjson::dom::element& e = rep_->element;
  if (e.is_null()) return {false, {}};
  bool b = false;
  if (e.get_bool().get(b) != simdjson::SUCCESS) return {false, WrongType("true or false", Type())};
  return {b, {}};
}

base::Error JsonValue::ReadMembers(const JsonMemberFunc& on_member) const {
  return ReadObjectMembers(rep_->element, on_member);
}

base::Error JsonValue::GetStringMap(std::map<std::string, std::string>* out) const {
  const simdjson::dom::element& e = rep_->element;
  if (e.is_null()) return {};
  simdjson::dom::object object;
  if (e.get_object().get(object) != simdjson::SUCCESS) return WrongType("an object", Type());
  for (const auto& [name, element] : object) {
    std::string_view value;
    if (element.get_string().get(value) != simdjson::SUCCESS && !element.is_null()) {
      base::Error err = WrongType("a string", TypeOf(element));
      return Invalid("entry \"" + std::string(name) + "\": " + err.message());
    }
    const size_t before = out->size();
    auto it = out->emplace_hint(out->end(), name, value);
    if (out->size() == before) it->second.assign(value);
  }
  return {};
}

base::Error ReadJsonObject(std::string_view text, const JsonMemberFunc& on_member) {
  if (text.starts_with(kByteOrderMark)) {
    return Invalid("invalid JSON: the text begins with a byte-order mark");
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // The parser reads past the end of its text; it copies into a padded
  // buffer of its own.
  simdjson::error_code code = parser.parse(text.data(), text.size(), true).get(root);
  if (code == simdjson::NUMBER_ERROR) {
    if (std::optional<std::string> stood_in = StandInForNumbersOutOfRange(text)) {
      code = parser.parse(stood_in->data(), stood_in->size(), true).get(root);
    }
  }
  if (code == simdjson::MEMALLOC)
    return base::Error("reading JSON: out of memory", base::ErrorKind::kIO);
  if (code != simdjson::SUCCESS) {
    return Invalid(std::string("invalid JSON: ") + simdjson::error_message(code));
  }
  return ReadObjectMembers(root, on_member);
}

int MatchMember(std::string_view name, std::span<const std::string_view> keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (EqualFold(name, keys[i])) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace textformat
