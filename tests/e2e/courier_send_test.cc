// Menu option 1 as an operator runs it, against an HTTP server on 127.0.0.1:
// the posts, the console, the run's logs, and which files move to archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/courier_site.h"
#include "e2e/run_program.h"
#include "testutil/loopback_http.h"
#include "testutil/temp_dir.h"

namespace {

using e2e::FieldOf;
using e2e::kLogHeader;
using e2e::kRootMenu;
using e2e::kSendScreens;
using e2e::Typed;

namespace fs = std::filesystem;
using testutil::Names;
using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;

// No server in these tests sends a 503. The program prints this line itself when a request ends
// without a usable answer, be it a refused connection, a dropped one, a redirect loop or a
// rejected certificate.
const std::string kNoResponse =
    "503 :  There was a problem when connecting to Kelvane. Try again later.";

// How a log file writes a field that holds quotes.
std::string Quoted(const std::string& s) {
  // Wraps the text in quotes and doubles the quotes inside it, so {"id":""} becomes
  // "{""id"":""""}". It quotes whatever it is given; a caller whose field may need no quotes has
  // to decide that first.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Builds the exact text of a post from the inner members of "fields". Callers must list those
// members in alphabetical order, as the program posts them, because bodies are compared as text
// and not as parsed JSON.
std::string Body(const std::string& fields) {
  return R"({"id":"","facilityId":"","fields":{)" + fields + "}}";
}

// SetUp makes only the folders. The endpoint holds a port that is known once a server is up, so
// each test starts its server, then writes the config, then runs the program.
class CourierSendTest : public e2e::CourierSite {
 protected:
  void SetUp() override { MakeFolders({"lookup", "outgoing", "archive", "logs"}); }

  void Configure(const std::string& endpoint) {
    // The endpoint is pasted into the JSON without escaping, so it must hold no quote or
    // backslash. There is no column map here, so the input files use the names record_id,
    // visit_date and patient_age themselves.
    WriteConfig(R"({"endpoint":")" + endpoint +
                R"(","token":"tok","requestHeaders":{"x-site":"demo"},)"
                R"("multiSelectSeparator":{"delimiter":";"},"csv":{"delimiter":","}})");
  }

  // Runs option 1 once; returns what it printed between its announcements.
  std::string Send(std::string* err = nullptr) { return RunPipeline(kSendScreens, err); }
};

