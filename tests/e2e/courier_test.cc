// courier run as an operator runs it: a working directory with a
// configuration file and a lookup folder, entries typed at the menu.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "e2e/courier_site.h"
#include "e2e/run_program.h"
#include "testutil/temp_dir.h"

namespace {

using e2e::kAddPrompt;
using e2e::kClosing;
using e2e::kCopyScreens;
using e2e::kIdPrompt;
using e2e::kInvalidOption;
using e2e::kMrnPrompt;
using e2e::kRootMenu;
using e2e::kSendScreens;
using e2e::Typed;

namespace fs = std::filesystem;
using testutil::ReadFileOrDie;

// The "YYYY/MM/DD HH:MM:SS " prefix of a log line on standard error.
const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

class CourierTest : public e2e::CourierSite {
 protected:
  void SetUp() override {
    SetUpSite(R"({"endpoint":"http://127.0.0.1:9/","token":"t"})", {"lookup", "outgoing", "logs"});
  }

  // The six-digit ID that option 4 printed for the last pair it made.
  static std::string CreatedId(const std::string& out) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, std::regex("Kelvane ID: ([0-9]{6})\n")));
    return m.size() > 1 ? m[1].str() : "";
  }
};

TEST_F(CourierTest, FirstRunShowsMenuCreatesCrosswalkAndLeavesOnBack) {
  e2e::RunResult r = Run("back\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, kRootMenu + kClosing);
  EXPECT_EQ(r.err, "");

  // Bits 0400 on Linux; the Windows build's access list has its own test.
  if (!e2e::WindowsPrograms()) {
    struct stat key_st;
    ASSERT_EQ(stat((dir_ / "lookup/file.txt").c_str(), &key_st), 0);
    EXPECT_EQ(key_st.st_mode & 0777, 0400u);
  }
  std::string key = ReadFileOrDie(dir_ / "lookup/file.txt");
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}\n")));
  std::string cross = ReadFileOrDie(dir_ / "lookup/file.json");
  EXPECT_EQ(cross.size(), 107u);
  EXPECT_EQ(testutil::Names(dir_ / "lookup"),
            (std::set<std::string>{"file.json", "file.lock", "file.txt"}));
}

// What printed holds, with the seconds of every summary line read as 0.0.
std::string WithoutSeconds(const std::string& printed) {
  return std::regex_replace(printed, std::regex("; [0-9]+\\.[0-9] s\n"), "; 0.0 s\n");
}

// What a send run over an empty outgoing prints.
const std::string kNothingSent =
    "Run summary: 0 files seen, 0 archived, 0 failed; 0 rows sent, 0 failed; 0 new Kelvane IDs; "
    "0.0 s\n";

TEST_F(CourierTest, RootEntriesAreMatchedExactly) {
  // CR LF ends a line like LF; an empty entry shows the menu again silently;
  // anything but a single digit 1..5 or "back" is an invalid option.
  e2e::RunResult r = Run("1\r\n\n01\n 1\n1 \nBACK\n6\nback\n");
  EXPECT_EQ(r.exit_status, 0);
  const std::string sent = kSendScreens.start + kNothingSent + kSendScreens.done;
  EXPECT_EQ(WithoutSeconds(r.out), kRootMenu + sent + kRootMenu + kRootMenu + kInvalidOption +
                                       kRootMenu + kInvalidOption + kRootMenu + kInvalidOption +
                                       kRootMenu + kInvalidOption + kRootMenu + kInvalidOption +
                                       kRootMenu + kClosing);
}

