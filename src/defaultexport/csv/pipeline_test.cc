// The walk both pipelines share, run in a workspace in a temporary directory
// with a recording web service client, a clock that stands still, files that
// can be made to fail part-way, and a console that keeps what was printed.
#include "defaultexport/csv/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "crosslookup/lookup_map.h"
#include "defaultexport/csv/exporter.h"
#include "testutil/failing_file.h"
#include "testutil/fake_clock_env.h"
#include "testutil/string_console.h"
#include "testutil/temp_dir.h"
#include "workspace/workspace.h"

namespace defaultexport::csv {
namespace {

namespace fs = std::filesystem;
using testutil::Names;
using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;
using workspace::ReadErrorName;
using workspace::SuccessName;
using workspace::TransmitErrorName;
using namespace std::string_literals;

// 15 June 2024, noon: the run timestamp and "today" of every run here.
constexpr platform::CivilTime kNow{2024, 6, 15, 12, 0, 0};
constexpr char kStamp[] = "20240615120000";

// Answers every post as told, and keeps the bodies.
class RecordingClient : public webservice::Client {
 public:
  base::Result<webservice::PostResult> DoPost(std::string_view data) override {
    posts.emplace_back(data);
    return answer(posts.size());
  }
  std::vector<std::string> posts;
  // The Idempotency-Key of every post given in a batch, in order.
  std::vector<std::string> idempotency_keys;
  base::Error DoPosts(std::span<const webservice::Post> batch,
                      std::vector<webservice::PostResult>* results) override {
    for (const webservice::Post& post : batch) idempotency_keys.emplace_back(post.idempotency_key);
    return Client::DoPosts(batch, results);
  }
  // The answer to the n-th post, counted from 1.
  std::function<base::Result<webservice::PostResult>(size_t n)> answer = [](size_t) {
    return base::Result<webservice::PostResult>{{201, "created", false, ""}, base::Error()};
  };

  // With swapped set, a batch is taken in steps: each ContinuePosts answers
  // one more post, the second of every two before the first (posts 1, 0, 3,
  // 2, ...), its message "post <its place in the batch>"; each call told to
  // wait first calls on_wait with how many posts from the first on have
  // their answer.
  bool swapped = false;
  std::function<void(size_t answered)> on_wait = [](size_t) {};

  base::Error StartPosts(std::span<const webservice::Post> batch,
                         std::vector<webservice::PostResult>* results) override {
    if (!swapped) return Client::StartPosts(batch, results);
    batch_ = batch;
    results_ = results;
    results->assign(batch.size(), webservice::PostResult{});
    answered_.assign(batch.size(), false);
    steps_ = 0;
    return {};
  }
  size_t ContinuePosts(bool wait) override {
    if (!swapped) return Client::ContinuePosts(wait);
    if (wait) on_wait(Answered());
    if (steps_ < batch_.size()) {
      const size_t i = (steps_ ^ 1) < batch_.size() ? steps_ ^ 1 : steps_;
      ++steps_;
      posts.emplace_back(batch_[i].body);
      (*results_)[i] = {201, "post " + std::to_string(i), false, ""};
      answered_[i] = true;
    }
    return Answered();
  }

 private:
  size_t Answered() const {
    size_t n = 0;
    while (n < answered_.size() && answered_[n]) ++n;
    return n;
  }

  std::span<const webservice::Post> batch_;
  std::vector<webservice::PostResult>* results_ = nullptr;
  std::vector<bool> answered_;
  size_t steps_ = 0;
};

// The real file system with a clock that stands still, and files (inputs,
// copies, the crosswalk) that can be made to fail.
class PipelineEnv : public testutil::FakeClockEnv {
 public:
  PipelineEnv() : FakeClockEnv(kNow) {}

  // A Unix clock that stands still, so that every run takes 0.0 s however
  // loaded the machine (the summary gives the seconds).
  int64_t NowUnixNanos() override { return 0; }

  base::Result<std::unique_ptr<platform::SequentialFile>> OpenSequential(
      const fs::path& path) override {
    auto opened = FakeClockEnv::OpenSequential(path);
    if (!opened.err.ok() || path.filename() != fail_reads_of) return opened;
    return {std::make_unique<testutil::FailingReadFile>(std::move(opened.value), read_bytes,
                                                        fail_reads_of),
            base::Error()};
  }
  base::Result<std::unique_ptr<platform::WritableFile>> CreateTruncate(
      const fs::path& path) override {
    auto created = FakeClockEnv::CreateTruncate(path);
    if (!created.err.ok() || !path.filename().string().starts_with(fail_writes_of + ".")) {
      return created;
    }
    return {std::make_unique<testutil::FailingWriteFile>(std::move(created.value), appends, "copy"),
            base::Error()};
  }
  base::Error Rename(const fs::path& from, const fs::path& to) override {
    if (fail_crosswalk_saves && to.filename() == "file.json") {
      return base::Error("rename " + from.string() + ": injected failure", base::ErrorKind::kIO);
    }
    return FakeClockEnv::Rename(from, to);
  }

