#include "textformat/json_reader.h"

#include <simdjson.h>

#include <memory>
#include <utility>

#include "textformat/unicode.h"

namespace textformat {

static_assert(kJsonPadding == simdjson::SIMDJSON_PADDING);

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

JsonType JsonValue::type() const { return TypeOf(rep_->element); }

base::Result<std::string> JsonValue::GetString() const {
  const simdjson::dom::element& e = rep_->element;
  if (e.is_null()) return {};
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return {{}, WrongType("a string", type())};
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
      return {0, WrongType("an integer", type())};
  }
}

base::Error JsonValue::GetStringMap(std::map<std::string, std::string>* out) const {
  const simdjson::dom::element& e = rep_->element;
  if (e.is_null()) return {};
  simdjson::dom::object object;
  if (e.get_object().get(object) != simdjson::SUCCESS) return WrongType("an object", type());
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

namespace {

// A text with the padding the parsers read past its end: the caller's own
// buffer when it has room, else a padded copy.
struct PaddedText {
  std::unique_ptr<simdjson::padded_string> copy;
  simdjson::padded_string_view view;
};

base::Error Pad(std::string_view text, size_t capacity, PaddedText* out) {
  if (text.starts_with(kByteOrderMark)) {
    return Invalid("invalid JSON: the text begins with a byte-order mark");
  }
  if (capacity >= text.size() + kJsonPadding) {
    out->view = simdjson::padded_string_view(text.data(), text.size(), capacity);
    return {};
  }
  out->copy = std::make_unique<simdjson::padded_string>(text);
  if (out->copy->data() == nullptr) return base::Error("reading JSON: out of memory");
  out->view = simdjson::padded_string_view(*out->copy);
  return {};
}

}  // namespace

base::Error ReadJsonObject(std::string_view text, const JsonMemberFunc& on_member,
                           size_t capacity) {
  PaddedText padded;
  if (base::Error err = Pad(text, capacity, &padded); !err.ok()) return err;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const simdjson::error_code code =
      parser.parse(padded.view.data(), padded.view.length(), false).get(root);
  if (code != simdjson::SUCCESS) {
    return Invalid(std::string("invalid JSON: ") + simdjson::error_message(code));
  }
  return ReadMembers(root, on_member);
}

namespace {

base::Error OnDemandError(simdjson::error_code code) {
  return Invalid(std::string("invalid JSON: ") + simdjson::error_message(code));
}

// The contents of the JSON string whose first byte after the opening quote
// is at p, when it holds no escape: then the document's own bytes serve and
// nothing is copied. Sets *escaped instead when it holds one. A raw control
// character is refused, as JSON requires.
base::Error PlainString(const char* p, std::string_view* out, bool* escaped) {
  const char* q = p;
  for (;; ++q) {
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"') break;
    if (c == '\\') {
      *escaped = true;
      return {};
    }
    if (c < 0x20) return Invalid("invalid JSON: control character in a string");
  }
  *escaped = false;
  *out = std::string_view(p, static_cast<size_t>(q - p));
  return {};
}

base::Error EntryName(simdjson::ondemand::field& field, std::string_view* name) {
  bool escaped = false;
  if (base::Error err = PlainString(field.key().raw(), name, &escaped); !err.ok()) return err;
  if (!escaped) return {};
  if (auto code = field.unescaped_key().get(*name)) return OnDemandError(code);
  return {};
}

base::Error EntryValue(simdjson::ondemand::value& value, std::string_view name,
                       std::string_view* text) {
  const std::string_view token = value.raw_json_token();
  if (!token.empty() && token[0] == '"') {
    bool escaped = false;
    if (base::Error err = PlainString(token.data() + 1, text, &escaped); !err.ok()) return err;
    if (!escaped) return {};
    if (auto code = value.get_string().get(*text)) return OnDemandError(code);
    return {};
  }
  bool is_null = false;
  if (value.is_null().get(is_null) != simdjson::SUCCESS || !is_null) {
    return Invalid("entry \"" + std::string(name) + "\": expected a string");
  }
  *text = {};
  return {};
}

base::Error StreamEntries(simdjson::ondemand::object& object, int key,
                          const JsonEntryFunc& on_entry) {
  for (auto field_result : object) {
    simdjson::ondemand::field field;
    if (auto code = std::move(field_result).get(field)) return OnDemandError(code);
    std::string_view name;
    if (base::Error err = EntryName(field, &name); !err.ok()) return err;
    std::string_view text;
    if (base::Error err = EntryValue(field.value(), name, &text); !err.ok()) return err;
    if (base::Error err = on_entry(key, name, text); !err.ok()) return err;
  }
  return {};
}

}  // namespace

base::Error StreamJsonStringObjects(std::string_view text, size_t capacity,
                                    std::span<const std::string_view> keys,
                                    const JsonEntryFunc& on_entry) {
  PaddedText padded;
  if (base::Error err = Pad(text, capacity, &padded); !err.ok()) return err;
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (auto code = parser.iterate(padded.view).get(doc)) return OnDemandError(code);
  bool root_is_null = false;
  if (doc.is_null().get(root_is_null) == simdjson::SUCCESS && root_is_null) return {};
  simdjson::ondemand::object root;
  if (doc.get_object().get(root) != simdjson::SUCCESS) {
    return Invalid("expected a JSON object");
  }
  for (auto field : root) {
    std::string_view name;
    if (auto code = field.unescaped_key().get(name)) return OnDemandError(code);
    const int key = MatchMember(name, keys);
    if (key < 0) continue;
    simdjson::ondemand::value value;
    if (auto code = field.value().get(value)) return OnDemandError(code);
    bool is_null = false;
    if (value.is_null().get(is_null) == simdjson::SUCCESS && is_null) continue;
    simdjson::ondemand::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) {
      return Invalid("member " + std::string(name) + ": expected an object of strings");
    }
    if (base::Error err = StreamEntries(object, key, on_entry); !err.ok()) {
      return Invalid("member " + std::string(name) + ": " + err.message());
    }
  }
  // Reading stops at the end of the object; anything after it is an error.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) {
    return Invalid("invalid JSON: content after the object");
  }
  return {};
}

int MatchMember(std::string_view name, std::span<const std::string_view> keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (EqualFold(name, keys[i])) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace textformat
