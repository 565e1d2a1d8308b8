// Reading a large JSON document of one fixed shape in a single pass: an
// object (or null) whose members of interest are objects of strings, such
// as the crosswalk's decrypted text (two maps of up to 899,999 entries).
//
// Unlike ReadJsonObject this holds no index or tree of the document and
// checks only what it reads: the object's own syntax, the member names, and
// every entry of the named members (strings or null, JSON escapes, no raw
// control characters, valid UTF-8). Other members are skipped by matching
// their brackets and strings, unchecked, so it is meant for texts whose
// origin is already established, such as an authenticated file.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace textformat {

using JsonEntryFunc =
    std::function<base::Error(int key, std::string_view name, std::string_view value)>;

// Calls on_entry for every entry of every member whose name matches one of
// keys (MatchMember: letter case ignored), in document order, with the
// key's index and the entry's unescaped name and value; a null value reads
// as "" and a null member yields nothing. A string without escapes is handed
// out as a view of text itself; an escaped one as a view of a buffer that
// the next entry reuses, so the views are valid during the call only. An
// error from on_entry stops reading and is returned unchanged; every other
// error is ErrorKind::kMalformed. A leading byte-order mark is refused.
base::Error StreamJsonStringObjects(std::string_view text, std::span<const std::string_view> keys,
                                    const JsonEntryFunc& on_entry);

}  // namespace textformat