  std::string fail_reads_of;   // name of the input whose reads fail
  size_t read_bytes = 0;       // bytes read before they do
  std::string fail_writes_of;  // name of the input whose copy fails
  size_t appends = 0;          // appends taken before they do
  bool fail_crosswalk_saves = false;
};

using Pipeline = RunResult (csvExporter::*)();

class PipelineTest : public testing::Test {
 protected:
  PipelineTest() {
    for (const fs::path& dir :
         {ws_.Lookup(), ws_.Outgoing(), ws_.CopiedOutgoing(), ws_.Archive(), ws_.Logs()}) {
      fs::create_directory(dir);
    }
    MakeExporter("");
  }

  // Builds the exporter from the fixture's configuration with extra_members
  // (text such as R"("daysToKeepFiles":1,)") in front of its own.
  void MakeExporter(const std::string& extra_members) {
    WriteFileOrDie(tmp_ / "config.json",
                   "{" + extra_members +
                       R"("endpoint":"http://127.0.0.1:9/",)"
                       R"("csv":{"delimiter":","},"multiSelectSeparator":{"delimiter":";"}})");
    exporter_ = NewExporter(tmp_ / "config.json", &env_, &console_, ws_, Attendance::kAttended,
                            [this](const std::string&, const configparser::StringMap&,
                                   const webservice::ClientLimits&) {
                              auto client = std::make_unique<RecordingClient>();
                              client_ = client.get();
                              return client;
                            });
  }

  // Runs a pipeline that must go to its end; returns what it printed but for
  // its summary line, the last, which is kept in summary_line_.
  std::string Run(Pipeline pipeline) {
    console_.text.clear();
    RunResult result = (exporter_.get()->*pipeline)();
    EXPECT_TRUE(result.ok()) << result.stop.err.message();
    last_run_ = result.summary;
    std::string printed = console_.text;
    const size_t end = printed.size() < 2 ? 0 : printed.rfind('\n', printed.size() - 2);
    const size_t from = end == std::string::npos ? 0 : end + 1;
    summary_line_ = printed.substr(from);
    EXPECT_TRUE(summary_line_.starts_with("Run summary: ")) << summary_line_;
    printed.resize(from);
    return printed;
  }

  std::string Log(const char* table) {
    return ReadFileOrDie(ws_.RunLogs(kStamp) / (std::string(table) + ".csv"));
  }
  std::string IdOf(const std::string& mrn) {
    return exporter_->DefaultExport->LookupMap->TryGetKelvaneId(mrn).value;
  }
  void WriteInput(const std::string& name, std::string_view text) {
    WriteFileOrDie(ws_.Outgoing() / name, text);
  }

