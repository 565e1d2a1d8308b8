// courier run by a scheduler: -send and -copy run one pipeline without the
// menu and tell the outcome by the exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/child_process.h"
#include "e2e/courier_site.h"
#include "e2e/run_program.h"
#include "e2e/terminal.h"
#include "testutil/loopback_http.h"
#include "testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::FieldOf;
using testutil::Names;
using testutil::WriteFileOrDie;

class CourierUnattendedTest : public e2e::CourierSite {
 protected:
  void SetUp() override {
    MakeFolders({"lookup", "outgoing", "outgoing_copied_kelvane_ids", "archive", "logs"});
  }
};

// Every file archived: status 0; a file that failed: status 3, its rows in
// the logs. The menu is never shown, and what waits on standard input is
// never read as an entry.
TEST_F(CourierUnattendedTest, EachFlagRunsItsPipelineAndTheStatusTellsWhetherAFileFailed) {
  testutil::Loopback<> server([](const httplib::Request& req, httplib::Response& res) {
    res.status = req.body.find("refuse") == std::string::npos ? 201 : 400;
  });
  WriteConfig(R"({"endpoint":")" + server.Url("/records") + R"(","csv":{"delimiter":","}})");
  struct Case {
    const char* flag;
    const char* row;  // the second row of the one input file
    int status;
    const char* first_line;
    const char* last_line;
    const char* log;  // the log table that holds the second row
  };
  const Case cases[] = {
      {"-send", "M2,3/1/2019,ok", 0, "Sending...", "Data sent, check logs", "successes"},
      {"-send", "M2,3/1/2019,refuse", 3, "Sending...", "Data sent, check logs", "transmit_errors"},
      {"-copy", "M2,3/1/2019,ok", 0, "Processing...", "CSVs copied, check outgoing directory", ""},
      {"--copy", "M2,3/1/3019,ok", 3, "Processing...", "CSVs copied, check outgoing directory",
       "read_errors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " " + c.row);
    fs::remove_all(dir_ / "logs");
    fs::create_directory(dir_ / "logs");
    WriteFileOrDie(dir_ / "outgoing/v.csv",
                   "record_id,visit_date,note\nM1,3/1/2019,ok\n" + std::string(c.row) + "\n");
    e2e::RunResult r = Run(e2e::Typed({"4", "MRN-TYPED", "back", "back"}), {c.flag});
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex(std::string(c.first_line) + "\n(.*\n)*Run summary: 1 files seen, " +
                          (c.status == 0 ? "1 archived, 0 failed" : "0 archived, 1 failed") +
                          "; .*\n" + c.last_line + "\n")))
        << r.out;
    EXPECT_EQ(Saved().count("MRN-TYPED"), 0u);
    if (*c.log != '\0') {
      EXPECT_NE(Log(c.log).find("v.csv,3,"), std::string::npos) << Log(c.log);
    }
    EXPECT_EQ(Names(dir_ / "outgoing").count("v.csv"), c.status == 0 ? 0u : 1u);
    for (const std::string& name : Names(dir_ / "archive")) fs::remove(dir_ / "archive" / name);
  }
}

