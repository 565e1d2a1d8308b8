#include "webservice/redirect_rules.h"

#include <string>

#include "base/ascii.h"

namespace webservice {

RedirectRequest RequestAfter(int status) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      return RedirectRequest::kGetWithoutBody;
    case 307:
    case 308:
      return RedirectRequest::kRepeat;
    default:
      return RedirectRequest::kNone;
  }
}

bool MayCarryCredentials(std::string_view initial_host, std::string_view dest_host) {
  std::string initial = base::AsciiLower(initial_host), dest = base::AsciiLower(dest_host);
  if (dest == initial) return true;
  return dest.size() > initial.size() && dest.ends_with(initial) &&
         dest[dest.size() - initial.size() - 1] == '.';
}

}  // namespace webservice
