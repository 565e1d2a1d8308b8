// courier -check run as an operator runs it before a site's first night: it
// tells what a send would do with every file, how many record numbers would
// be paired anew, and whether the endpoint can be reached, and leaves every
// file and folder of the working directory exactly as it found them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "crosslookup/lookup_map.h"
#include "e2e/courier_site.h"
#include "e2e/run_program.h"
#include "platform/env.h"
#include "testutil/loopback_http.h"
#include "testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testutil::WriteFileOrDie;

// Every entry beneath a directory, by its path relative to it: a folder as
// "/", a file as its bytes.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).generic_string();
    tree[name] = entry.is_directory() ? "/" : testutil::ReadFileOrDie(entry.path());
  }
  return tree;
}

// What differs between two trees, one line per entry added, removed or
// changed; empty when they are the same.
std::string Changes(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
  std::string changes;
  for (const auto& [name, content] : before) {
    auto now = after.find(name);
    if (now == after.end()) {
      changes += "removed " + name + "\n";
    } else if (now->second != content) {
      changes += "changed " + name + "\n";
    }
  }
  for (const auto& [name, content] : after) {
    if (!before.contains(name)) changes += "added " + name + "\n";
  }
  return changes;
}

// The crosswalk states a site may be in when it is checked.
enum class Crosswalk { kNone, kKeyOnly, kPaired };

class CourierCheckTest : public e2e::CourierSite {
 protected:
  void SetUp() override { MakeFolders({"lookup", "outgoing", "archive", "logs"}); }

  // Pairs the record numbers as an earlier run would have.
  void Pair(const std::vector<std::string>& mrns) {
    base::Result<crosslookup::LookupMap> map =
        crosslookup::OpenLookups({platform::Env::Default(), dir_ / "lookup"});
    ASSERT_TRUE(map.err.ok()) << map.err.message();
    for (const std::string& mrn : mrns) {
      ASSERT_TRUE(map.value.TryAddMrnGetKelvaneId(mrn).err.ok());
    }
  }

  // Runs courier -check and fails the test unless the working directory is
  // the same afterwards, file for file and byte for byte.
  e2e::RunResult Check() {
    const std::map<std::string, std::string> before = Tree(dir_.path());
    e2e::RunResult r = Run("", {"-check"});
    EXPECT_EQ(Changes(before, Tree(dir_.path())), "") << r.out << r.err;
    return r;
  }
};

constexpr char kGoodFile[] =
    "record_id,visit_date,patient_age\n"
    "M1,3/1/2019,45\n"
    "M2,3/1/2019,6/30/1980\n"
    "M2,3/2/2019,\n"
    "M3,3/1/2019,7\n";

