// What becomes of the configured request headers on the wire. Checked and
// shaped once per client; the client then sends the result with every post.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace webservice {

// True when name is a non-empty HTTP token: letters, digits and
// !#$%&'*+-.^_`|~ only.
bool IsValidHeaderName(std::string_view name);

// True when value holds no control character but the tab (no byte below
// 0x20 other than 0x09, and no 0x7f).
bool IsValidHeaderValue(std::string_view value);

// The first letter and every letter after a hyphen upper case, all other
// letters lower case ("content-TYPE" gives "Content-Type"). A name that is
// not a valid header name is returned as written.
std::string CanonicalHeaderName(std::string_view name);

// True for the headers that carry credentials (Authorization,
// Www-Authenticate, Cookie, Cookie2), given a canonical name.
bool IsCredentialHeader(std::string_view canonical_name);

struct HeaderField {
  std::string name;   // canonical
  std::string value;  // blanks and tabs at either end removed
};

struct OutgoingHeaders {
  // The configured headers in the map's order, canonical names, without
  // Host, Content-Length, Transfer-Encoding and Trailer (which the client
  // derives itself).
  std::vector<HeaderField> fields;
  // Which of the headers the HTTP layer adds by default are configured.
  bool has_user_agent = false;
  bool has_accept_encoding = false;
  bool has_content_type = false;
  bool has_expect = false;
};

// Checks and shapes the configured headers. Fails with kInvalidArgument when
// a name or value is not allowed in HTTP; the message names neither.
base::Result<OutgoingHeaders> PrepareHeaders(const std::map<std::string, std::string>& configured);

}  // namespace webservice
