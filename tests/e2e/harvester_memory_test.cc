// What a harvester process leaves of the SQL Server password: no core file
// when it aborts in the middle of an extract, however the operator set the
// core size limit, and no copy in its memory once it has logged in. Linux
// only: both look at the process through the kernel.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harvester_tds_server.h"
#include "e2e/run_program.h"
#include "testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the words given after it as ulimit -c unlimited leaves them: the
// operator's shell that allows core files.
const std::vector<std::string> kCoresAllowed = {"/bin/sh", "-c",
                                                "ulimit -c unlimited && exec \"$0\" \"$@\""};

// The names in dir that a core file may have ("core", "core.<pid>").
std::set<std::string> Cores(const fs::path& dir) {
  std::set<std::string> cores;
  for (const std::string& name : testutil::Names(dir)) {
    if (name == "core" || name.starts_with("core.")) cores.insert(name);
  }
  return cores;
}

// Why a core file of a process in dir cannot be seen here, or empty when it
// can: the kernel hands cores to a program, or writes them elsewhere, or the
// limit cannot be raised. Found out with a shell that aborts itself.
std::string WhyNoCoreCanBeSeen(const fs::path& dir) {
  std::ifstream in("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(in, pattern);
  if (pattern.starts_with("|")) return "core_pattern hands cores to a program: " + pattern;
  if (pattern.find('/') != std::string::npos)
    return "core_pattern writes cores elsewhere: " + pattern;
  e2e::RunResult r =
      e2e::RunProgram(e2e::Program(kCoresAllowed, "/bin/sh"), {"-c", "kill -ABRT $$"}, dir, "");
  const std::set<std::string> cores = Cores(dir);
  for (const std::string& core : cores) fs::remove(dir / core);
  if (cores.empty()) {
    return "a shell that aborted itself with cores allowed left none (" + r.err +
           "); core_pattern " + pattern;
  }
  return "";
}

// A site whose harvester runs query with the password from pw.txt.
struct MemorySite : e2e::Site {
  MemorySite(const e2e::TdsServer& server, const std::string& query) {
    testutil::WriteFileOrDie(dir / "config.json", R"({"database":{)" +
                                                      e2e::TlsServer(server, query) +
                                                      R"(,"username":")" + e2e::kTdsUser + "\"}}");
    testutil::WriteFileOrDie(dir / "pw.txt", std::string(e2e::kTdsPassword) + "\n");
    fs::permissions(dir / "pw.txt", fs::perms::owner_read | fs::perms::owner_write);
  }
  // Waits until the server has sent the rows before its pause and the
  // extract holds them: the run is then past its login, waiting.
  bool WaitForThePause(const e2e::TdsServer& server, e2e::ChildProcess* run) const {
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline;) {
      if (server.Events().find("pausing") != std::string::npos) {
        std::this_thread::sleep_for(300ms);
        return true;
      }
      if (run->WaitForOutput("\n", 0ms)) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// The bytes of memory read at a time.
constexpr uint64_t kPiece = 1 << 20;

class HarvesterMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    if (e2e::WindowsPrograms()) GTEST_SKIP() << "looks at a Linux process";
    ASSERT_FALSE(server_.address().empty()) << "no TDS test server";
  }
  testutil::TempDir server_dir_;
  e2e::TdsServer server_{server_dir_.path()};
};

// SIGABRT in the middle of the rows, with core files allowed: the process
// ends by the signal, with the rows before it in the .partial file, and
// leaves no core (which would hold the password).
TEST_F(HarvesterMemoryTest, AnAbortMidExtractLeavesNoCore) {
  MemorySite site(server_, "generate 200 pause 30 after 100");
  if (std::string why = WhyNoCoreCanBeSeen(site.dir.path()); !why.empty()) GTEST_SKIP() << why;
  e2e::ChildProcess run(e2e::Program(kCoresAllowed, e2e::HarvesterPath().path),
                        {"-passwordFile", "pw.txt"}, site.dir.path(),
                        {{"TMPDIR", (site.dir / "tmp").string()}});
  ASSERT_TRUE(site.WaitForThePause(server_, &run)) << run.out() << run.err();
  run.Kill(SIGABRT);
  e2e::RunResult r = run.Finish();
  EXPECT_EQ(r.signal, SIGABRT) << r.exit_status << r.err;
  EXPECT_EQ(Cores(site.dir.path()), std::set<std::string>{});
  const std::set<std::string> outgoing = testutil::Names(site.dir / "outgoing");
  ASSERT_EQ(outgoing.size(), 1u);
  EXPECT_TRUE(outgoing.begin()->ends_with(".csv.partial")) << *outgoing.begin();
  const std::string extract = testutil::ReadFileOrDie(site.dir / "outgoing" / *outgoing.begin());
  EXPECT_TRUE(extract.starts_with(e2e::TdsExpectedFile("generate_3.expected.csv")));
  EXPECT_NE(extract.find("\n100,row-00000064,"), std::string::npos);
}

// Every byte of the process's memory, read through /proc while the server
// pauses after the login: the password is nowhere, neither in the heap nor
// on the stacks, nor in memory handed back.
TEST_F(HarvesterMemoryTest, NoCopyOfThePasswordOutlivesTheLogin) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's own memory (its shadow, the quarantine of freed blocks) "
                  "holds what the program no longer does";
#endif
  MemorySite site(server_, "generate 200 pause 30 after 100");
  e2e::ChildProcess run(e2e::HarvesterPath(), {"-passwordFile", "pw.txt"}, site.dir.path(),
                        {{"TMPDIR", (site.dir / "tmp").string()}});
  ASSERT_TRUE(site.WaitForThePause(server_, &run)) << run.out() << run.err();
  const std::string proc = "/proc/" + std::to_string(run.pid());
  std::ifstream maps(proc + "/maps");
  std::ifstream mem(proc + "/mem", std::ios::binary);
  if (!maps || !mem) {
    run.Kill();
    GTEST_SKIP() << "the memory of a process that is not dumpable is root's alone to read";
  }
  size_t read_bytes = 0;
  std::vector<std::string> found;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.empty() || perms[0] != 'r') continue;
    const size_t dash = range.find('-');
    const uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // In pieces, each after the last bytes of the one before, so that a
    // copy across two pieces is found as well.
    const size_t overlap = std::strlen(e2e::kTdsPassword) - 1;
    std::string bytes;
    for (uint64_t at = begin; at < end;) {
      const size_t keep = std::min(bytes.size(), overlap);
      bytes.erase(0, bytes.size() - keep);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(end - at, kPiece));
      bytes.resize(keep + want);
      mem.clear();
      mem.seekg(static_cast<std::streamoff>(at));
      mem.read(bytes.data() + keep, static_cast<std::streamsize>(want));
      const size_t got =
          mem ? want : static_cast<size_t>(std::max<std::streamsize>(mem.gcount(), 0));
      bytes.resize(keep + got);
      read_bytes += got;
      if (bytes.find(e2e::kTdsPassword) != std::string::npos) {
        found.push_back(line);
        break;
      }
      if (got < want) break;  // the rest of the region cannot be read
      at += want;
    }
  }
  run.Kill();
  run.Finish();
  EXPECT_GT(read_bytes, 0u);
  EXPECT_EQ(found, std::vector<std::string>{});
}

}  // namespace