// A service that is busy for a moment (503 with Retry-After: 1, twice) takes
// the row at the third try when retry is configured; its line and log row say
// so, and the file is archived. Without retry the row fails at once.
TEST_F(CourierUnattendedTest, ARowRefusedForAMomentGoesThroughAtItsThirdTryWithRetry) {
  std::mutex mu;
  std::map<std::string, int> tries;
  testutil::Loopback<> server([&](const httplib::Request& req, httplib::Response& res) {
    const std::string id = FieldOf(req.body, "record_id");
    int n = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      n = ++tries[id];
    }
    if (req.body.find("busy") != std::string::npos && n <= 2) {
      res.status = 503;
      res.set_header("Retry-After", "1");
      res.set_content("busy", "text/plain");
      return;
    }
    res.status = 201;
    res.set_content("created", "text/plain");
  });
  struct Case {
    std::string retry;  // the configuration's member, if any
    int status;
    std::string line;  // the busy row's line
    int busy_tries;    // how often the service saw the busy row
  };
  const Case cases[] = {
      {"", 3, "503 :  busy\n", 1},
      {R"("retry":{"attempts":3,"maxDelaySeconds":5},)", 0, "201 :  created (3 attempts)\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry);
    tries.clear();
    fs::remove_all(dir_ / "logs");
    fs::create_directory(dir_ / "logs");
    WriteConfig("{" + c.retry + R"("endpoint":")" + server.Url("/records") +
                R"(","csv":{"delimiter":","}})");
    WriteFileOrDie(dir_ / "outgoing/v.csv",
                   "record_id,visit_date,note\nM1,3/1/2019,busy\nM2,3/1/2019,ok\n");
    e2e::RunResult r = Run("", {"-send"});
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_NE(r.out.find("\n" + c.line + "201 :  created\n"), std::string::npos) << r.out;
    const std::string log = Log(c.status == 0 ? "successes" : "transmit_errors");
    EXPECT_NE(log.find("v.csv,2," + c.line.substr(7, c.line.size() - 8) + ","), std::string::npos)
        << log;
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(tries.size(), 2u);
    int busy = 0;
    for (const auto& [id, n] : tries) busy = std::max(busy, n);
    EXPECT_EQ(busy, c.busy_tries);
  }
}

// Three nights of courier -send over a file with a row the service always
// refuses: with skipAcceptedRows each accepted row is posted once, without
// it every night.
TEST_F(CourierUnattendedTest, AcceptedRowsArePostedOnceOverThreeNightsWithTheOption) {
  std::mutex mu;
  std::map<std::string, int> posted;
  testutil::Loopback<> server([&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++posted[FieldOf(req.body, "note")];
    }
    res.status = req.body.find("refuse") == std::string::npos ? 201 : 400;
  });
  for (const bool skip : {true, false}) {
    SCOPED_TRACE(skip);
    posted.clear();
    WriteConfig(std::string(skip ? R"({"skipAcceptedRows":true,)" : "{") + R"("endpoint":")" +
                server.Url("/records") + R"(","csv":{"delimiter":","}})");
    std::string input = "record_id,visit_date,note\n";
    for (int i = 0; i < 50; ++i)
      input += "M" + std::to_string(i) + ",3/1/2019,n" + std::to_string(i) + "\n";
    input += "M99,3/1/2019,refuse\n";
    WriteFileOrDie(dir_ / "outgoing/v.csv", input);
    for (int night = 0; night < 3; ++night) EXPECT_EQ(Run("", {"-send"}).exit_status, 3);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(posted.size(), 51u);
    for (const auto& [note, n] : posted) EXPECT_EQ(n, note == "refuse" || !skip ? 3 : 1) << note;
    fs::remove(dir_ / "outgoing/v.csv");
  }
}