  testutil::TempDir tmp_;
  workspace::Workspace ws_{tmp_.path()};
  PipelineEnv env_;
  testutil::StringConsole console_;
  std::unique_ptr<csvExporter> exporter_;
  RecordingClient* client_ = nullptr;
  std::string summary_line_;
  // The figures the last Run returned.
  RunSummary last_run_;
};

// The posts of a batch are answered out of order, in steps: each line goes
// out in row order, and every line of a post answered is on the console
// before the send waits for the next answer.
// The columns a file needs are looked for after the renaming a run does:
// the maps' keys match a trimmed cell in any case, and the result must be
// the needed name exactly.
TEST(MissingNeededNamesTest, TheNeededNamesAreLookedForAfterTheColumnMaps) {
  struct Case {
    const char* name;
    configparser::StringMap maps;
    std::vector<std::string> header;
    std::vector<std::string_view> missing;
  };
  const Case kCases[] = {
      {"both there", {}, {"site", "record_id", "visit_date"}, {}},
      {"neither", {}, {"id", "date"}, {"record_id", "visit_date"}},
      {"another case is another name", {}, {"Record_ID", "visit_date"}, {"record_id"}},
      {"renamed to record_id", {{"mrn", "record_id"}}, {" MRN ", "visit_date"}, {}},
      {"renamed away", {{"visit_date", "seen"}}, {"record_id", "visit_date"}, {"visit_date"}},
      {"an empty map value renames nothing", {{"mrn", ""}}, {"mrn", "visit_date"}, {"record_id"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MissingNeededNames(c.maps, c.header), c.missing);
  }
}

TEST_F(PipelineTest, SendLinesComeInRowOrderAndNoneIsHeldWhileItWaits) {
  std::string input = "record_id,visit_date\n";
  constexpr size_t kRows = 7;
  for (size_t i = 0; i < kRows; ++i) input += "M" + std::to_string(i) + ",3/1/2019\n";
  WriteInput("a.csv", input);
  client_->swapped = true;
  std::vector<size_t> waits;
  client_->on_wait = [&](size_t answered) {
    waits.push_back(answered);
    EXPECT_EQ(static_cast<size_t>(std::count(console_.text.begin(), console_.text.end(), '\n')),
              answered);
  };
  const std::string out = Run(&csvExporter::TryExportFiles);

  std::string want;
  for (size_t i = 0; i < kRows; ++i) want += "201 :  post " + std::to_string(i) + "\n";
  EXPECT_EQ(out, want);
  EXPECT_EQ(client_->posts.size(), kRows);
  // It waited while answers were missing, with lines already printed.
  EXPECT_THAT(waits, testing::Contains(testing::Gt(0u)));
}

// With skipAcceptedRows, a file with a row the service refuses is posted
// again night after night, but only that row: the rows it accepted are
// passed over, counted as skipped, neither posted nor logged again. Mended in
// place, the row goes out, the file is archived and its record goes.
TEST_F(PipelineTest, AcceptedRowsAreNotPostedAgainOnceTheOptionIsOn) {
  MakeExporter(R"("skipAcceptedRows":true,)");
  const auto refuse_bad = [this](size_t n) {
    const bool bad = client_->posts[n - 1].find("3/2/2019") != std::string::npos;
    return base::Result<webservice::PostResult>{
        {bad ? 400 : 201, bad ? "rejected" : "created", bad, ""}, base::Error()};
  };
  client_->answer = refuse_bad;
  // Two equal rows: the second is a row of its own, accepted on its own.
  const std::string rows = "record_id,visit_date\nM1,3/1/2019\nM1,3/1/2019\nM2,3/1/2019\n";
  WriteInput("a.csv", rows + "M3,3/2/2019\n");
  std::vector<std::string> first_keys;
  for (int night = 1; night <= 3; ++night) {
    SCOPED_TRACE(night);
    fs::remove_all(ws_.RunLogs(kStamp));
    client_->posts.clear();
    client_->idempotency_keys.clear();
    EXPECT_EQ(
        Run(&csvExporter::TryExportFiles),
        std::string(night == 1 ? "201 :  created\n201 :  created\n201 :  created\n400 :  rejected\n"
                               : "400 :  rejected\n") +
            "Number of failed files: 1\n");
    EXPECT_EQ(client_->posts.size(), night == 1 ? 4u : 1u);
    EXPECT_THAT(summary_line_,
                testing::StartsWith("Run summary: 1 files seen, 0 archived, 1 failed; " +
                                    std::string(night == 1 ? "3 rows sent, 1 failed, 0 skipped"
                                                           : "0 rows sent, 1 failed, 3 skipped")));
    EXPECT_EQ(Log("summary"),
              "Files seen,Files archived,Files failed,Rows sent,Rows failed,Rows skipped,New "
              "Kelvane IDs,Seconds\n1,0,1," +
                  std::string(night == 1 ? "3,1,0,3" : "0,1,3,0") + ",0.0\n");
    for (const std::string& key : client_->idempotency_keys) EXPECT_EQ(key.size(), 32u);
    if (night == 1) first_keys = client_->idempotency_keys;
    // The refused row keeps its key from night to night.
    EXPECT_EQ(client_->idempotency_keys.back(), first_keys.back());
  }
  EXPECT_EQ(std::set<std::string>(first_keys.begin(), first_keys.end()).size(), 4u);
  EXPECT_EQ(Names(ws_.AcceptedRows()).size(), 1u);

  fs::remove_all(ws_.RunLogs(kStamp));
  client_->posts.clear();
  WriteInput("a.csv", rows + "M3,3/3/2019\n");
  EXPECT_EQ(Run(&csvExporter::TryExportFiles), "201 :  created\n");
  ASSERT_EQ(client_->posts.size(), 1u);
  EXPECT_NE(client_->posts[0].find("3/3/2019"), std::string::npos);
  EXPECT_EQ(Names(ws_.Archive()), std::set<std::string>{std::string(kStamp) + ".a.csv"});
  EXPECT_EQ(Names(ws_.AcceptedRows()), std::set<std::string>{});
}

// A failed file taken out of outgoing by hand takes its record with it at
// the next run: a later file of the same name is posted in full.
TEST_F(PipelineTest, AFileTakenOutByHandLeavesNoRecordToPassOverALaterOneOfItsName) {
  MakeExporter(R"("skipAcceptedRows":true,)");
  client_->answer = [this](size_t n) {
    const bool bad = client_->posts[n - 1].find("3/2/2019") != std::string::npos;
    return base::Result<webservice::PostResult>{
        {bad ? 400 : 201, bad ? "rejected" : "created", bad, ""}, base::Error()};
  };
  WriteInput("a.csv", "record_id,visit_date\nM1,3/1/2019\nM3,3/2/2019\n");
  WriteInput("b.csv", "record_id,visit_date\nM1,3/1/2019\nM3,3/2/2019\n");
  Run(&csvExporter::TryExportFiles);
  ASSERT_EQ(Names(ws_.AcceptedRows()).size(), 2u);

  fs::remove(ws_.Input("a.csv"));
  fs::remove_all(ws_.RunLogs(kStamp));
  Run(&csvExporter::TryExportFiles);
  EXPECT_EQ(Names(ws_.AcceptedRows()).size(), 1u);

  WriteInput("a.csv", "record_id,visit_date\nM1,3/1/2019\n");
  fs::remove_all(ws_.RunLogs(kStamp));
  client_->posts.clear();
  Run(&csvExporter::TryExportFiles);
  // a.csv's row goes again; b.csv's accepted row is still passed over.
  EXPECT_EQ(client_->posts.size(), 2u);
  EXPECT_THAT(summary_line_, testing::HasSubstr("1 rows sent, 1 failed, 1 skipped"));
}

// Without the option nothing is recorded and every valid row goes every
// time, with no Idempotency-Key; the copy never records either.
TEST_F(PipelineTest, WithoutTheOptionEveryRowIsPostedEveryTime) {
  client_->answer = [this](size_t n) {
    const bool bad = client_->posts[n - 1].find("3/2/2019") != std::string::npos;
    return base::Result<webservice::PostResult>{
        {bad ? 400 : 201, bad ? "rejected" : "created", bad, ""}, base::Error()};
  };
  WriteInput("a.csv", "record_id,visit_date\nM1,3/1/2019\nM3,3/2/2019\n");
  for (int night = 1; night <= 2; ++night) {
    fs::remove_all(ws_.RunLogs(kStamp));
    client_->posts.clear();
    client_->idempotency_keys.clear();
    Run(&csvExporter::TryExportFiles);
    EXPECT_EQ(client_->posts.size(), 2u);
    EXPECT_EQ(client_->idempotency_keys, (std::vector<std::string>{"", ""}));
    EXPECT_THAT(summary_line_, testing::HasSubstr("1 rows sent, 1 failed; "));
  }
  EXPECT_FALSE(fs::exists(ws_.AcceptedRows()));
}

TEST_F(PipelineTest, SendReportsEveryRowOutcomeAndPostsValidRows) {
  WriteInput("a.csv",
             "record_id,visit_date,patient_age,sex\n"
             "M1,3/1/2019,5/15/1980,F\n"                   // 2: age from the date of birth
             "M2,3/1/2019,,M\n"                            // 3: empty age is not checked
             " ,3/1/2019,40,F\n"                           // 4
             "M3,,40,F\n"                                  // 5
             "M4,2019-03-01,40,F\n"                        // 6
             "M5,6/16/2024,40,F\n"                         // 7
             "M6,3/1/2019,forty,F\n"                       // 8
             "M7,3/1/2019\n"                               // 9
             "\n"                                          // no record
             "M8\xff,3/1/2019,40,F\n"                      // 10
             "M1,6/15/2024,007,\"<\"\"q\"\"\0 & >\"\n"s);  // 11: today passes
  client_->answer = [](size_t n) {
    return base::Result<webservice::PostResult>{
        n == 2 ? webservice::PostResult{500, "server error", true, ""}
               : webservice::PostResult{201, "", false, ""},
        base::Error()};
  };
  const std::string out = Run(&csvExporter::TryExportFiles);

  const std::string m1 = IdOf("M1"), m2 = IdOf("M2");
  EXPECT_EQ(exporter_->DefaultExport->LookupMap->Size(), 2u);
  const std::string body2 =
      R"({"id":"","facilityId":"","fields":{"patient_age":"39","record_id":")" + m1 +
      R"(","sex":"F","visit_date":"3/1/2019"}})";
  const std::string body3 = R"({"id":"","facilityId":"","fields":{"patient_age":"","record_id":")" +
                            m2 + R"(","sex":"M","visit_date":"3/1/2019"}})";
  const std::string body11 =
      R"({"id":"","facilityId":"","fields":{"patient_age":"007","record_id":")" + m1 +
      R"(","sex":"\u003c\"q\"\u0000 \u0026 \u003e","visit_date":"6/15/2024"}})";
  EXPECT_EQ(client_->posts, (std::vector<std::string>{body2, body3, body11}));
  EXPECT_EQ(out,
            "201 :  \n"
            "500 :  server error\n"
            "Missing 'record_id' a.csv\n"
            "Missing 'visit_date' a.csv\n"
            "The visit date is not in the proper format of MM/DD/YYYY a.csv\n"
            "The visit date is after the current date a.csv\n"
            "The DOB is not in the proper format of MM/DD/YYYY a.csv\n"
            "Row formatting error a.csv\n"
            "The record_id is not valid UTF-8 a.csv\n"
            "201 :  \n"
            "Number of failed files: 1\n");
  EXPECT_EQ(Log(ReadErrorName),
            "Filename,Row #,Description,Data\n"
            "a.csv,4,Missing 'record_id'\n"
            "a.csv,5,Missing 'visit_date'\n"
            "a.csv,6,The visit date is not in the proper format of MM/DD/YYYY\n"
            "a.csv,7,The visit date is after the current date\n"
            "a.csv,8,The DOB is not in the proper format of MM/DD/YYYY\n"
            "a.csv,9,Row formatting error\n"
            "a.csv,10,The record_id is not valid UTF-8\n");
  const auto quoted = [](std::string s) {
    for (size_t i = s.find('"'); i != std::string::npos; i = s.find('"', i + 2)) s.insert(i, "\"");
    return "\"" + s + "\"";
  };
  EXPECT_EQ(Log(TransmitErrorName),
            "Filename,Row #,Description,Data\na.csv,3,server error," + quoted(body3) + "\n");
  EXPECT_EQ(Log(SuccessName), "Filename,Row #,Description,Data\na.csv,2,," + quoted(body2) +
                                  "\na.csv,11,," + quoted(body11) + "\n");
  EXPECT_EQ(Names(ws_.Outgoing()), std::set<std::string>{"a.csv"});
  EXPECT_EQ(Names(ws_.Archive()), std::set<std::string>{});
  // The figures agree with the logs: 2 successes; 7 row errors and 1
  // transmit error.
  EXPECT_EQ(summary_line_,
            "Run summary: 1 files seen, 0 archived, 1 failed; 2 rows sent, 8 failed; "
            "2 new Kelvane IDs; 0.0 s\n");
  EXPECT_EQ(Log(workspace::kSummaryName),
            "Files seen,Files archived,Files failed,Rows sent,Rows failed,New Kelvane IDs,"
            "Seconds\n1,0,1,2,8,2,0.0\n");
  EXPECT_EQ(last_run_.FilesFailed(), 1);
}

