// harvester runs started together in one working directory, as two scheduled
// tasks, or a scheduled task and an operator, may start them: runs of one
// second, of harvester or of courier, keep their extracts and their logs
// apart, and a failed run's log holds its own reason.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harvester_tds_server.h"
#include "e2e/run_program.h"
#include "testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 4;

// Waits for the clock's next second to begin, so that runs started right
// after share their second but for a heavily loaded machine.
void WaitForTheNextSecond() {
  using namespace std::chrono;
  const auto now = system_clock::now().time_since_epoch();
  std::this_thread::sleep_for(duration_cast<seconds>(now) + seconds(1) - now);
}

// A site whose configuration serves both programs: harvester runs the
// query with the password of pw.txt (or of wrong.txt), courier copies what
// outgoing holds.
struct SharedSite : e2e::Site {
  SharedSite(const e2e::TdsServer& server, const std::string& query) {
    testutil::WriteFileOrDie(
        dir / "config.json",
        R"({"endpoint":"http://127.0.0.1:9/","csv":{"delimiter":","},"database":{)" +
            e2e::TlsServer(server, query) + R"(,"username":")" + e2e::kTdsUser + "\"}}");
    for (const auto& [name, text] :
         {std::pair<const char*, std::string>{"pw.txt", e2e::kTdsPassword},
          {"wrong.txt", "wrong"}}) {
      testutil::WriteFileOrDie(dir / name, text + "\n");
      fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write);
    }
    fs::create_directory(dir / "outgoing_copied_kelvane_ids");
  }
  std::unique_ptr<e2e::ChildProcess> StartHarvester(const char* password_file) const {
    return std::make_unique<e2e::ChildProcess>(
        e2e::HarvesterPath(), std::vector<std::string>{"-passwordFile", password_file}, dir.path(),
        e2e::ChildProcess::EnvChanges{{"TMPDIR", (dir / "tmp").string()}});
  }
};

class HarvesterSameSecondTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server_.address().empty()) << "no TDS test server"; }
  testutil::TempDir server_dir_;
  e2e::TdsServer server_{server_dir_.path()};
};

TEST_F(HarvesterSameSecondTest, RunsStartedAtOnceKeepEveryExtract) {
  SharedSite site(server_, "generate 3");
  WaitForTheNextSecond();
  std::vector<std::unique_ptr<e2e::ChildProcess>> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(site.StartHarvester("pw.txt"));
  for (auto& run : runs) {
    e2e::RunResult r = run->Finish();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Extract completed.")) << r.out;
  }
  const std::set<std::string> extracts = testutil::Names(site.dir / "outgoing");
  EXPECT_EQ(extracts.size(), static_cast<size_t>(kRuns));
  const std::string want = e2e::TdsExpectedFile("generate_3.expected.csv");
  for (const std::string& name : extracts) {
    EXPECT_TRUE(name.ends_with(".csv")) << name;
    EXPECT_EQ(testutil::ReadFileOrDie(site.dir / "outgoing" / name), want) << name;
  }
  EXPECT_TRUE(fs::is_empty(site.dir / "logs"));
}

// Each failed harvester run writes its own read_errors table, beside a
// courier run that keeps a log directory of its own, all in one second.
TEST_F(HarvesterSameSecondTest, AFailedRunBesideOtherRunsLogsItsReason) {
  SharedSite site(server_, "generate 3");
  WaitForTheNextSecond();
  e2e::ChildProcess courier(e2e::CourierPath(), {}, site.dir.path());
  courier.Write("5\nback\n");
  std::vector<std::unique_ptr<e2e::ChildProcess>> runs;
  for (int i = 0; i < kRuns - 1; ++i) runs.push_back(site.StartHarvester("wrong.txt"));
  for (auto& run : runs) {
    e2e::RunResult r = run->Finish();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "Something went wrong. Check the 'logs' directory.\n");
    EXPECT_EQ(r.err, "");
  }
  e2e::RunResult c = courier.Finish();
  EXPECT_EQ(c.exit_status, 0) << c.err;

  const std::set<std::string> dirs = testutil::Names(site.dir / "logs");
  EXPECT_EQ(dirs.size(), static_cast<size_t>(kRuns));
  int harvester_logs = 0;
  for (const std::string& dir : dirs) {
    const fs::path table = site.dir / "logs" / dir / "read_errors.csv";
    if (!fs::exists(table) || !testutil::ReadFileOrDie(table).starts_with("Description,Data\n")) {
      continue;
    }
    ++harvester_logs;
    EXPECT_EQ(testutil::ReadFileOrDie(table),
              "Description,Data\nQuery error,Login failed for user 'harvester'.; Adaptive Server "
              "connection failed (" +
                  server_.address() + ")\n");
  }
  EXPECT_EQ(harvester_logs, kRuns - 1);
  EXPECT_TRUE(fs::is_empty(site.dir / "outgoing"));
}

}  // namespace