// A send with skipAcceptedRows killed while it posts: the next run posts
// what the first had not recorded, so every row is posted at least once
// over the two runs, and none more than twice (only those in flight or
// answered but not yet recorded when the kill came).
TEST_F(CourierUnattendedTest, AKilledSendWithTheOptionPostsAgainAtMostWhatWasInFlight) {
  std::mutex mu;
  std::condition_variable seen;
  std::map<std::string, int> posted;
  size_t posts = 0;
  testutil::Loopback<> server([&](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::lock_guard<std::mutex> lock(mu);
      ++posted[FieldOf(req.body, "note")];
      ++posts;
    }
    seen.notify_all();
    res.status = 201;
  });
  WriteConfig(R"({"skipAcceptedRows":true,"endpoint":")" + server.Url("/records") +
              R"(","csv":{"delimiter":","}})");
  constexpr int kRows = 3000;
  std::string input = "record_id,visit_date,note\n";
  for (int i = 0; i < kRows; ++i)
    input += "M" + std::to_string(i % 700) + ",3/1/2019,n" + std::to_string(i) + "\n";
  WriteFileOrDie(dir_ / "outgoing/v.csv", input);
  {
    e2e::ChildProcess run(e2e::CourierPath(), {"-send"}, dir_.path());
    std::unique_lock<std::mutex> hold(mu);
    ASSERT_TRUE(seen.wait_for(hold, std::chrono::seconds(60), [&] { return posts >= kRows / 2; }));
    hold.unlock();
    run.Kill(SIGKILL);
    EXPECT_EQ(run.Finish().signal, SIGKILL);
  }
  EXPECT_EQ(Run("", {"-send"}).exit_status, 0);
  EXPECT_EQ(Names(dir_ / "outgoing"), std::set<std::string>{});
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(posted.size(), static_cast<size_t>(kRows));
  int twice = 0;
  for (const auto& [note, n] : posted) {
    EXPECT_LE(n, 2) << note;
    if (n == 2) ++twice;
  }
  // Accepted rows are written in groups of 32; the window is 4.
  EXPECT_LE(twice, 32 + 4);
}

// Linux only: a Windows console's line is drawn by Wine in escape sequences
// of its own. On a pipe nothing of it appears: the other tests compare
// everything printed.
TEST_F(CourierUnattendedTest, ALongRunShowsItsProgressOnATerminal) {
  if (e2e::WindowsPrograms()) GTEST_SKIP() << "the progress line's bytes are Linux's";
  testutil::Loopback<> server([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.status = 201;
  });
  WriteConfig(R"({"endpoint":")" + server.Url("/records") +
              R"(","maxPostsInFlight":1,"csv":{"delimiter":","}})");
  std::string input = "record_id,visit_date\n";
  for (int row = 0; row < 100; ++row) input += "M" + std::to_string(row) + ",3/1/2019\n";
  WriteFileOrDie(dir_ / "outgoing/v.csv", input);
  e2e::Terminal run(e2e::CourierPath(), {"-send"}, dir_.path());
  e2e::RunResult end = run.Wait();
  EXPECT_EQ(end.exit_status, 0) << run.shown();
  const std::string& raw = run.raw();
  EXPECT_TRUE(
      std::regex_search(raw, std::regex("\rv\\.csv: [0-9]+ rows, [0-9]+ rows/s, 100% read")))
      << raw;
  // The line is blanked out before the next line printed.
  EXPECT_TRUE(std::regex_search(raw, std::regex("read\r +\r201 :  \r?\n"))) << raw;
  EXPECT_NE(raw.find("Data sent, check logs"), std::string::npos) << raw;
}

// A scheduled run that starts while the last one still runs: both finish,
// each with its own run directory, and every record number posted by
// either has one Kelvane ID, the one the crosswalk file holds. The two
// files name some record numbers in common, so both runs pair them at once.
TEST_F(CourierUnattendedTest, OverlappingRunsBothFinishAndShareOnePairPerRecordNumber) {
  std::mutex mu;
  std::map<std::string, std::set<std::string>> ids_by_mrn;
  testutil::Loopback<> server([&](const httplib::Request& req, httplib::Response& res) {
    const std::string id = FieldOf(req.body, "record_id");
    const std::string mrn = FieldOf(req.body, "mrn");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      std::lock_guard<std::mutex> hold(mu);
      ids_by_mrn[mrn].insert(id);
    }
    res.status = 201;
  });
  WriteConfig(R"({"endpoint":")" + server.Url("/records") + R"(","csv":{"delimiter":","}})");
  for (const auto& [name, first] : {std::pair{"a.csv", 0}, std::pair{"b.csv", 100}}) {
    std::string input = "record_id,visit_date,mrn\n";
    for (int i = first; i < first + 200; ++i) {
      input += "M" + std::to_string(i) + ",3/1/2019,M" + std::to_string(i) + "\n";
    }
    WriteFileOrDie(dir_ / "outgoing" / name, input);
  }

  e2e::ChildProcess first(e2e::CourierPath(), {"-send"}, dir_.path());
  e2e::ChildProcess second(e2e::CourierPath(), {"-send"}, dir_.path());
  for (e2e::ChildProcess* run : {&first, &second}) {
    e2e::RunResult end = run->Finish();
    // A file the other run archived first cannot be archived again: 3.
    EXPECT_TRUE(end.exit_status == 0 || end.exit_status == 3) << end.exit_status << end.err;
    EXPECT_NE(end.out.find("Data sent, check logs"), std::string::npos) << end.out;
  }
  EXPECT_EQ(Names(dir_ / "logs").size(), 2u);
  EXPECT_EQ(Names(dir_ / "outgoing"), std::set<std::string>{});
  const std::map<std::string, std::string> saved = Saved();
  EXPECT_EQ(ids_by_mrn.size(), 300u);
  for (const auto& [mrn, ids] : ids_by_mrn) {
    ASSERT_EQ(ids.size(), 1u) << mrn;
    EXPECT_EQ(saved.count(mrn) ? saved.at(mrn) : "", *ids.begin()) << mrn;
  }
}

