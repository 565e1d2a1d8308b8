// Checks on the text of a URL that come before libcurl's parser sees it:
// the scheme, and the faults that parser lets through or that must be told
// apart from a failed connection.
#pragma once

#include <string>
#include <string_view>

namespace webservice {

// The URL's scheme in lower case ("https"), or "" when url does not begin
// with one (a letter, then letters, digits, "+", "-" or ".", then ":").
std::string UrlScheme(std::string_view url);

// Why url cannot be a URL whatever its scheme, or "" when nothing is wrong
// with its characters: a control character or a blank anywhere, or a "%"
// not followed by two hexadecimal digits.
std::string UrlTextProblem(std::string_view url);

}  // namespace webservice
