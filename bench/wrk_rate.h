// wrk, the HTTP load tool, as the floor the benchmarks measure posting
// against: one thread and one connection posting the same body for 3 s.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testutil/temp_dir.h"

namespace bench {

// Requests per second of wrk posting body to url with the bearer token over
// one connection for 3 s, or a negative number when wrk is not installed or
// failed (its output then goes to standard error).
inline double WrkRate(const std::string& url, const std::string& body, const std::string& token) {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) return -1;
  testutil::TempDir dir;
  const std::string script = (dir / "post.lua").string();
  std::ofstream(script) << "wrk.method = \"POST\"\n"
                        << "wrk.body = [[" << body << "]]\n"
                        << "wrk.headers[\"Authorization\"] = \"Bearer " << token << "\"\n"
                        << "wrk.headers[\"Accept\"] = \"application/json\"\n";
  const std::string command = "wrk -t1 -c1 -d3s -s '" + script + "' '" + url + "' 2>&1";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  std::string text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  if (pclose(out) != 0) {
    std::fprintf(stderr, "%s", text.c_str());
    return -1;
  }
  const size_t at = text.find("Requests/sec:");
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + 13);
}

}  // namespace bench
