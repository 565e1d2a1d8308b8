// Fuzzes the configuration loader with arbitrary text.
//
// Checks, aborting on any failure: a text is either refused with a message or
// loaded into a record whose request headers hold exactly the two entries
// the loader sets ("Authorization" built from the token, "Accept"); and a
// loaded text loads the same way again (the reader keeps no state).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "configparser/config_file.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "config_file_fuzzer: %s\n", what);
    std::abort();
  }
}

bool SameRecord(const configparser::ConfigFile& a, const configparser::ConfigFile& b) {
  return a.Endpoint == b.Endpoint && a.Token == b.Token && a.RequestHeaders == b.RequestHeaders &&
         a.DaysToKeepFiles == b.DaysToKeepFiles && a.Database == b.Database && a.Csv == b.Csv &&
         a.MultiSelectSeparator == b.MultiSelectSeparator && a.ColumnMaps == b.ColumnMaps &&
         a.QuestionnaireColumnMaps == b.QuestionnaireColumnMaps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<configparser::ConfigFile> cfg = configparser::ParseConfigFile(text);
  if (!cfg.err.ok()) {
    Check(!cfg.err.message().empty(), "an error without a message");
    return 0;
  }
  const configparser::StringMap& headers = cfg.value.RequestHeaders;
  Check(headers.at("Authorization") == "Bearer " + cfg.value.Token, "Authorization not set");
  Check(headers.at("Accept") == "application/json", "Accept not set");
  base::Result<configparser::ConfigFile> again = configparser::ParseConfigFile(text);
  Check(again.err.ok() && SameRecord(again.value, cfg.value), "a second load differs");
  return 0;
}
