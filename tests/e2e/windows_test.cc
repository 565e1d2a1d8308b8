// What only the Windows programs have to get right, run against them alone:
// console lines end in LF as on Linux (no CR from the C runtime's text
// mode), a record number typed at a console whose code page is not UTF-8
// reaches the crosswalk as UTF-8, and the key file is kept from everyone but
// its owner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/courier_site.h"
#include "e2e/run_program.h"
#include "e2e/saved_crosswalk.h"
#include "e2e/terminal.h"
#include "testutil/temp_dir.h"

namespace {

using e2e::kAddPrompt;
using e2e::kClosing;
using e2e::kInvalidOption;
using e2e::kRootMenu;

namespace fs = std::filesystem;

class WindowsProgramsTest : public e2e::CourierSite {
 protected:
  void SetUp() override {
    if (!e2e::WindowsPrograms()) GTEST_SKIP() << "the Windows programs only";
    SetUpSite(R"({"endpoint":"http://127.0.0.1:9/"})", {"lookup", "outgoing", "logs"});
  }
};

TEST_F(WindowsProgramsTest, ConsoleLinesEndInLineFeedAlone) {
  e2e::RunResult menu = Run(e2e::Typed({"4", "A-1", "7", "back"}));
  EXPECT_EQ(menu.exit_status, 0) << menu.err;
  std::smatch id;
  ASSERT_TRUE(std::regex_search(menu.out, id, std::regex("Kelvane ID: ([0-9]{6})\n"))) << menu.out;
  EXPECT_EQ(menu.out, kRootMenu + kAddPrompt + "Kelvane ID: " + id[1].str() + "\n" + kRootMenu +
                          kInvalidOption + kRootMenu + kClosing);

  // A failure's timestamped line on standard error, and the usage.
  fs::remove(dir_ / "config.json");
  e2e::RunResult failed = e2e::RunProgram(e2e::CourierPath(), {}, dir_.path(), "back\n");
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_TRUE(failed.err.ends_with(" open config.json: No such file or directory\n")) << failed.err;
  e2e::RunResult usage = e2e::RunProgram(e2e::CourierPath(), {"-h"}, dir_.path(), "");
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_EQ(usage.err,
            "Usage of courier:\n  -check\n    \tCheck the configuration, the crosswalk, the CSV "
            "files in outgoing and the connection to Kelvane, changing nothing, and exit\n"
            "  -configFile string\n    \tThe name of the configuration file "
            "(default \"config.json\")\n"
            "  -copy\n    \tWrite the copies of the CSV files with Kelvane IDs and exit, without "
            "the menu\n"
            "  -send\n    \tSend the CSV files in outgoing to Kelvane and exit, without the menu\n"
            "  -version\n    \tPrint the program's name and version and exit\n");

  testutil::WriteFileOrDie(dir_ / "config.json", R"({"database":{"ip":"127.0.0.1:1"}})");
  e2e::RunResult harvester = e2e::RunProgram(e2e::HarvesterPath(), {}, dir_.path(), "sa\n\n");
  EXPECT_NE(harvester.out.find(" \nError occurred.\nSomething went wrong"), std::string::npos)
      << harvester.out;
  for (const std::string* text : {&menu.out, &menu.err, &failed.out, &failed.err, &usage.out,
                                  &harvester.out, &harvester.err}) {
    EXPECT_EQ(text->find('\r'), std::string::npos) << *text;
  }
}

// Windows hands a console program the bytes of the console's code page
// unless it reads the console as UTF-16; Wine's console is in code page 437
// unless told otherwise, and chcp sets another for the program cmd starts.
TEST_F(WindowsProgramsTest, RecordNumberTypedAtAConsoleInAnotherCodePageIsSavedAsUtf8) {
  const e2e::Program courier = e2e::CourierPath();
  // The program's path as cmd takes it: Wine's drive Z: is the root folder.
  std::string windows_path = courier.path;
  for (char& c : windows_path) {
    if (c == '/') c = '\\';
  }
  if (windows_path.starts_with("\\")) windows_path = "Z:" + windows_path;
  struct Case {
    const char* code_page;
    std::string mrn;
  };
  const Case kCases[] = {
      {"1252",
       "\xC3\x89ric-\xC3\xB1"
       "0"},                                          // "Éric-ñ0"
      {"866", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD-5"},  // "Иван-5"
      {"437", "Zo\xC3\xAB \xE2\x82\xAC"},             // "Zoë €", € not in 437
  };
  std::map<std::string, std::string> printed;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code_page);
    e2e::Terminal console(e2e::Program(courier.launcher, "cmd"),
                          {"/c", std::string("chcp ") + c.code_page + " >nul & " + windows_path},
                          dir_.path(), {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
    ASSERT_TRUE(console.WaitFor("?> ")) << console.shown();
    console.Type("4\r");
    ASSERT_TRUE(console.WaitFor(kAddPrompt)) << console.shown();
    console.Type(c.mrn + "\r");
    ASSERT_TRUE(console.WaitFor("Kelvane ID: ")) << console.shown();
    console.Type("back\r");
    e2e::RunResult end = console.Wait();
    EXPECT_EQ(end.exit_status, 0) << end.out;
    std::smatch id;
    ASSERT_TRUE(std::regex_search(end.out, id, std::regex("Kelvane ID: ([0-9]{6})\n"))) << end.out;
    printed[c.mrn] = id[1];
  }
  EXPECT_EQ(e2e::SavedCrosswalk(dir_.path()), printed);
}

// Under Wine a file keeps no access list of its own: Wine turns the one it is
// created with into the file's mode bits, and leaves the bits for others
// empty only when the list grants nobody beyond the user, SYSTEM and the
// Administrators (a file made without a list has them). The list itself is
// read back by the platform layer's unit test of private files.
TEST_F(WindowsProgramsTest, KeyFileGrantsNoAccessBeyondItsOwner) {
  if (!e2e::UnderWine()) GTEST_SKIP() << "read back through Wine's mode bits";
  ASSERT_EQ(e2e::RunProgram(e2e::CourierPath(), {}, dir_.path(), "back\n").exit_status, 0);
  struct stat key;
  ASSERT_EQ(stat((dir_ / "lookup/file.txt").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0007, 0u) << std::oct << key.st_mode;
}

}  // namespace