// Each run keeps its own log tables: in one process, a run after one that
// logged, with nothing to log itself, leaves its log directory empty.
TEST_F(PipelineTest, ARunWithNothingToLogLeavesItsDirectoryEmptyAfterOneThatLogged) {
  WriteInput("a.csv", "record_id,visit_date\nM1,3/1/2019\n");
  Run(&csvExporter::TryExportFiles);
  EXPECT_EQ(Names(ws_.RunLogs(kStamp)), (std::set<std::string>{"successes.csv", "summary.csv"}));
  EXPECT_EQ(Names(ws_.Outgoing()), std::set<std::string>{});
  for (Pipeline pipeline :
       {&csvExporter::TryDuplicateFilesReplaceMrn, &csvExporter::TryExportFiles}) {
    Run(pipeline);
  }
  // The clock stands still: the later runs took the next free seconds.
  EXPECT_EQ(Names(ws_.Logs()), (std::set<std::string>{kStamp, "20240615120001", "20240615120002"}));
  EXPECT_EQ(Names(ws_.RunLogs("20240615120001")), std::set<std::string>{});
  EXPECT_EQ(Names(ws_.RunLogs("20240615120002")), std::set<std::string>{});
}

// Rows are read, checked and paired in batches, and every new pair of a
// batch is saved before any row of it is posted: at each post, a second
// reader of the crosswalk file already finds the posted ID paired with the
// row's record number. Outcomes still come in row order.
TEST_F(PipelineTest, NoIdIsPostedBeforeTheCrosswalkFileHoldsItsPair) {
  // More rows than one batch holds.
  constexpr int kRows = static_cast<int>(kBatchRecords) + 5000;
  std::string input = "record_id,visit_date\n";
  std::vector<std::string> mrns;
  for (int row = 0; row < kRows; ++row) {
    // Record numbers named again within a batch and across batches.
    mrns.push_back("P" + std::to_string(row % 21000));
    input += row % 7 == 3 ? "," : mrns.back() + ",";
    input += "3/1/2019\n";
  }
  WriteInput("a.csv", input);
  auto reader = crosslookup::OpenLookups({&env_, ws_.Lookup()});
  ASSERT_TRUE(reader.err.ok());
  std::vector<std::string> posted_mrns;
  client_->answer = [&](size_t n) {
    const std::string& body = client_->posts[n - 1];
    const size_t at = body.find(R"("record_id":")") + 13;
    posted_mrns.push_back(reader.value.TryGetMrnId(body.substr(at, 6)).value);
    return base::Result<webservice::PostResult>{{201, std::to_string(n), false, ""}, base::Error()};
  };
  const std::string out = Run(&csvExporter::TryExportFiles);

  std::vector<std::string> want_mrns;
  std::string want_out;
  int posts = 0;
  for (int row = 0; row < kRows; ++row) {
    if (row % 7 == 3) {
      want_out += "Missing 'record_id' a.csv\n";
      continue;
    }
    want_mrns.push_back(mrns[row]);
    want_out += "201 :  " + std::to_string(++posts) + "\n";
  }
  EXPECT_EQ(posted_mrns, want_mrns);
  EXPECT_EQ(out, want_out + "Number of failed files: 1\n");
}

