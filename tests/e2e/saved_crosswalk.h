// The crosswalk of a working directory as its files hold it, read the way
// the programs read it (under the lock, through the key file).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "crosslookup/lookup_map.h"
#include "platform/env.h"

namespace e2e {

// Record number to Kelvane ID; fails the calling test when the files do not
// open.
inline std::map<std::string, std::string> SavedCrosswalk(const std::filesystem::path& workdir) {
  base::Result<crosslookup::LookupMap> map =
      crosslookup::OpenLookups({platform::Env::Default(), workdir / "lookup"});
  EXPECT_TRUE(map.err.ok()) << map.err.message();
  return map.value.MrnToKelvane();
}

}  // namespace e2e
