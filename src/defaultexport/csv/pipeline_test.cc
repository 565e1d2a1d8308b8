// The walk both pipelines share, run in a temporary working directory with a
// recording web service client, a clock that stands still, and files that
// can be made to fail part-way.
#include "defaultexport/csv/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "defaultexport/csv/exporter.h"
#include "platform/env_wrapper.h"
#include "testutil/scoped_cwd.h"
#include "testutil/temp_dir.h"

namespace defaultexport::csv {
namespace {

namespace fs = std::filesystem;
using testutil::Names;
using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;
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
  // The answer to the n-th post, counted from 1.
  std::function<base::Result<webservice::PostResult>(size_t n)> answer = [](size_t) {
    return base::Result<webservice::PostResult>{{201, "created", false}, base::Error()};
  };
};

// Reads fail once fail_after bytes of the file have been read.
class FailingReadFile : public platform::SequentialFile {
 public:
  FailingReadFile(std::unique_ptr<platform::SequentialFile> file, size_t fail_after)
      : file_(std::move(file)), left_(fail_after) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return {0, base::Error("read r.csv: Input/output error")};
    base::Result<size_t> got = file_->Read(buf, std::min(n, left_));
    left_ -= got.value;
    return got;
  }

 private:
  std::unique_ptr<platform::SequentialFile> file_;
  size_t left_;
};

// Takes fail_after appends, then fails every one.
class FailingWriteFile : public platform::WritableFile {
 public:
  FailingWriteFile(std::unique_ptr<platform::WritableFile> file, int fail_after)
      : file_(std::move(file)), left_(fail_after) {}
  base::Error Append(std::string_view data) override {
    if (left_ == 0) return base::Error("write copy: No space left on device");
    --left_;
    return file_->Append(data);
  }
  base::Error Flush() override { return file_->Flush(); }
  base::Error Sync() override { return file_->Sync(); }
  base::Error Close() override { return file_->Close(); }

 private:
  std::unique_ptr<platform::WritableFile> file_;
  int left_;
};

// The real file system with a clock that stands still and files that can be
// made to fail.
class PipelineEnv : public platform::EnvWrapper {
 public:
  PipelineEnv() : EnvWrapper(platform::Env::Default()) {}
  platform::CivilTime NowLocal() override { return kNow; }

  base::Result<std::unique_ptr<platform::SequentialFile>> OpenSequential(
      const fs::path& path) override {
    auto opened = EnvWrapper::OpenSequential(path);
    if (!opened.err.ok() || path.filename() != fail_reads_of) return opened;
    return {std::make_unique<FailingReadFile>(std::move(opened.value), read_bytes), base::Error()};
  }
  base::Result<std::unique_ptr<platform::WritableFile>> CreateTruncate(
      const fs::path& path) override {
    auto created = EnvWrapper::CreateTruncate(path);
    if (!created.err.ok() || !path.filename().string().starts_with(fail_writes_of + ".")) {
      return created;
    }
    return {std::make_unique<FailingWriteFile>(std::move(created.value), appends), base::Error()};
  }

  std::string fail_reads_of;   // name of the input whose reads fail
  size_t read_bytes = 0;       // bytes read before they do
  std::string fail_writes_of;  // name of the input whose copy fails
  int appends = 0;             // appends taken before they do
};

class PipelineTest : public testing::Test {
 protected:
  PipelineTest() : cwd_(tmp_.path()) {
    for (const char* dir :
         {"lookup", FilesDirname, FilesCopiedDirname, ArchiveDirname, LogsDirname}) {
      fs::create_directory(dir);
    }
    WriteFileOrDie("config.json",
                   R"({"endpoint":"http://127.0.0.1:9/",)"
                   R"("csv":{"delimiter":","},"multiSelectSeparator":{"delimiter":";"}})");
    exporter_ = NewExporter("config.json", &env_);
    auto client = std::make_unique<RecordingClient>();
    client_ = client.get();
    exporter_->DefaultExport->client = std::move(client);
  }

  // Runs a pipeline; returns what it printed.
  std::string Run(void (csvExporter::*pipeline)()) {
    testing::internal::CaptureStdout();
    (exporter_.get()->*pipeline)();
    return testing::internal::GetCapturedStdout();
  }

  std::string Log(const char* table) {
    return ReadFileOrDie(fs::path(LogsDirname) / kStamp / (std::string(table) + ".csv"));
  }
  std::string IdOf(const std::string& mrn) {
    return exporter_->DefaultExport->LookupMap->GetKelvaneId(mrn);
  }

  testutil::TempDir tmp_;
  testutil::ScopedCwd cwd_;
  PipelineEnv env_;
  std::unique_ptr<csvExporter> exporter_;
  RecordingClient* client_ = nullptr;
};

