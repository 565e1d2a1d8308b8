// -version: each program names itself and the version of the build (the
// file VERSION) and exits, before it reads a configuration or touches its
// working directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/run_program.h"
#include "testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(VersionTest, EachProgramPrintsItsNameAndVersionAndExits) {
  struct Case {
    const char* name;
    e2e::Program program;
  };
  const Case kPrograms[] = {{"courier", e2e::CourierPath()}, {"harvester", e2e::HarvesterPath()}};
  const std::vector<std::vector<std::string>> kArgs = {
      {"-version"}, {"--version"}, {"-version=true"}, {"-configFile", "absent.json", "-version"}};
  for (const Case& c : kPrograms) {
    for (const std::vector<std::string>& args : kArgs) {
      // An empty folder: no configuration, no lookup. Input that the menu or
      // the password prompt would take, had either started.
      testutil::TempDir dir;
      e2e::RunResult r = e2e::RunProgram(c.program, args, dir.path(), "sa\nback\n");
      const std::string where = std::string(c.name) + " " + args.back();
      EXPECT_EQ(r.exit_status, 0) << where << r.err;
      EXPECT_EQ(r.out, std::string(c.name) + " " KEL_VERSION "\n") << where;
      EXPECT_EQ(r.err, "") << where;
      EXPECT_TRUE(fs::is_empty(dir.path())) << where;
    }
  }
}

}  // namespace