TEST_F(CourierSendTest, PostsValidRowsLogsEveryOutcomeAndArchivesFullyAcceptedFiles) {
  // The answer depends on the body alone, not on a count of requests, because posts may arrive in
  // any order. Only the row whose note is "reject" gets a 400.
  testutil::Loopback<> server([](const httplib::Request& req, httplib::Response& res) {
    const bool reject = req.body.find(R"("note":"reject")") != std::string::npos;
    res.status = reject ? 400 : 201;
    res.set_content(reject ? "rejected" : "created", "text/plain");
  });
  Configure(server.Url("/records"));
  // The two dx columns are posted as one field, J45.909;E11.9 for row 2 and plain I10 for row 3,
  // where the second is empty. A birth date in patient_age is posted as an age, and an empty age
  // is posted as an empty string, not refused.
  WriteFileOrDie(dir_ / "outgoing/a.csv",
                 "record_id,visit_date,patient_age,dx,dx\n"
                 "MRN-A1,3/1/2019,5/15/1980,J45.909,E11.9\n"
                 "MRN-A2,11/2/2019,,I10,\n");
  // Row 2 holds a quoted field with doubled quotes, read as <b> & "c". The age 007 must be posted
  // as it stands, which shows that ages given as digits are not turned into numbers.
  WriteFileOrDie(dir_ / "outgoing/b.csv",
                 "record_id,visit_date,patient_age,note\n"
                 "MRN-A1,1/5/2021,42,\"<b> & \"\"c\"\"\"\n"  // 2
                 "MRN-B1,1/6/2021,007,reject\n"              // 3
                 "MRN-B2,,42,x\n"                            // 4
                 "MRN-\xff,1/7/2021,42,x\n");                // 5
  // With no rows there is nothing to post and nothing to fail, so this file is archived.
  WriteFileOrDie(dir_ / "outgoing/c.csv", "record_id,visit_date\n");
  WriteFileOrDie(dir_ / "outgoing/empty.csv", "");
  WriteFileOrDie(dir_ / "outgoing/data.CSV", "record_id,visit_date\nMRN-C1,1/1/2020\n");
  WriteFileOrDie(dir_ / "outgoing/notes.txt", "record_id,visit_date\nMRN-C2,1/1/2020\n");

  const std::string out = Send();
  // Although posts overlap, the lines follow file and row order, and the messages for rows that
  // were never posted take their own place among the answers. The three bad rows of b.csv count as
  // one failed file, and empty.csv is the second.
  EXPECT_EQ(out,
            "201 :  created\n"
            "201 :  created\n"
            "201 :  created\n"
            "400 :  rejected\n"
            "Missing 'visit_date' b.csv\n"
            "The record_id is not valid UTF-8 b.csv\n"
            "The file is empty empty.csv\n"
            "Number of failed files: 2\n");

  // Valid rows made pairs, the rejected one too; one record number, one ID.
  const std::map<std::string, std::string> ids = Saved();
  // MRN-A1 stands in both files and has one ID. The rows without a visit date or with a broken
  // record number make no pair, which leaves A1, A2 and B1.
  ASSERT_EQ(ids.size(), 3u);
  const std::string a1 = ids.at("MRN-A1"), a2 = ids.at("MRN-A2"), b1 = ids.at("MRN-B1");
  const std::vector<std::string> bodies = {
      Body(R"("dx":"J45.909;E11.9","patient_age":"39","record_id":")" + a1 +
           R"(","visit_date":"3/1/2019")"),
      Body(R"("dx":"I10","patient_age":"","record_id":")" + a2 + R"(","visit_date":"11/2/2019")"),
      Body(R"("note":"\u003cb\u003e \u0026 \"c\"","patient_age":"42","record_id":")" + a1 +
           R"(","visit_date":"1/5/2021")"),
      Body(R"("note":"reject","patient_age":"007","record_id":")" + b1 +
           R"(","visit_date":"1/6/2021")"),
  };
  // Posts go several at once, so they may reach the server in another order
  // (one patient's in theirs: see the window test).
  const std::vector<testutil::Seen> seen = server.seen();
  // A multiset ignores the order of arrival but still counts, so a row posted twice would show; a
  // plain set would hide it.
  std::multiset<std::string> seen_bodies;
  for (const testutil::Seen& post : seen) {
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/records");
    seen_bodies.insert(post.body);
    EXPECT_EQ(post.Values("Authorization"), std::vector<std::string>{"Bearer tok"});
    EXPECT_EQ(post.Values("Accept"), std::vector<std::string>{"application/json"});
    // The config writes this name as x-site; HTTP header names ignore case.
    EXPECT_EQ(post.Values("X-Site"), std::vector<std::string>{"demo"});
  }
  EXPECT_EQ(seen_bodies, std::multiset<std::string>(bodies.begin(), bodies.end()));

  // The Data column holds the posted text unchanged.
  EXPECT_EQ(Log("successes"), kLogHeader + "a.csv,2,created," + Quoted(bodies[0]) + "\n" +
                                  "a.csv,3,created," + Quoted(bodies[1]) + "\n" +
                                  "b.csv,2,created," + Quoted(bodies[2]) + "\n");
  EXPECT_EQ(Log("transmit_errors"), kLogHeader + "b.csv,3,rejected," + Quoted(bodies[3]) + "\n");
  EXPECT_EQ(Log("read_errors"), kLogHeader +
                                    "b.csv,4,Missing 'visit_date'\n"
                                    "b.csv,5,The record_id is not valid UTF-8\n"
                                    "empty.csv,,File is empty\n");
  // Record numbers stay in the crosswalk.
  for (const std::string& text :
       {out, Log("successes"), Log("transmit_errors"), Log("read_errors")}) {
    // Each record number in the input files starts with MRN-, so this one search covers them all.
    EXPECT_EQ(text.find("MRN-"), std::string::npos) << text;
  }

  const std::string stamp = Stamp();
  // b.csv stays behind although its row 2 was accepted: one refused or invalid row keeps the whole
  // file in outgoing.
  EXPECT_EQ(Names(dir_ / "archive"), (std::set<std::string>{stamp + ".a.csv", stamp + ".c.csv"}));
  EXPECT_EQ(Names(dir_ / "outgoing"),
            (std::set<std::string>{"b.csv", "data.CSV", "empty.csv", "notes.txt"}));
}