TEST_F(PipelineTest, AFieldOf10MBAndARecordOf100000FieldsGoOutWhole) {
  const std::string big(10 << 20, 'x');
  std::string header = "record_id,visit_date,big";
  std::string row = "M1,3/1/2019," + big;
  std::vector<std::string> names;
  for (int i = 3; i < 100000; ++i) {
    names.push_back("c" + std::to_string(i));
    header += "," + names.back();
    row += ",v";
  }
  WriteInput("big.csv", header + "\n" + row + "\n");
  EXPECT_EQ(Run(&csvExporter::TryExportFiles), "201 :  created\n");

  // Members in ascending byte order: big, c10 ... c99999, record_id, visit_date.
  std::sort(names.begin(), names.end());
  std::string want = R"({"id":"","facilityId":"","fields":{"big":")" + big + "\"";
  for (const std::string& name : names) want += ",\"" + name + "\":\"v\"";
  want += R"(,"record_id":")" + IdOf("M1") + R"(","visit_date":"3/1/2019"}})";
  ASSERT_EQ(client_->posts.size(), 1u);
  EXPECT_TRUE(client_->posts[0] == want) << client_->posts[0].size() << " vs " << want.size();
  EXPECT_EQ(Names(ws_.Archive()), std::set<std::string>{std::string(kStamp) + ".big.csv"});
}