// A send killed while it posts (a machine switched off at night) leaves
// every ID that the service got in the crosswalk file, paired with its row's
// record number; the next run sends every file again under the same IDs.
TEST_F(CourierUnattendedTest, AKilledSendLeavesEveryIdTheServiceGotInTheCrosswalkFile) {
  std::mutex mu;
  std::condition_variable posted;
  std::map<std::string, std::set<std::string>> ids_by_mrn;
  size_t posts = 0;
  testutil::Loopback<> server([&](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::lock_guard<std::mutex> hold(mu);
      ids_by_mrn[FieldOf(req.body, "mrn")].insert(FieldOf(req.body, "record_id"));
      ++posts;
    }
    posted.notify_all();
    res.status = 201;
  });
  WriteConfig(R"({"endpoint":")" + server.Url("/records") + R"(","csv":{"delimiter":","}})");
  // Three files, each a batch of its own, naming record numbers again within
  // a file and across files.
  for (int f = 0; f < 3; ++f) {
    std::string input = "record_id,visit_date,mrn\n";
    for (int i = 0; i < 300; ++i) {
      const std::string mrn = "M" + std::to_string(f * 100 + i % 200);
      input += mrn + ",3/1/2019," + mrn + "\n";
    }
    WriteFileOrDie(dir_ / "outgoing" / ("v" + std::to_string(f) + ".csv"), input);
  }

  {
    e2e::ChildProcess run(e2e::CourierPath(), {"-send"}, dir_.path());
    std::unique_lock<std::mutex> hold(mu);
    ASSERT_TRUE(posted.wait_for(hold, std::chrono::seconds(60), [&] { return posts >= 450; }));
    hold.unlock();
    run.Kill(SIGKILL);
    EXPECT_EQ(run.Finish().signal, SIGKILL);
  }
  std::map<std::string, std::string> saved = Saved();
  {
    std::lock_guard<std::mutex> hold(mu);
    for (const auto& [mrn, ids] : ids_by_mrn) {
      ASSERT_EQ(ids.size(), 1u) << mrn;
      EXPECT_EQ(saved.count(mrn) ? saved.at(mrn) : "", *ids.begin()) << mrn;
    }
  }

  EXPECT_EQ(Run("", {"-send"}).exit_status, 0);
  EXPECT_EQ(Names(dir_ / "outgoing"), std::set<std::string>{});
  saved = Saved();
  std::lock_guard<std::mutex> hold(mu);
  EXPECT_EQ(ids_by_mrn.size(), 400u);
  for (const auto& [mrn, ids] : ids_by_mrn) {
    ASSERT_EQ(ids.size(), 1u) << mrn;
    EXPECT_EQ(saved.count(mrn) ? saved.at(mrn) : "", *ids.begin()) << mrn;
  }
}