TEST_F(CourierTest, PipelineOptionsAnnounceTheirRunsAndReturnToTheMenu) {
  // With nothing in outgoing each run prints only its announcements and its
  // summary, and leaves an empty log directory.
  e2e::RunResult r = Run(Typed({"5", "back"}));
  EXPECT_EQ(WithoutSeconds(r.out),
            kRootMenu + kCopyScreens.start +
                "Run summary: 0 files seen, 0 archived, 0 failed; 0 rows copied, 0 failed; "
                "0 new Kelvane IDs; 0.0 s\n" +
                kCopyScreens.done + kRootMenu + kClosing);
  ASSERT_EQ(testutil::Names(dir_ / "logs").size(), 1u);
  EXPECT_TRUE(fs::is_empty(dir_ / "logs" / *testutil::Names(dir_ / "logs").begin()));

  // Without outgoing the run cannot start: no log, exit status 1.
  fs::remove(dir_ / "outgoing");
  fs::remove_all(dir_ / "logs");
  fs::create_directory(dir_ / "logs");
  e2e::RunResult missing = Run(Typed({"1", "back"}));
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.out, kRootMenu + kSendScreens.start);
  EXPECT_TRUE(std::regex_match(missing.err,
                               std::regex(kStamp + "open outgoing: No such file or directory\n")))
      << missing.err;
  EXPECT_TRUE(fs::is_empty(dir_ / "logs"));
}

TEST_F(CourierTest, CreatedIdIsFoundInTheSameRunAndAfterRestart) {
  e2e::RunResult first =
      Run(Typed({"4", "MRN-1", "2", "MRN-1", "nobody", "back", "3", "back", "back"}));
  ASSERT_EQ(first.exit_status, 0) << first.err;
  std::string id = CreatedId(first.out);
  ASSERT_EQ(id.size(), 6u);
  EXPECT_GE(std::stoi(id), 100000);
  EXPECT_LE(std::stoi(id), 999998);
  EXPECT_EQ(first.out, kRootMenu + kAddPrompt + "Kelvane ID: " + id + "\n" + kRootMenu +
                           kMrnPrompt + id + "\n\n" + kMrnPrompt + "\n\n" + kMrnPrompt + kRootMenu +
                           kIdPrompt + kRootMenu + kClosing);

  std::string saved = ReadFileOrDie(dir_ / "lookup/file.json");
  e2e::RunResult second = Run(Typed({"3", id, "back", "4", "MRN-1", "back"}));
  ASSERT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(second.out, kRootMenu + kIdPrompt + "MRN-1\n\n" + kIdPrompt + kRootMenu + kAddPrompt +
                            "Kelvane ID: " + id + "\n" + kRootMenu + kClosing);
  // A record number already paired writes nothing.
  EXPECT_EQ(ReadFileOrDie(dir_ / "lookup/file.json"), saved);
}

TEST_F(CourierTest, EntriesAreTakenExactlyAsTyped) {
  // "back " is a record number, and so is the empty entry.
  e2e::RunResult r =
      Run(Typed({"4", "back ", "4", "", "2", "back ", "", "back", "4", "back", "back"}));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m, std::regex("Kelvane ID: ([0-9]{6})\n[\\s\\S]*Kelvane ID: ([0-9]{6})\n")));
  std::string back_id = m[1], empty_id = m[2];
  EXPECT_NE(back_id, empty_id);
  EXPECT_NE(r.out.find(kMrnPrompt + back_id + "\n\n" + kMrnPrompt + empty_id + "\n\n" + kMrnPrompt +
                       kRootMenu + kAddPrompt + kRootMenu + kClosing),
            std::string::npos)
      << r.out;
}

TEST_F(CourierTest, EndOfInputOrOverlongLineClosesTheMenu) {
  e2e::RunResult eof = Run("2\nabc");
  EXPECT_EQ(eof.exit_status, 0);
  EXPECT_EQ(eof.out, kRootMenu + kMrnPrompt + "\n\n" + kMrnPrompt + kClosing);

  e2e::RunResult silent = Run("");
  EXPECT_EQ(silent.exit_status, 0);
  EXPECT_EQ(silent.out, kRootMenu + kClosing);

  // 65,536 bytes with the line end are taken; one more is too long.
  std::string longest(65535, 'x');
  e2e::RunResult fits = Run("2\n" + longest + "\nback\nback\n");
  EXPECT_EQ(fits.out, kRootMenu + kMrnPrompt + "\n\n" + kMrnPrompt + kRootMenu + kClosing);
  e2e::RunResult too_long = Run("2\n" + longest + "x\nback\nback\n");
  EXPECT_EQ(too_long.exit_status, 0);
  EXPECT_EQ(too_long.out, kRootMenu + kMrnPrompt + kClosing);
}