TEST_F(PipelineTest, AReadThatFailsForGoodEndsTheFileOnce) {
  const std::string text = "record_id,visit_date\nM1,3/1/2019\nM2,3/1/2019\nM3,3/1/2019\n";
  env_.fail_reads_of = "r.csv";
  env_.read_bytes = std::string("record_id,visit_date\nM1,3/1/2019\nM2,3/").size();
  struct Case {
    Pipeline pipeline;
    std::string out;
    size_t posts;
  };
  for (const Case& c : {
           Case{&csvExporter::TryExportFiles,
                "201 :  created\nError when reading file r.csv\nNumber of failed files: 1\n", 1},
           Case{&csvExporter::TryDuplicateFilesReplaceMrn,
                "Error when reading file r.csv\n"
                "An Error occurred while processing the file, check logs\n"
                "Number of failed files: 1\n",
                1},
       }) {
    fs::remove_all(ws_.RunLogs(kStamp));
    WriteInput("r.csv", text);
    EXPECT_EQ(Run(c.pipeline), c.out);
    EXPECT_EQ(Log(ReadErrorName),
              "Filename,Row #,Description,Data\n"
              "r.csv,3,File read error,read r.csv: Input/output error\n");
    EXPECT_EQ(client_->posts.size(), c.posts);
    EXPECT_EQ(Names(ws_.Outgoing()), std::set<std::string>{"r.csv"});
    // The copy it was given stays incomplete, so none is left.
    EXPECT_EQ(Names(ws_.CopiedOutgoing()), std::set<std::string>{});
  }
}

// A file whose name in archive, "<timestamp>.<name>", would be longer than a
// file system takes could never be archived: it fails before any row is
// posted, instead of being posted again by every run. One byte shorter, it
// goes out and is archived.
TEST_F(PipelineTest, AFileWhoseArchiveNameWouldBeTooLongFailsBeforeAnyPost) {
  const std::string fits = std::string(236, 'f') + ".csv";  // 14 + 1 + 240 = 255
  const std::string over = std::string(237, 'o') + ".csv";
  WriteInput(fits, "record_id,visit_date\nM1,3/1/2019\n");
  WriteInput(over, "record_id,visit_date\nM2,3/1/2019\n");
  EXPECT_EQ(Run(&csvExporter::TryExportFiles), "201 :  created\nFile name too long to archive " +
                                                   over + "\nNumber of failed files: 1\n");
  EXPECT_EQ(client_->posts.size(), 1u);
  EXPECT_EQ(IdOf("M2"), "");
  EXPECT_EQ(Log(ReadErrorName), "Filename,Row #,Description,Data\n" + over +
                                    ",,File name too long to archive," + kStamp + "." + over +
                                    " would be 256 long; the limit is 255\n");
  EXPECT_EQ(Names(ws_.Outgoing()), std::set<std::string>{over});
  EXPECT_EQ(Names(ws_.Archive()), std::set<std::string>{std::string(kStamp) + "." + fits});
}