// Every row would pass and the endpoint answers: status 0; the record
// numbers that the crosswalk lacks are counted once each, and nothing is
// posted, paired or written.
TEST_F(CourierCheckTest, AGoodSitePassesAndCountsTheRecordNumbersNewToTheCrosswalk) {
  testutil::Loopback<> server(
      [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  WriteConfig(R"({"endpoint":")" + server.Url("/records") + R"(","csv":{"delimiter":","}})");
  WriteFileOrDie(dir_ / "outgoing/a.csv", kGoodFile);
  WriteFileOrDie(dir_ / "outgoing/notes.txt", "not a CSV file");
  struct Case {
    Crosswalk crosswalk;
    std::string crosswalk_line;
    int new_ids;
  };
  const Case cases[] = {
      {Crosswalk::kNone, "Crosswalk: none yet; the first run will create it", 3},
      {Crosswalk::kKeyOnly,
       "Crosswalk: only its key file so far; the first run will create the crosswalk file under "
       "that key",
       3},
      {Crosswalk::kPaired, "Crosswalk: opened, pairs held: 2", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crosswalk_line);
    if (c.crosswalk == Crosswalk::kKeyOnly) {
      Pair({});
      fs::remove(dir_ / "lookup/file.json");
    }
    if (c.crosswalk == Crosswalk::kPaired) Pair({"M1", "OTHER"});
    e2e::RunResult r = Check();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Checking...\n" + c.crosswalk_line +
                         "\n"
                         "a.csv: all 4 rows would be sent; the file would be archived\n"
                         "Check summary: 1 files seen, 1 would be archived, 0 would stay in "
                         "outgoing; 4 rows would be sent, 0 would fail; " +
                         std::to_string(c.new_ids) +
                         " new Kelvane IDs would be created\n"
                         "Endpoint: reachable\n"
                         "Check done, nothing was changed\n");
  }
  EXPECT_TRUE(server.seen().empty());
}

// With skipAcceptedRows the check passes over the rows an earlier send got
// accepted, as the next send would, and writes no record: neither for the
// file that has one nor for a file that has none yet, and a record whose
// file is gone stays until a send removes it.
TEST_F(CourierCheckTest, WithSkipAcceptedRowsTheRowsAlreadyAcceptedAreCountedAndNoRecordIsWritten) {
  testutil::Loopback<> server(
      [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  WriteConfig(R"({"skipAcceptedRows":true,"endpoint":")" + server.Url("/records") +
              R"(","csv":{"delimiter":","}})");
  WriteFileOrDie(dir_ / "outgoing/a.csv", "record_id,visit_date\nM1,3/1/2019\nM2,13/45/2019\n");
  WriteFileOrDie(dir_ / "outgoing/gone.csv", "record_id,visit_date\nM1,3/1/2019\nM2,13/45/2019\n");
  ASSERT_EQ(Run("", {"-send"}).exit_status, 3);
  fs::remove(dir_ / "outgoing/gone.csv");
  WriteFileOrDie(dir_ / "outgoing/b.csv", "record_id,visit_date\nM3,3/1/2019\n");
  ASSERT_EQ(testutil::Names(dir_ / "lookup/accepted_rows").size(), 2u);

  e2e::RunResult r = Check();
  EXPECT_EQ(r.exit_status, 3) << r.err;
  EXPECT_THAT(r.out, testing::HasSubstr("a.csv: 1 of 1 rows would fail; the file would stay in "
                                        "outgoing\nb.csv: all 1 rows would be sent; the file "
                                        "would be archived\n"));
  EXPECT_THAT(r.out, testing::HasSubstr("; 1 rows would be sent, 1 would fail, 1 would be "
                                        "skipped; 1 new Kelvane IDs would be created\n"));
  EXPECT_EQ(server.seen().size(), 2u);  // the send's posts alone
}

// Rows that a send would refuse are told with their row numbers and the
// send's words, each file gets its line, and the status is 3.
TEST_F(CourierCheckTest, RowsThatWouldFailAreToldWithTheirRowNumbers) {
  testutil::Loopback<> server(
      [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  WriteConfig(R"({"endpoint":")" + server.Url("/records") + R"(","csv":{"delimiter":","}})");
  WriteFileOrDie(dir_ / "outgoing/a.csv", kGoodFile);
  WriteFileOrDie(dir_ / "outgoing/b.csv",
                 "record_id,visit_date,patient_age\n"
                 "M1,3/1/2019,45\n"
                 ",3/1/2019,45\n"
                 "\n"
                 "M4,12/31/2999,45\n"
                 "M5,2019-03-01,45\n"
                 "M6,3/1/2019,forty\n"
                 "M7,3/1/2019\n"
                 "M8,3/1/2019,50\n");
  WriteFileOrDie(dir_ / "outgoing/c.csv", "");
  for (Crosswalk crosswalk : {Crosswalk::kNone, Crosswalk::kPaired}) {
    SCOPED_TRACE(crosswalk == Crosswalk::kNone ? "no crosswalk" : "a crosswalk");
    if (crosswalk == Crosswalk::kPaired) Pair({"M1"});
    e2e::RunResult r = Check();
    EXPECT_EQ(r.exit_status, 3) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string crosswalk_line = crosswalk == Crosswalk::kNone
                                           ? "Crosswalk: none yet; the first run will create it\n"
                                           : "Crosswalk: opened, pairs held: 1\n";
    const int new_ids = crosswalk == Crosswalk::kNone ? 4 : 3;
    EXPECT_EQ(r.out, "Checking...\n" + crosswalk_line +
                         "a.csv: all 4 rows would be sent; the file would be archived\n"
                         "b.csv row 3: Missing 'record_id'\n"
                         "b.csv row 4: The visit date is after the current date\n"
                         "b.csv row 5: The visit date is not in the proper format of MM/DD/YYYY\n"
                         "b.csv row 6: The DOB is not in the proper format of MM/DD/YYYY\n"
                         "b.csv row 7: Row formatting error\n"
                         "b.csv: 5 of 7 rows would fail; the file would stay in outgoing\n"
                         "c.csv: The file is empty\n"
                         "Check summary: 3 files seen, 1 would be archived, 2 would stay in "
                         "outgoing; 6 rows would be sent, 5 would fail; " +
                         std::to_string(new_ids) +
                         " new Kelvane IDs would be created\n"
                         "Endpoint: reachable\n"
                         "Check done, nothing was changed\n");
  }
}

// Without archive a send could move no file there: each file whose rows
// would all pass is told as it would fail.
TEST_F(CourierCheckTest, WithoutArchiveEveryFileWouldStayInOutgoing) {
  testutil::Loopback<> server(
      [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  WriteConfig(R"({"endpoint":")" + server.Url("/records") + R"(","csv":{"delimiter":","}})");
  WriteFileOrDie(dir_ / "outgoing/a.csv", kGoodFile);
  fs::remove(dir_ / "archive");
  e2e::RunResult r = Check();
  EXPECT_EQ(r.exit_status, 3) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\na\\.csv: Error when moving file to archive: [^\n]*archive[^\n]*\n"
                        "a\\.csv: 0 of 4 rows would fail; the file would stay in outgoing\n"
                        "Check summary: 1 files seen, 0 would be archived, 1 would stay in "
                        "outgoing;")))
      << r.out;
}

// An endpoint that cannot be reached fails the check although every file
// would pass, and the operator is told why in words: a misspelled host
// name, a certificate that no trusted root signed.
TEST_F(CourierCheckTest, AnEndpointThatCannotBeReachedIsToldWithItsCause) {
  const fs::path cert = dir_ / "cert.pem", key = dir_ / "key.pem";
  const std::string make_cert =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
      " -addext subjectAltName=DNS:localhost -keyout '" +
      key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  if (std::system(make_cert.c_str()) != 0) GTEST_SKIP() << "no openssl to make a certificate";
  testutil::Loopback<httplib::SSLServer> tls(
      [](const httplib::Request&, httplib::Response& res) { res.status = 201; },
      cert.string().c_str(), key.string().c_str());
  WriteFileOrDie(dir_ / "outgoing/a.csv", kGoodFile);
  struct Case {
    std::string name;
    std::string endpoint;
    std::string cause;  // a regular expression
  };
  const Case cases[] = {
      // The .invalid domain never resolves.
      {"misspelled host", "https://kelvane.invalid/records",
       "[Cc]ould ?n.t resolve host.*kelvane\\.invalid.*"},
      {"untrusted certificate", tls.Url("/records", "localhost", "https"), ".*certificate.*"},
  };
  for (Crosswalk crosswalk : {Crosswalk::kNone, Crosswalk::kPaired}) {
    if (crosswalk == Crosswalk::kPaired) Pair({"M1"});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Wine's Schannel accepts a certificate that no trusted root signed;
      // Windows refuses it as Linux does.
      if (c.name == "untrusted certificate" && e2e::UnderWine()) continue;
      WriteConfig(R"({"endpoint":")" + c.endpoint + R"(","csv":{"delimiter":","}})");
      e2e::RunResult r = Check();
      EXPECT_EQ(r.exit_status, 3) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(std::regex_search(
          r.out, std::regex("a\\.csv: all 4 rows would be sent; the file would be archived\n"
                            "Check summary: [^\n]*\n"
                            "Endpoint: not reachable: " +
                            c.cause +
                            "\n"
                            "Check done, nothing was changed\n$")))
          << r.out;
    }
  }
  EXPECT_TRUE(tls.seen().empty());
}

// What stops a send before its first row stops the check the same way, with
// the same status and the same first line on standard error, and the check
// changes nothing on the way: a configuration that does not load, a
// crosswalk file that does not open, an unusable key file. With the key file
// gone, a send would make a new key that cannot open the crosswalk; the check
// makes none, and ends as the send would. Without logs or lookup, the send
// cannot create what it makes in them, the check cannot list them: each
// says so in its own words, and ends with the send's status.
TEST_F(CourierCheckTest, WhatWouldStopASendStopsTheCheckAsItWouldTheSend) {
  struct Case {
    std::string name;
    std::string config;     // "" for none
    std::string key;        // the key file's new text, or "-" to remove it, "" to keep it
    std::string crosswalk;  // the crosswalk file's new text, "" to keep it
    int status;
    bool same_text;      // the check's first line on standard error is the send's
    bool logs = true;    // whether the logs folder is there
    bool lookup = true;  // whether the lookup folder is there
  };
  const Case cases[] = {
      {"no configuration", "", "", "", 1, true},
      {"configuration not JSON", "{", "", "", 1, true},
      {"crosswalk file edited", "{}", "", "00\n", 2, true},
      {"key file too short", "{}", "0011\n", "", 2, true},
      {"key file gone", "{}", "-", "", 2, false},
      {"no logs folder", "{}", "", "", 1, false, false},
      {"no lookup folder", "{}", "", "", 2, false, true, false},
  };
  // The log line's text, without its date and time.
  const auto first_line = [](const std::string& err) {
    const std::string line = err.substr(0, err.find('\n'));
    return line.size() > 20 ? line.substr(20) : line;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "lookup");
    fs::create_directory(dir_ / "lookup");
    Pair({"M1"});
    fs::remove(dir_ / "config.json");
    fs::remove_all(dir_ / "logs");
    if (c.logs) fs::create_directory(dir_ / "logs");
    if (!c.config.empty()) WriteConfig(c.config);
    if (c.key == "-") {
      fs::remove(dir_ / "lookup/file.txt");
    } else if (!c.key.empty()) {
      fs::permissions(dir_ / "lookup/file.txt", fs::perms::owner_write, fs::perm_options::add);
      WriteFileOrDie(dir_ / "lookup/file.txt", c.key);
    }
    if (!c.crosswalk.empty()) WriteFileOrDie(dir_ / "lookup/file.json", c.crosswalk);
    if (!c.lookup) fs::remove_all(dir_ / "lookup");
    WriteFileOrDie(dir_ / "outgoing/a.csv", kGoodFile);

    e2e::RunResult check = Check();
    EXPECT_EQ(check.exit_status, c.status) << check.err;
    // Start-up failures come before the first line; the rest after it.
    EXPECT_EQ(check.out.empty(), c.logs) << check.out;
    e2e::RunResult send = Run("", {"-send"});
    EXPECT_EQ(send.exit_status, c.status) << send.err;
    if (c.same_text) {
      EXPECT_EQ(first_line(check.err), first_line(send.err));
    }
    EXPECT_NE(first_line(check.err), "");
  }
}

}  // namespace