TEST_F(PipelineTest, SendReportsEveryRowOutcomeAndPostsValidRows) {
  WriteFileOrDie("outgoing/a.csv",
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
        n == 2 ? webservice::PostResult{500, "server error", true}
               : webservice::PostResult{201, "", false},
        base::Error()};
  };
  const std::string out = Run(&csvExporter::ExportFiles);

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
  EXPECT_EQ(Names(FilesDirname), std::set<std::string>{"a.csv"});
  EXPECT_EQ(Names(ArchiveDirname), std::set<std::string>{});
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
  WriteFileOrDie("outgoing/big.csv", header + "\n" + row + "\n");
  EXPECT_EQ(Run(&csvExporter::ExportFiles), "201 :  created\n");

  // Members in ascending byte order: big, c10 ... c99999, record_id, visit_date.
  std::sort(names.begin(), names.end());
  std::string want = R"({"id":"","facilityId":"","fields":{"big":")" + big + "\"";
  for (const std::string& name : names) want += ",\"" + name + "\":\"v\"";
  want += R"(,"record_id":")" + IdOf("M1") + R"(","visit_date":"3/1/2019"}})";
  ASSERT_EQ(client_->posts.size(), 1u);
  EXPECT_TRUE(client_->posts[0] == want) << client_->posts[0].size() << " vs " << want.size();
  EXPECT_EQ(Names(ArchiveDirname), std::set<std::string>{std::string(kStamp) + ".big.csv"});
}

TEST_F(PipelineTest, AReadThatFailsForGoodEndsTheFileOnce) {
  const std::string text = "record_id,visit_date\nM1,3/1/2019\nM2,3/1/2019\nM3,3/1/2019\n";
  env_.fail_reads_of = "r.csv";
  env_.read_bytes = std::string("record_id,visit_date\nM1,3/1/2019\nM2,3/").size();
  struct Case {
    void (csvExporter::*pipeline)();
    std::string out;
    size_t posts;
  };
  for (const Case& c : {
           Case{&csvExporter::ExportFiles,
                "201 :  created\nError when reading file r.csv\nNumber of failed files: 1\n", 1},
           Case{&csvExporter::DuplicateFilesReplaceMrn,
                "Error when reading file r.csv\n"
                "An Error occurred while processing the file, check logs\n"
                "Number of failed files: 1\n",
                1},
       }) {
    fs::remove_all(fs::path(LogsDirname) / kStamp);
    WriteFileOrDie("outgoing/r.csv", text);
    EXPECT_EQ(Run(c.pipeline), c.out);
    EXPECT_EQ(Log(ReadErrorName),
              "Filename,Row #,Description,Data\n"
              "r.csv,3,File read error,read r.csv: Input/output error\n");
    EXPECT_EQ(client_->posts.size(), c.posts);
    EXPECT_EQ(Names(FilesDirname), std::set<std::string>{"r.csv"});
    // The copy it was given stays incomplete, so none is left.
    EXPECT_EQ(Names(FilesCopiedDirname), std::set<std::string>{});
  }
}

TEST_F(PipelineTest, ACopyThatCannotBeWrittenIsDroppedAndTheInputStays) {
  WriteFileOrDie("outgoing/w.csv", "record_id,visit_date\nM1,3/1/2019\nM2,3/1/2019\nM3,3/1/2019\n");
  WriteFileOrDie("outgoing/z.csv", "record_id,visit_date\nM4,3/1/2019\n");
  env_.fail_writes_of = "w.csv";
  env_.appends = 2;  // the header and the first row
  EXPECT_EQ(Run(&csvExporter::DuplicateFilesReplaceMrn),
            "Error when writing copy of file w.csv\n"
            "An Error occurred while processing the file, check logs\n"
            "Number of failed files: 1\n");
  EXPECT_EQ(Log(ReadErrorName),
            "Filename,Row #,Description,Data\n"
            "w.csv,3,File write error,write copy: No space left on device\n");
  // Rows after the failure are not read: M3 gets no ID.
  EXPECT_EQ(IdOf("M3"), "");
  EXPECT_EQ(Names(FilesDirname), std::set<std::string>{"w.csv"});
  EXPECT_EQ(Names(ArchiveDirname), std::set<std::string>{std::string(kStamp) + ".z.csv"});
  EXPECT_EQ(Names(FilesCopiedDirname),
            std::set<std::string>{"z.csv." + std::string(kStamp) + ".csv"});
}

using PipelineDeathTest = PipelineTest;

TEST_F(PipelineDeathTest, APostThatCannotBeMadeEndsTheProcessBeforeAnyLog) {
  WriteFileOrDie("outgoing/a.csv", "record_id,visit_date\nM1,3/1/2019\n");
  client_->answer = [](size_t) {
    return base::Result<webservice::PostResult>{{}, base::Error("parse \"x\": invalid URL")};
  };
  EXPECT_EXIT(exporter_->ExportFiles(), testing::ExitedWithCode(1), "parse \"x\": invalid URL\n");
  // The run's claimed directory stays, empty.
  ASSERT_EQ(Names(LogsDirname), std::set<std::string>{"20240615120000"});
  EXPECT_EQ(Names(fs::path(LogsDirname) / "20240615120000"), std::set<std::string>{});
  EXPECT_EQ(Names(FilesDirname), std::set<std::string>{"a.csv"});
}

}  // namespace
}  // namespace defaultexport::csv