TEST_F(CourierTest, ConfigFlagForms) {
  fs::rename(dir_ / "config.json", dir_ / "other.json");
  for (const auto& args : std::vector<std::vector<std::string>>{{"-configFile", "other.json"},
                                                                {"-configFile=other.json"},
                                                                {"--configFile", "other.json"},
                                                                {"--configFile=other.json"}}) {
    e2e::RunResult r = Run("back\n", args);
    EXPECT_EQ(r.exit_status, 0) << args[0] << r.err;
    EXPECT_EQ(r.out, kRootMenu + kClosing);
  }
}

TEST_F(CourierTest, BadCommandLinesAndHelpExitTwoWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // empty for a request for help
  };
  for (const Case& c : std::vector<Case>{
           {{"-h"}, ""},
           {{"--help"}, ""},
           {{"-configFile"}, "flag needs an argument: -configFile"},
           {{"-nope"}, "flag provided but not defined: -nope"},
           {{"config.json"}, "unexpected argument: config.json"},
       }) {
    e2e::RunResult r = Run("back\n", c.args);
    EXPECT_EQ(r.exit_status, 2) << c.args[0];
    EXPECT_EQ(r.out, "");
    std::string usage =
        "Usage of courier:\n"
        "  -check\n    \tCheck the configuration, the crosswalk, the CSV files in outgoing and "
        "the connection to Kelvane, changing nothing, and exit\n"
        "  -configFile string\n    \tThe name of the configuration file "
        "(default \"config.json\")\n"
        "  -copy\n    \tWrite the copies of the CSV files with Kelvane IDs and exit, without "
        "the menu\n"
        "  -send\n    \tSend the CSV files in outgoing to Kelvane and exit, without the menu\n"
        "  -version\n    \tPrint the program's name and version and exit\n";
    EXPECT_EQ(r.err, c.first_line.empty() ? usage : c.first_line + "\n" + usage);
  }
  EXPECT_FALSE(fs::exists(dir_ / "lookup/file.txt"));
}

TEST_F(CourierTest, MissingConfigurationEndsBeforeTheMenu) {
  fs::remove(dir_ / "config.json");
  e2e::RunResult r = Run("back\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      std::regex_match(r.err, std::regex(kStamp + "open config.json: No such file or directory\n")))
      << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "lookup/file.txt"));
}

TEST_F(CourierTest, CrosswalkFailuresAbortAndLeaveTheFileAlone) {
  ASSERT_EQ(Run(Typed({"4", "MRN-1", "back"})).exit_status, 0);
  const std::string saved = ReadFileOrDie(dir_ / "lookup/file.json");

  // Key file deleted: a new key is made, the old crosswalk fails to open.
  fs::permissions(dir_ / "lookup/file.txt", fs::perms::owner_write, fs::perm_options::add);
  fs::remove(dir_ / "lookup/file.txt");
  e2e::RunResult r = Run("back\n");
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^" + kStamp + ".*authentication failed\n")))
      << r.err;
  EXPECT_EQ(ReadFileOrDie(dir_ / "lookup/file.json"), saved);
  EXPECT_EQ(Run("back\n").exit_status, 2);
  EXPECT_EQ(ReadFileOrDie(dir_ / "lookup/file.json"), saved);

  // No lookup folder: nothing can be created in it.
  fs::remove_all(dir_ / "lookup");
  e2e::RunResult no_dir = Run("back\n");
  EXPECT_EQ(no_dir.exit_status, 2);
  EXPECT_TRUE(std::regex_search(
      no_dir.err,
      std::regex("^" + kStamp + ".*" + e2e::RegexQuote(e2e::ShownPath("lookup/file.")))))
      << no_dir.err;
  EXPECT_FALSE(fs::exists(dir_ / "lookup"));
}

}  // namespace
