#include "textformat/json_reader.h"

#include <simdjson.h>

#include <memory>
#include <utility>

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

base::Error ReadMembers(const simdjson::dom::element& root, const JsonMemberFunc& on_member) {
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
  const simdjson::error_code code = parser.parse(text.data(), text.size(), true).get(root);
  if (code == simdjson::MEMALLOC)
    return base::Error("reading JSON: out of memory", base::ErrorKind::kIO);
  if (code != simdjson::SUCCESS) {
    return Invalid(std::string("invalid JSON: ") + simdjson::error_message(code));
  }
  return ReadMembers(root, on_member);
}

int MatchMember(std::string_view name, std::span<const std::string_view> keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (EqualFold(name, keys[i])) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace textformat