// How the server behaves, and what becomes of a file of one valid row.
TEST_F(CourierSendTest, OnlyA201ArchivesAndEveryOtherAnswerIsATransmitError) {
  // 100 << 20 is 104,857,600 bytes. The handler below captures this string by reference, so it
  // must outlive the servers made in the loop.
  const std::string big(100 << 20, 'x');
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Where the cause of a failure in the HTTP layer shows.
  enum class Cause {
    kNone,
    // No response: the line is the fixed one; the log row and standard error
    // give the cause.
    kNoAnswer,
    // An answer cut short: the line says so, the cause in parentheses, then
    // what arrived ("cut"), and the log row gives the same text.
    kCutShort,
  };
  struct Case {
    const char* what;
    Answer answer;  // none: nothing listens
    // Looked at only when answer is empty; it then picks a server that closes the connection
    // without a reply.
    bool drop = false;
    std::string line;  // for kCutShort, up to the cause
    // Decides more than the archive check: it also selects the log table the row must be in and
    // whether the count of failed files is printed.
    bool archived;
    Cause cause = Cause::kNone;
  };
  const std::vector<Case> cases = {
      {"201 with an empty body", [](const auto&, auto& res) { res.status = 201; }, false,
       "201 :  ", true},
      {"200 is not accepted",
       [](const auto&, auto& res) {
         res.status = 200;
         res.set_content("ok", "text/plain");
       },
       false, "200 :  ok", false},
      {"a slow answer is waited for",
       [](const auto&, auto& res) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
         res.status = 201;
         res.set_content("late", "text/plain");
       },
       false, "201 :  late", true},
      {"redirects in a loop", [](const auto&, auto& res) { res.set_redirect("/records", 302); },
       false, kNoResponse, false, Cause::kNoAnswer},
      {"a 100 MB answer",
       [&big](const auto&, auto& res) {
         res.status = 201;
         res.set_content(big, "text/plain");
       },
       false, "201 :  " + big, true},
      {"a 201 whose body breaks off",
       [](const auto&, auto& res) {
         res.status = 201;
         // The answer promises 100 bytes, sends 3 and stops. The 201 has already gone out by then,
         // so this case shows that the status alone does not archive a file: the body must arrive
         // whole.
         res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
           sink.write("cut", 3);
           return false;
         });
       },
       false, "201 :  The answer from Kelvane was cut short", false, Cause::kCutShort},
      {"the connection closed unanswered", nullptr, true, kNoResponse, false, Cause::kNoAnswer},
      {"nothing listening", nullptr, false, kNoResponse, false, Cause::kNoAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Logs and archive are emptied for each case, so what is found there afterwards belongs to
    // this run alone. The lookup folder is left as it is. The input is written anew because an
    // earlier case may have archived it.
    fs::remove_all(dir_ / "logs");
    fs::create_directory(dir_ / "logs");
    for (const std::string& name : Names(dir_ / "archive")) fs::remove(dir_ / "archive" / name);
    WriteFileOrDie(dir_ / "outgoing/v.csv", "record_id,visit_date\nMRN-V1,3/1/2019\n");

    // Both pointers are declared outside the branches so that the chosen server lives until the
    // end of the iteration, past the run of the program.
    std::unique_ptr<testutil::Loopback<>> answering;
    std::unique_ptr<testutil::Loopback<testutil::DroppingServer>> dropping;
    if (c.answer) {
      answering = std::make_unique<testutil::Loopback<>>(c.answer);
      Configure(answering->Url("/records"));
    } else if (c.drop) {
      dropping =
          std::make_unique<testutil::Loopback<testutil::DroppingServer>>([](const auto&, auto&) {});
      Configure(dropping->Url("/records"));
    } else {
      // The inner block starts a server just to get a port number and destroys it before the
      // program runs, so the address is well formed but nobody answers there.
      int port;
      {
        testutil::Loopback<> gone([](const auto&, auto&) {});
        port = gone.port();
      }
      Configure("http://127.0.0.1:" + std::to_string(port) + "/records");
    }

    std::string err;
    const std::string out = Send(&err);
    const std::string line = out.substr(0, out.find('\n'));
    // 26 is the length of "Number of failed files: 1" with its line feed, and the 1 is the line
    // feed of the answer's own line. So the output has no further lines.
    EXPECT_EQ(out.size(), line.size() + 1 + (c.archived ? 0 : 26));
    // The separator " :  " is four characters long, so "200 :  ok" leaves "ok", and an answer
    // without a body leaves an empty string.
    std::string logged = line.substr(line.find(" :  ") + 4);
    std::smatch told;
    switch (c.cause) {
      case Cause::kNone:
        // EXPECT_EQ would print both strings on a mismatch, 100 MB each in one case; this prints
        // at most 200 characters.
        EXPECT_TRUE(line == c.line) << line.substr(0, 200);
        EXPECT_EQ(err, "");
        break;
      case Cause::kNoAnswer:
        EXPECT_EQ(line, c.line);
        // The whole of standard error must be one line of date, time and cause, since the dot does
        // not match a line feed. The captured cause is then added in parentheses to the text
        // expected in the log row.
        EXPECT_TRUE(std::regex_match(
            err, told, std::regex("[0-9/]{10} [0-9:]{8} No answer from Kelvane: (.+)\n")))
            << err;
        logged += " (" + told[1].str() + ")";
        break;
      case Cause::kCutShort:
        // The cause is already part of the printed line, so logged holds it and nothing is added
        // as in the case above.
        EXPECT_TRUE(std::regex_match(line, std::regex(e2e::RegexQuote(c.line) + R"( \(.+\): cut)")))
            << line;
        EXPECT_EQ(err, "");
        break;
    }
    const std::string id = Saved().at("MRN-V1");
    // A log field is quoted only if it holds a comma, a quote or a line break: ok is written bare,
    // while a cause with a comma in it puts the whole message in quotes. The body always holds
    // quotes, so it is always quoted.
    const bool plain = logged.find_first_of(",\"\r\n") == std::string::npos;
    const std::string row = "v.csv,2," + (plain ? logged : Quoted(logged)) + "," +
                            Quoted(Body(R"("record_id":")" + id + R"(","visit_date":"3/1/2019")")) +
                            "\n";
    if (c.archived) {
      EXPECT_EQ(Names(dir_ / "archive"), std::set<std::string>{Stamp() + ".v.csv"});
      EXPECT_EQ(Log("successes"), kLogHeader + row);
    } else {
      EXPECT_EQ(out.substr(line.size() + 1), "Number of failed files: 1\n");
      EXPECT_TRUE(Names(dir_ / "archive").empty());
      EXPECT_EQ(Log("transmit_errors"), kLogHeader + row);
    }
    EXPECT_EQ(Names(dir_ / "outgoing").count("v.csv"), c.archived ? 0u : 1u);
  }
}

