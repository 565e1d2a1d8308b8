// harvester against a SQL Server that goes silent in the middle of a result
// (the test server's "generate <n> pause <s> after <k>"): the rows formed
// before the silence reach the extract while the server says nothing, and
// the query time-out still ends a silence that lasts too long.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "e2e/harvester_tds_server.h"
#include "e2e/run_program.h"
#include "testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A site whose configuration runs query as the test server's user, with
// the password in pw.txt.
struct SilentSite : e2e::Site {
  SilentSite(const e2e::TdsServer& server, const std::string& query, const std::string& more = "") {
    testutil::WriteFileOrDie(dir / "config.json", R"({"database":{)" +
                                                      e2e::TlsServer(server, query) + more +
                                                      R"(,"username":")" + e2e::kTdsUser + "\"}}");
    testutil::WriteFileOrDie(dir / "pw.txt", std::string(e2e::kTdsPassword) + "\n");
    fs::permissions(dir / "pw.txt", fs::perms::owner_read | fs::perms::owner_write);
  }
  e2e::ChildProcess Start() const {
    return e2e::ChildProcess(e2e::HarvesterPath(), {"-passwordFile", "pw.txt"}, dir.path(),
                             {{"TMPDIR", (dir / "tmp").string()}});
  }
  // The one file in outgoing, or empty when there is none (yet).
  std::string Extract(std::string* name = nullptr) const {
    std::error_code ec;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "outgoing", ec)) {
      names.insert(entry.path().filename().string());
    }
    if (names.size() != 1) return "";
    if (name != nullptr) *name = *names.begin();
    return testutil::ReadFileOrDie(dir / "outgoing" / *names.begin());
  }
};

size_t Lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

class HarvesterSilentServerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server_.address().empty()) << "no TDS test server"; }
  testutil::TempDir server_dir_;
  e2e::TdsServer server_{server_dir_.path()};
};

// 640 rows, then 5 s of silence, then 360 more. The file holds exactly the
// header and the first 640 rows only while the server is silent: before,
// the rows are still coming, and after, rows beyond them have come too.
TEST_F(HarvesterSilentServerTest, RowsSentBeforeTheSilenceAreInTheFileMeanwhile) {
  SilentSite site(server_, "generate 1000 pause 5 after 640");
  e2e::ChildProcess run = site.Start();
  std::string seen;
  bool all_before_the_silence = false;
  // Polled until the run ends; the silence is long enough for a writer that
  // keeps records for a second, however loaded the machine.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline;) {
    std::string name;
    seen = site.Extract(&name);
    if (name.ends_with(".csv.partial") && Lines(seen) == 641) {
      all_before_the_silence = true;
      break;
    }
    if (name.ends_with(".csv") || run.WaitForOutput("\n", 0ms)) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(all_before_the_silence) << Lines(seen) << " lines:\n" << seen.substr(0, 300);
  if (all_before_the_silence) {
    // The header and the first rows as generate writes them, and row 640
    // last.
    EXPECT_TRUE(seen.starts_with(e2e::TdsExpectedFile("generate_3.expected.csv")));
    EXPECT_NE(seen.find("\n640,row-00000280,"), std::string::npos);
    EXPECT_TRUE(seen.ends_with("\n") &&
                seen.substr(seen.rfind('\n', seen.size() - 2) + 1).starts_with("640,"));
  }
  e2e::RunResult r = run.Finish();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::string name;
  const std::string extract = site.Extract(&name);
  EXPECT_TRUE(name.ends_with(".csv")) << name;
  EXPECT_EQ(Lines(extract), 1001u);
  EXPECT_NE(extract.find("\n1000,row-000003e8,"), std::string::npos);
}

// A silence longer than the query time-out ends the run as a lost server
// does: the error names the .partial file, which holds the rows before it.
TEST_F(HarvesterSilentServerTest, TheQueryTimeOutStillEndsASilence) {
  SilentSite site(server_, "generate 10 pause 30 after 3", R"(,"queryTimeout":"2")");
  e2e::RunResult r = site.Start().Finish();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  std::string name;
  const std::string extract = site.Extract(&name);
  EXPECT_TRUE(name.ends_with(".csv.partial")) << name;
  EXPECT_NE(
      r.err.find("Adaptive Server connection timed out; " + e2e::ShownPath("outgoing/" + name) +
                 " holds the rows read before the error and is not a complete extract"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(extract, e2e::TdsExpectedFile("generate_3.expected.csv"));
  EXPECT_TRUE(fs::is_empty(site.dir / "logs"));
}

}  // namespace