// A quoted field that is never closed takes every later line of its file
// into one record: that record is a row formatting error (in a header, a
// header formatting error), the rows before it go out, and the file stays in
// outgoing.
TEST_F(PipelineTest, AQuoteNeverClosedFailsItsRecordAndTheFileStays) {
  struct Case {
    std::string text;
    std::string out;
    std::string log;
    size_t posts;
  };
  const Case kCases[] = {
      {"record_id,visit_date,note\n"
       "M1,3/1/2019,first\n"
       "M2,3/1/2019,\"second\n"
       "M3,3/1/2019,third\n"
       "M4,3/1/2019,fourth\n",
       "201 :  created\nRow formatting error q.csv\nNumber of failed files: 1\n",
       "q.csv,3,Row formatting error\n", 1},
      {"record_id,visit_date,\"note\nM1,3/1/2019,first\n",
       "Header row formatting error q.csv\nNumber of failed files: 1\n",
       "q.csv,,Header formatting error\n", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(ws_.RunLogs(kStamp));
    client_->posts.clear();
    WriteInput("q.csv", c.text);
    EXPECT_EQ(Run(&csvExporter::TryExportFiles), c.out);
    EXPECT_EQ(Log(ReadErrorName), "Filename,Row #,Description,Data\n" + c.log);
    EXPECT_EQ(client_->posts.size(), c.posts);
    EXPECT_EQ(Names(ws_.Outgoing()), std::set<std::string>{"q.csv"});
    EXPECT_EQ(Names(ws_.Archive()), std::set<std::string>{});
  }
}

TEST_F(PipelineTest, ACopyThatCannotBeWrittenIsDroppedAndTheInputStays) {
  WriteInput("w.csv", "record_id,visit_date\nM1,3/1/2019\nM2,3/1/2019\nM3,3/1/2019\n");
  WriteInput("z.csv", "record_id,visit_date\nM4,3/1/2019\n");
  env_.fail_writes_of = "w.csv";
  env_.appends = 1;  // the header, which goes out at once; the rows go in one block at the end
  EXPECT_EQ(Run(&csvExporter::TryDuplicateFilesReplaceMrn),
            "Error when writing copy of file w.csv\n"
            "An Error occurred while processing the file, check logs\n"
            "Number of failed files: 1\n");
  EXPECT_EQ(Log(ReadErrorName),
            "Filename,Row #,Description,Data\n"
            "w.csv,,File write error,write copy: No space left on device\n");
  // The failure shows only when the rows' block goes out, at the file's end.
  EXPECT_NE(IdOf("M3"), "");
  EXPECT_EQ(Names(ws_.Outgoing()), std::set<std::string>{"w.csv"});
  EXPECT_EQ(Names(ws_.Archive()), std::set<std::string>{std::string(kStamp) + ".z.csv"});
  EXPECT_EQ(Names(ws_.CopiedOutgoing()),
            std::set<std::string>{"z.csv." + std::string(kStamp) + ".csv"});
}

TEST_F(PipelineTest, OnlyTheCopyPipelineEndsAFutureVisitDatesLogTextWithAFullStop) {
  struct Case {
    Pipeline pipeline;
    std::string log;
  };
  for (const Case& c : {
           Case{&csvExporter::TryExportFiles, "The visit date is after the current date"},
           Case{&csvExporter::TryDuplicateFilesReplaceMrn,
                "The visit date is after the current date."},
       }) {
    fs::remove_all(ws_.RunLogs(kStamp));
    WriteInput("f.csv", "record_id,visit_date\nM1,6/16/2024\n");
    EXPECT_THAT(Run(c.pipeline),
                testing::StartsWith("The visit date is after the current date f.csv\n"));
    EXPECT_EQ(Log(ReadErrorName), "Filename,Row #,Description,Data\nf.csv,2," + c.log + "\n");
  }
}

// A failure the run cannot go on after stops it where it happens: nothing
// more is posted, reported or archived, and no log is written (the claimed
// run directory stays empty). Records after it may have been read ahead and
// paired with their batch, never unsaved: a failed save pairs none of them. The error comes back
// with its source, which decides how the entry point ends the process.
TEST_F(PipelineTest, AFailureTheRunCannotGoOnAfterStopsItBeforeAnyLog) {
  struct Case {
    std::string name;
    Pipeline pipeline;
    std::function<void()> arrange;
    std::string error;  // what the error's text begins with
    loghelper::ErrorSource source;
    std::string out;
    size_t posts;
    bool claimed;            // whether the run got as far as claiming its directory
    bool read_ahead_paired;  // whether the record after the failure has an ID
  };
  const auto post_fails = [this] {
    client_->answer = [](size_t) {
      return base::Result<webservice::PostResult>{
          {}, base::Error("parse \"x\": invalid URL", base::ErrorKind::kInvalidArgument)};
    };
  };
  const auto save_fails = [this] { env_.fail_crosswalk_saves = true; };
  const auto no_outgoing = [this] { fs::remove_all(ws_.Outgoing()); };
  const auto no_logs = [this] { fs::remove_all(ws_.Logs()); };
  // With files to keep for some days, a run that could not clean up archive
  // or logs at its end stops at its start instead, before any post or copy.
  const auto keeping = [this](const fs::path& dir) {
    return [this, dir] {
      MakeExporter(R"("daysToKeepFiles":1,)");
      fs::remove_all(dir);
    };
  };
  const Case cases[] = {
      {"post", &csvExporter::TryExportFiles, post_fails, "parse \"x\": invalid URL",
       loghelper::ErrorSource::kRun, "Missing 'record_id' a.csv\n", 1, true, true},
      {"crosswalk, send", &csvExporter::TryExportFiles, save_fails, "rename ",
       loghelper::ErrorSource::kCrosswalk, "Missing 'record_id' a.csv\n", 0, true, false},
      {"crosswalk, copy", &csvExporter::TryDuplicateFilesReplaceMrn, save_fails, "rename ",
       loghelper::ErrorSource::kCrosswalk, "Missing 'record_id' a.csv\n", 0, true, false},
      {"outgoing", &csvExporter::TryExportFiles, no_outgoing, "open ", loghelper::ErrorSource::kRun,
       "", 0, false, false},
      {"logs", &csvExporter::TryDuplicateFilesReplaceMrn, no_logs, "mkdir ",
       loghelper::ErrorSource::kRun, "", 0, false, false},
      {"archive, kept days, send", &csvExporter::TryExportFiles, keeping(ws_.Archive()), "open ",
       loghelper::ErrorSource::kRun, "", 0, false, false},
      {"archive, kept days, copy", &csvExporter::TryDuplicateFilesReplaceMrn,
       keeping(ws_.Archive()), "open ", loghelper::ErrorSource::kRun, "", 0, false, false},
      {"logs, kept days, send", &csvExporter::TryExportFiles, keeping(ws_.Logs()), "open ",
       loghelper::ErrorSource::kRun, "", 0, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& dir : {ws_.Outgoing(), ws_.Logs(), ws_.Archive(), ws_.CopiedOutgoing()}) {
      fs::remove_all(dir);
      fs::create_directory(dir);
    }
    // Record numbers new to the crosswalk, so that pairing them saves it.
    const std::string mrn = "M" + std::to_string(++n);
    std::string input = "record_id,visit_date\n,3/1/2019\n";
    input += mrn + ",3/1/2019\n";
    input += mrn + "x,3/1/2019\n";
    WriteInput("a.csv", input);
    client_->answer = RecordingClient().answer;
    env_.fail_crosswalk_saves = false;
    client_->posts.clear();
    console_.text.clear();
    c.arrange();

    const loghelper::StopError stop = (exporter_.get()->*c.pipeline)().stop;
    EXPECT_THAT(stop.err.message(), testing::StartsWith(c.error));
    EXPECT_EQ(stop.source, c.source);
    EXPECT_EQ(console_.text, c.out);
    EXPECT_EQ(client_->posts.size(), c.posts);
    EXPECT_EQ(IdOf(mrn + "x").empty(), !c.read_ahead_paired);
    if (c.claimed) {
      EXPECT_EQ(Names(ws_.Logs()), std::set<std::string>{kStamp});
      EXPECT_EQ(Names(ws_.RunLogs(kStamp)), std::set<std::string>{});
      EXPECT_EQ(Names(ws_.Outgoing()), std::set<std::string>{"a.csv"});
    }
    if (fs::exists(ws_.Outgoing())) {
      EXPECT_EQ(Names(ws_.Outgoing()), std::set<std::string>{"a.csv"});
    }
    if (fs::exists(ws_.Archive())) {
      EXPECT_EQ(Names(ws_.Archive()), std::set<std::string>{});
    }
    for (const std::string& name : Names(ws_.CopiedOutgoing())) {
      EXPECT_TRUE(name.ends_with(".partial")) << name;
    }
  }
}

// Only the entry points end the process: through FatalErr for a run's
// failure, as the crosswalk ends it for the crosswalk's.
using PipelineDeathTest = PipelineTest;

TEST_F(PipelineDeathTest, TheEntryPointsEndTheProcessAsTheFailureAsks) {
  WriteInput("a.csv", "record_id,visit_date\nM1,3/1/2019\n");
  client_->answer = [](size_t) {
    return base::Result<webservice::PostResult>{
        {}, base::Error("parse \"x\": invalid URL", base::ErrorKind::kInvalidArgument)};
  };
  EXPECT_EXIT(exporter_->ExportFiles(), testing::ExitedWithCode(1), " parse \"x\": invalid URL\n$");
  // A record number that no process has paired yet, so that pairing it
  // saves the crosswalk.
  WriteInput("a.csv", "record_id,visit_date\nM2,3/1/2019\n");
  env_.fail_crosswalk_saves = true;
  EXPECT_EXIT(exporter_->DuplicateFilesReplaceMrn(), testing::ExitedWithCode(2),
              "injected failure\npanic: rename .*at .*copy_pipeline\\.cc:.* in "
              "DuplicateFilesReplaceMrn");
}

}  // namespace
}  // namespace defaultexport::csv