// Posts go several at once (maxPostsInFlight), and their answers come back
// out of order, some refused; the console lines and log rows still come in
// row order, and the rows of one patient are never in flight together and
// reach the service in row order.
TEST_F(CourierSendTest, AWindowOfPostsReportsInRowOrderAndKeepsEachPatientsRowsInOrder) {
  // Guards the maps, counters and flags below, which the handler changes from several server
  // threads at once.
  std::mutex mu;
  std::map<std::string, int> in_flight_by_id;
  std::map<std::string, int> last_row_by_id;
  int in_flight = 0, most_in_flight = 0;
  bool overlap = false, overtaken = false;
  testutil::Loopback<> server([&](const httplib::Request& req, httplib::Response& res) {
    const std::string id = FieldOf(req.body, "record_id");
    const int row = std::stoi(FieldOf(req.body, "row"));
    {
      std::lock_guard<std::mutex> hold(mu);
      // Each post is counted on arrival, so a count of 2 means a second row of this patient came
      // before the first was answered. The next check catches a row that arrives after a later
      // one, such as row 3 when row 4 was the last seen.
      if (++in_flight_by_id[id] > 1) overlap = true;
      if (last_row_by_id.count(id) && last_row_by_id[id] > row) overtaken = true;
      last_row_by_id[id] = row;
      most_in_flight = std::max(most_in_flight, ++in_flight);
    }
    // Rows 0 to 4 wait 0, 30, 60, 15 and 45 ms, and the pattern repeats, so row 3 can be answered
    // before row 2. The mutex is not held here; if it were, the posts would pass one at a time and
    // the window could not be observed.
    std::this_thread::sleep_for(std::chrono::milliseconds(row * 7 % 5 * 15));
    {
      // The post is taken off the counts before its answer goes out. Otherwise the patient's next
      // row, sent as soon as that answer arrives, could be counted as an overlap.
      std::lock_guard<std::mutex> hold(mu);
      --in_flight_by_id[id];
      --in_flight;
    }
    const bool refuse = row % 5 == 0;
    res.status = refuse ? 400 : 201;
    res.set_content((refuse ? "refused " : "created ") + std::to_string(row), "text/plain");
  });
  WriteConfig(R"({"endpoint":")" + server.Url("/records") +
              R"(","maxPostsInFlight":8,"csv":{"delimiter":","}})");
  // Three rows for each patient, one after another.
  std::string input = "record_id,visit_date,row\n";
  std::string want;
  // row / 3 gives P0 for rows 0 to 2 and P19 for rows 57 to 59, so 20 patients. With a patient's
  // rows next to each other, a window of 8 always has rows that must wait for an earlier one.
  for (int row = 0; row < 60; ++row) {
    input += "P" + std::to_string(row / 3) + ",3/1/2019," + std::to_string(row) + "\n";
    want += row % 5 == 0 ? "400 :  refused " : "201 :  created ";
    want += std::to_string(row) + "\n";
  }
  WriteFileOrDie(dir_ / "outgoing/w.csv", input);

  EXPECT_EQ(Send(), want + "Number of failed files: 1\n");
  EXPECT_FALSE(overlap);
  EXPECT_FALSE(overtaken);
  // The peak depends on timing, so only its limits are checked: more than one post at a time, and
  // no more than the configured 8.
  EXPECT_GT(most_in_flight, 1);
  EXPECT_LE(most_in_flight, 8);
  // Each log's rows in row order: the row numbers of the file, 2 onwards.
  for (const char* table : {"successes", "transmit_errors"}) {
    // The leading line feed ties the match to the start of a row. The header's own line feed
    // serves the first row, so no row is missed.
    std::regex row_number("\nw\\.csv,([0-9]+),");
    const std::string log = Log(table);
    int last = 0, rows = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), row_number);
         it != std::sregex_iterator(); ++it, ++rows) {
      const int n = std::stoi((*it)[1]);
      EXPECT_GT(n, last) << table;
      last = n;
    }
    // Of the rows 0 to 59, the 12 multiples of 5 are refused and the other 48 accepted.
    EXPECT_EQ(rows, std::string(table) == "successes" ? 48 : 12);
  }
}

