// Reading JSON text whose top level is an object, one member at a time.
//
// The whole text is validated before any member is handed out: text that is
// not JSON anywhere (also inside members nobody reads), content after the
// object, and a leading byte-order mark are refused, and so is a string
// escape naming a lone surrogate. A number too large for a 64-bit integer or
// a double is JSON all the same: the member that holds it is handed out, and
// only a getter that reads it refuses it (GetInt64 says out of range). A null
// value reads as the empty value of whatever the caller asks for: "", 0 or
// no entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace textformat {

enum class JsonType { kNull, kBool, kNumber, kString, kArray, kObject };

// One value of a document being read. Valid only during the on_member call
// that hands it out.
class JsonValue {
 public:
  struct Rep;  // the parser's view of the value
  explicit JsonValue(const Rep* rep) : rep_(rep) {}

  JsonType Type() const;

  // A string (null reads as "").
  base::Result<std::string> GetString() const;

  // An integer literal, -?(0|[1-9][0-9]*), within the signed 64-bit range
  // (null reads as 0). 1.0, 1e3 and "12" are errors; so is an integer
  // literal beyond the range, of any length, as out of range.
  base::Result<int64_t> GetInt64() const;

  // An object whose entry values are strings or null (null reads as "").
  // Entries are added to *out under their exact names; a later duplicate
  // name replaces an earlier one. A null object adds nothing. On error *out
  // may hold some of the entries.
  base::Error GetStringMap(std::map<std::string, std::string>* out) const;

  // true or false (null reads as false).
  base::Result<bool> GetBool() const;

  // An object, member by member in document order, as ReadJsonObject hands
  // them out (null calls nothing).
  base::Error ReadMembers(
      const std::function<base::Error(std::string_view name, JsonValue& value)>& on_member) const;

 private:
  const Rep* rep_;
};

using JsonMemberFunc = std::function<base::Error(std::string_view name, JsonValue& value)>;

// Parses text as one JSON document that must be an object, or the literal
// null, which calls nothing. Calls on_member for each member in document
// order with its unescaped name; an error from on_member stops reading and is
// returned unchanged. The text is parsed from a padded copy: meant for small
// documents such as the configuration (json_object_stream.h reads large ones).
base::Error ReadJsonObject(std::string_view text, const JsonMemberFunc& on_member);

// Index of the first of keys equal to name without regard to letter case
// (EqualFold), or -1.
int MatchMember(std::string_view name, std::span<const std::string_view> keys);

}  // namespace textformat
