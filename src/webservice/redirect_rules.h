// How the client follows redirects: which answers it follows, with which
// request, how many times, and where credentials may go along.
#pragma once

#include <string_view>

namespace webservice {

// Redirects followed for one post; one more redirect ends the post without a
// response.
inline constexpr int kMaxRedirects = 10;

enum class RedirectRequest {
  kNone,            // not a redirect: the answer is final
  kGetWithoutBody,  // 301, 302, 303
  kRepeat,          // 307, 308: the same method with the same body
};

// What follows an answer with status code status that names a location.
RedirectRequest RequestAfter(int status);

// Whether headers carrying credentials may go to dest_host on a redirect
// from a post first sent to initial_host: only to the same host or one of its
// subdomains (letter case ignored; ports not considered).
bool MayCarryCredentials(std::string_view initial_host, std::string_view dest_host);

}  // namespace webservice