TEST_F(CourierSendTest, AFileThatCannotBeArchivedFailsAndTheRunGoesOnToItsLogs) {
  testutil::Loopback<> server([](const auto&, auto& res) { res.status = 201; });
  Configure(server.Url("/records"));
  // The posts succeed and only the move afterwards fails, since its target folder is gone.
  fs::remove(dir_ / "archive");
  WriteFileOrDie(dir_ / "outgoing/a.csv", "record_id,visit_date\nMRN-A1,3/1/2019\n");
  WriteFileOrDie(dir_ / "outgoing/b.csv", "record_id,visit_date\nMRN-B1,3/1/2019\n");

  EXPECT_EQ(Send(),
            "201 :  \n"
            "Error when moving file to archive a.csv\n"
            "201 :  \n"
            "Error when moving file to archive b.csv\n"
            "Number of failed files: 2\n");
  const std::string errors = Log("read_errors");
  // Only the start of the row is fixed, as the error text that follows comes from the system.
  EXPECT_TRUE(errors.starts_with(kLogHeader + "a.csv,,File archive error,")) << errors;
  EXPECT_NE(errors.find("\nb.csv,,File archive error,"), std::string::npos) << errors;
  const std::string successes = Log("successes");
  // Three line feeds are the header and one row for each file: an accepted post stays logged as a
  // success even when its file cannot be archived.
  EXPECT_EQ(std::count(successes.begin(), successes.end(), '\n'), 3) << successes;
  EXPECT_EQ(Names(dir_ / "outgoing"), (std::set<std::string>{"a.csv", "b.csv"}));
}