// Posts that get no response print the fixed line; the run says why once on
// standard error, and each log row says it too: a service that never
// answers ends each post at the response limit, and an untrusted
// certificate is told apart from an outage.
TEST_F(CourierUnattendedTest, APostWithoutResponseIsLoggedWithItsCauseAndToldOncePerRun) {
  const fs::path cert = dir_ / "cert.pem", key = dir_ / "key.pem";
  const std::string make_cert =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
      " -addext subjectAltName=DNS:localhost -keyout '" +
      key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  if (std::system(make_cert.c_str()) != 0) GTEST_SKIP() << "no openssl to make a certificate";
  auto answer = [](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("slow") != std::string::npos) std::this_thread::sleep_for(2s);
    res.status = 201;
  };
  testutil::Loopback<> plain(answer);
  testutil::Loopback<httplib::SSLServer> tls(answer, cert.string().c_str(), key.string().c_str());
  struct Case {
    std::string name;
    std::string config;  // config.json up to its csv member
  };
  const Case cases[] = {
      {"no answer within the limit",
       R"({"endpoint":")" + plain.Url("/records") + R"(","responseTimeoutSeconds":1,)"},
      {"untrusted certificate",
       R"({"endpoint":")" + tls.Url("/records", "localhost", "https") + R"(",)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wine's Schannel accepts a certificate that no trusted root signed;
    // Windows refuses it as Linux does.
    if (c.name == "untrusted certificate" && e2e::UnderWine()) continue;
    fs::remove_all(dir_ / "logs");
    fs::create_directory(dir_ / "logs");
    WriteConfig(c.config + R"("csv":{"delimiter":","}})");
    WriteFileOrDie(dir_ / "outgoing/v.csv",
                   "record_id,visit_date,note\nM1,3/1/2019,slow\n"
                   "M2,3/1/2019,slow\nM3,3/1/2019,slow\n");
    e2e::RunResult r = Run("", {"-send"});
    EXPECT_EQ(r.exit_status, 3) << r.err;
    const std::string no_answer =
        "503 :  There was a problem when connecting to Kelvane. Try again later.\n";
    EXPECT_TRUE(r.out.starts_with("Sending...\n" + no_answer + no_answer + no_answer +
                                  "Number of failed files: 1\nRun summary:"))
        << r.out;
    std::smatch told;
    ASSERT_TRUE(std::regex_match(
        r.err, told, std::regex("[0-9/]{10} [0-9:]{8} No answer from Kelvane: ([^\n]+)\n")))
        << r.err;
    const std::string transmit_errors = Log("transmit_errors");
    for (const char* row : {"v.csv,2,", "v.csv,3,", "v.csv,4,"}) {
      EXPECT_NE(transmit_errors.find(std::string(row) +
                                     "There was a problem when connecting to Kelvane. Try "
                                     "again later. ("),
                std::string::npos)
          << transmit_errors;
    }
    EXPECT_NE(transmit_errors.find(told[1].str().substr(0, 20)), std::string::npos)
        << transmit_errors;
  }
}

// Flags that do not go together are refused before anything is touched.
TEST_F(CourierUnattendedTest, SendAndCopyTogetherAreRefusedBeforeAnythingIsTouched) {
  WriteConfig(R"({"endpoint":"http://127.0.0.1:9/"})");
  WriteFileOrDie(dir_ / "outgoing/v.csv", "record_id,visit_date\nM1,3/1/2019\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-send", "-copy"},
                                               {"-copy", "-send=true"},
                                               {"-sendd"},
                                               {"-check", "-send"},
                                               {"-copy", "-check"}}) {
    e2e::RunResult r = Run("", args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("-send"), std::string::npos) << r.err;
    EXPECT_TRUE(Names(dir_ / "lookup").empty());
    EXPECT_TRUE(Names(dir_ / "logs").empty());
  }
}

}  // namespace
