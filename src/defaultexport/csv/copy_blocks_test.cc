// The copy pipeline writes its copies in blocks: a run that a crosswalk
// failure ends in the middle of a file still leaves that file's .partial copy
// holding a line for every row handed to it before the failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "defaultexport/csv/exporter.h"
#include "defaultexport/csv/pipeline.h"
#include "testutil/fake_clock_env.h"
#include "testutil/string_console.h"
#include "testutil/temp_dir.h"
#include "workspace/workspace.h"

namespace defaultexport::csv {
namespace {

namespace fs = std::filesystem;

// A clock that stands still, and a crosswalk that cannot be saved once
// fail_saves is set.
class SaveFailsEnv : public testutil::FakeClockEnv {
 public:
  SaveFailsEnv() : FakeClockEnv({2024, 6, 15, 12, 0, 0}) {}
  base::Error Rename(const fs::path& from, const fs::path& to) override {
    if (fail_saves && to.filename() == "file.json") {
      return base::Error("rename " + from.string() + ": injected failure", base::ErrorKind::kIO);
    }
    return FakeClockEnv::Rename(from, to);
  }
  bool fail_saves = false;
};

TEST(CopyBlocksTest, ARunEndedMidFileLeavesEveryRowHandledInThePartialCopy) {
  testutil::TempDir tmp;
  const workspace::Workspace ws{tmp.path()};
  for (const fs::path& dir :
       {ws.Lookup(), ws.Outgoing(), ws.CopiedOutgoing(), ws.Archive(), ws.Logs()}) {
    fs::create_directory(dir);
  }
  testutil::WriteFileOrDie(tmp / "config.json",
                           R"({"endpoint":"http://127.0.0.1:9/",)"
                           R"("csv":{"delimiter":","},"multiSelectSeparator":{"delimiter":";"}})");
  SaveFailsEnv env;
  testutil::StringConsole console;
  auto exporter = NewExporter(tmp / "config.json", &env, &console, ws);
  const base::Result<std::string> id =
      exporter->DefaultExport->LookupMap->TryAddMrnGetKelvaneId("M1");
  ASSERT_TRUE(id.err.ok()) << id.err.message();
  // Rows that pass and fail by turns, more than a batch of the walk holds
  // (in records and in bytes), then M2, new to the crosswalk, which cannot be
  // paired.
  constexpr size_t kRowsBefore = kBatchRecords + 1000;
  const std::string note(kBatchBytes / kBatchRecords + 10, 'n');
  std::string input = "record_id,visit_date,note\n";
  std::string copied;
  for (size_t i = 0; i < kRowsBefore; ++i) {
    input += (i % 2 == 0 ? "M1,3/1/2019," : ",3/1/2019,") + note + "\n";
    copied += i % 2 == 0 ? id.value + ",3/1/2019," + note + "\n" : "\n";
  }
  input += "M2,3/1/2019,\nM1,3/1/2019,\n";
  testutil::WriteFileOrDie(ws.Outgoing() / "a.csv", input);
  env.fail_saves = true;

  const RunResult result = exporter->TryDuplicateFilesReplaceMrn();
  EXPECT_EQ(result.stop.source, loghelper::ErrorSource::kCrosswalk);
  // Every row handed to the copy before M2's batch failed, in order and
  // whole; nothing of M2 or after.
  const std::string partial =
      testutil::ReadFileOrDie(ws.CopiedOutgoing() / "a.csv.20240615120000.csv.partial");
  const std::string header = "record_id,visit_date,note\n";
  ASSERT_TRUE(partial.starts_with(header)) << partial.substr(0, 100);
  const std::string rows = partial.substr(header.size());
  EXPECT_GT(rows.size(), 0u);
  // Compared in place: a failure would print megabytes.
  EXPECT_TRUE(copied.starts_with(rows))
      << "the copy differs within its " << rows.size() << " bytes";
  EXPECT_TRUE(rows.ends_with('\n'));
}

}  // namespace
}  // namespace defaultexport::csv