TEST_F(CourierSendTest, RunsInOneSecondEachKeepTheirOwnLogs) {
  testutil::Loopback<> server([](const auto&, auto& res) { res.status = 201; });
  Configure(server.Url("/records"));
  // The missing visit date keeps the file in outgoing. A valid row would be accepted and archived
  // by the first run, and the other two would have nothing to log.
  WriteFileOrDie(dir_ / "outgoing/a.csv", "record_id,visit_date\nMRN-A1,\n");
  // One process runs option 1 three times in a row, fast enough to share a second. The checks hold
  // as well if the clock ticks in between.
  e2e::RunResult r = Run(Typed({"1", "1", "1", "back"}));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::set<std::string> runs = Names(dir_ / "logs");
  ASSERT_EQ(runs.size(), 3u);
  for (const std::string& run : runs) {
    EXPECT_EQ(ReadFileOrDie(dir_ / "logs" / run / "read_errors.csv"),
              kLogHeader + "a.csv,2,Missing 'visit_date'\n");
  }
}

// A certificate that no trusted root signed ends the connection before the
// post: the row is a transmit error and the server reads nothing.
TEST_F(CourierSendTest, AServerWithAnUntrustedCertificateGetsNoPost) {
  if (e2e::UnderWine()) {
    GTEST_SKIP() << "Wine's Schannel accepts a certificate that no trusted root signed; "
                    "Windows refuses it as Linux does";
  }
  const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
  // The certificate names localhost, and the endpoint uses that name too, so the missing trusted
  // signature is the only reason to refuse it. -nodes leaves the key without a passphrase, so the
  // server can load it unattended.
  const std::string make_certificate =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
      " -addext subjectAltName=DNS:localhost -keyout '" +
      key + "' -out '" + cert + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make_certificate.c_str()), 0) << "no openssl command";
  testutil::Loopback<httplib::SSLServer> server([](const auto&, auto& res) { res.status = 201; },
                                                cert.c_str(), key.c_str());
  Configure("https://localhost:" + std::to_string(server.port()) + "/records");
  WriteFileOrDie(dir_ / "outgoing/v.csv", "record_id,visit_date\nMRN-V1,3/1/2019\n");

  std::string err;
  EXPECT_EQ(Send(&err), kNoResponse + "\nNumber of failed files: 1\n");
  // The operator is told why, where an outage would read the same.
  EXPECT_TRUE(std::regex_match(
      err, std::regex("[0-9/]{10} [0-9:]{8} No answer from Kelvane: .*certificate.*\n")))
      << err;
  // The TLS handshake fails before any HTTP request is written, so no patient data reaches this
  // server.
  EXPECT_TRUE(server.seen().empty());
  EXPECT_EQ(Names(dir_ / "outgoing"), std::set<std::string>{"v.csv"});
}

TEST_F(CourierSendTest, AnEndpointThatIsNoURLEndsTheRunBeforeAnyLog) {
  // The space in the path is what makes this URL invalid.
  Configure("http://127.0.0.1:1/a b");
  WriteFileOrDie(dir_ / "outgoing/a.csv", "record_id,visit_date\nMRN-A1,3/1/2019\n");
  // Run is used here and not Send, because the program ends with status 1 during the run. The
  // output stops after the opening announcement, with no second menu and no closing line, although
  // "back" was typed.
  e2e::RunResult r = Run(Typed({"1", "back"}));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, kRootMenu + kSendScreens.start);
  EXPECT_TRUE(std::regex_search(r.err, std::regex("not a valid URL"))) << r.err;
  // The run's claimed log directory stays, empty.
  EXPECT_TRUE(Names(dir_ / "logs" / Stamp()).empty());
  EXPECT_EQ(Names(dir_ / "outgoing"), std::set<std::string>{"a.csv"});
}

}  // namespace
