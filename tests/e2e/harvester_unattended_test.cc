// harvester run as a scheduled task runs it, nobody at the console: the
// password from -passwordFile, nothing read from standard input, no closing
// wait, and the outcome in the exit status; a password file that cannot be
// trusted or used is refused before anything is extracted. On a terminal a
// progress line shows the rows as they come and is gone before the outcome.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/harvester_tds_server.h"
#include "e2e/run_program.h"
#include "e2e/terminal.h"
#include "testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// A site whose configuration names the user but no usable fallback, so that
// only the password file can log in; pw.txt holds the right password,
// readable by its owner alone.
struct UnattendedSite : e2e::Site {
  explicit UnattendedSite(const std::string& members, const std::string& username = e2e::kTdsUser) {
    testutil::WriteFileOrDie(dir / "config.json",
                             R"({"database":{)" + members +
                                 R"(,"fallbackPassword":"wrong","username":")" + username + "\"}}");
    testutil::WriteFileOrDie(dir / "pw.txt", std::string(e2e::kTdsPassword) + "\r\n");
    fs::permissions(dir / "pw.txt", fs::perms::owner_read | fs::perms::owner_write);
  }
  // Runs harvester with standard input at its end at once.
  e2e::RunResult Run(const std::vector<std::string>& args) const {
    e2e::RunResult r = e2e::RunProgram(e2e::HarvesterPath(), args, dir.path(), "",
                                       {{"TMPDIR", (dir / "tmp").string()}});
    for (const std::string* text : {&r.out, &r.err}) {
      EXPECT_EQ(text->find(e2e::kTdsPassword), std::string::npos) << *text;
    }
    return r;
  }
};

class HarvesterUnattendedTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server_.address().empty()) << "no TDS test server"; }
  testutil::TempDir server_dir_;
  e2e::TdsServer server_{server_dir_.path()};
};

TEST_F(HarvesterUnattendedTest, TheExitStatusTellsTheOutcome) {
  struct Case {
    const char* query;
    int status;
    std::string out;  // a regular expression
  };
  const Case kCases[] = {
      {"generate 3", 0,
       "Extract completed\\. Check the 'outgoing' directory\\.\n"
       "Rows extracted: 3 in [0-9]+\\.[0-9] s\n"},
      {"fail", 1, "Something went wrong\\. Check the 'logs' directory\\.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    UnattendedSite site(e2e::TlsServer(server_, c.query));
    e2e::RunResult r = site.Run({"-passwordFile", "pw.txt"});
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
    EXPECT_EQ(r.err, "");
    const std::set<std::string> outgoing = testutil::Names(site.dir / "outgoing");
    if (c.status == 0) {
      ASSERT_EQ(outgoing.size(), 1u);
      EXPECT_EQ(testutil::ReadFileOrDie(site.dir / "outgoing" / *outgoing.begin()),
                e2e::TdsExpectedFile("generate_3.expected.csv"));
    } else {
      EXPECT_TRUE(outgoing.empty());
    }
  }
}

TEST_F(HarvesterUnattendedTest, PasswordFilesThatCannotBeUsedAreRefused) {
  struct Case {
    const char* name;
    std::string path;
    std::string message;  // a regular expression, after the time stamp
    std::string username = e2e::kTdsUser;
  };
  const Case kCases[] = {
      {"missing", "none.txt",
       "password file none\\.txt: stat none\\.txt: No such file or directory"},
      {"empty", "empty.txt", "password file empty\\.txt has no password on its first line"},
      {"empty first line", "blank.txt",
       "password file blank\\.txt has no password on its first line"},
      {"a directory", "outgoing", "password file outgoing is a directory"},
      {"readable by others", "shared.txt",
       "password file shared\\.txt may be read by others \\(permissions 0644\\): allow its owner "
       "alone, as chmod 600 does"},
      {"no user name to go with it", "pw.txt",
       "with a password file the user name must be configured \\(database\\.username in "
       "config\\.json\\): nobody is asked for it",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Windows keeps who may read a file in its access list, left to icacls.
    if (c.path == "shared.txt" && e2e::WindowsPrograms()) continue;
    UnattendedSite site(e2e::TlsServer(server_, "generate 3"), c.username);
    testutil::WriteFileOrDie(site.dir / "empty.txt", "");
    testutil::WriteFileOrDie(site.dir / "blank.txt", "\npw\n");
    testutil::WriteFileOrDie(site.dir / "shared.txt", "pw\n");
    for (const char* name : {"empty.txt", "blank.txt"}) {
      fs::permissions(site.dir / name, fs::perms::owner_read | fs::perms::owner_write);
    }
    fs::permissions(site.dir / "shared.txt", fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::others_read);
    e2e::RunResult r = site.Run({"-passwordFile=" + c.path});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, std::regex(kStamp + c.message + "\n"))) << r.err;
    EXPECT_TRUE(fs::is_empty(site.dir / "outgoing"));
    EXPECT_TRUE(fs::is_empty(site.dir / "logs"));
    EXPECT_TRUE(fs::is_empty(site.dir / "lookup"));
  }
  EXPECT_EQ(server_.Events(), "");
}

// Linux only: a Windows console's line is drawn by Wine in escape sequences
// of its own.
TEST_F(HarvesterUnattendedTest, AProgressLineOnATerminalIsGoneBeforeTheOutcome) {
  if (e2e::WindowsPrograms()) GTEST_SKIP() << "the progress line's bytes are Linux's";
  // Enough rows to take longer than the quarter second before the first
  // drawing.
  UnattendedSite site(e2e::TlsServer(server_, "generate 500000"));
  e2e::Terminal run(e2e::HarvesterPath(), {"-passwordFile", "pw.txt"}, site.dir.path(),
                    {{"TMPDIR", (site.dir / "tmp").string()}});
  e2e::RunResult end = run.Wait();
  EXPECT_EQ(end.exit_status, 0) << run.shown();
  const std::string& raw = run.raw();
  const std::regex line("\rauto_file\\.[0-9]{14}\\.csv: [0-9]+ rows, [0-9]+ rows/s");
  size_t last_length = 0;
  for (auto it = std::sregex_iterator(raw.begin(), raw.end(), line); it != std::sregex_iterator();
       ++it) {
    last_length = static_cast<size_t>(it->length()) - 1;
  }
  ASSERT_GT(last_length, 0u) << raw;
  // The last line drawn is blanked out before the outcome line.
  EXPECT_NE(raw.find("\r" + std::string(last_length, ' ') + "\rExtract completed."),
            std::string::npos)
      << raw;
  EXPECT_NE(raw.find("Rows extracted: 500000 in "), std::string::npos) << raw;
  EXPECT_EQ(raw.find("Press Enter"), std::string::npos) << raw;
}

}  // namespace
