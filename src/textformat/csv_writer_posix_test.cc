// What a stop of the process leaves of a file being written: a child
// process (a death test) writes records through the writer and is stopped
// by a signal in the middle; the file must then hold exactly the records
// written, and the process must end by that signal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/env.h"
#include "testutil/temp_dir.h"
#include "textformat/csv_writer.h"

namespace textformat {
namespace {

using Record = std::vector<std::string>;

Record RecordAt(int i) {
  return {std::to_string(i), "a,b", "say \"hi\"", std::string(i % 50, 'x')};
}

// Writes n records; with small blocks some go to the file and the rest are
// held.
void WriteRecords(CsvFileWriter& writer, int n) {
  for (int i = 0; i < n; ++i) {
    if (!writer.Write(RecordAt(i)).ok()) std::_Exit(90);
  }
}

std::string Want(int n) {
  std::string want;
  for (int i = 0; i < n; ++i) AppendCsvRecord(&want, RecordAt(i));
  return want;
}

std::unique_ptr<platform::WritableFile> Create(const std::filesystem::path& path) {
  auto created = platform::Env::Default()->CreateTruncate(path);
  if (!created.err.ok()) std::_Exit(91);
  return std::move(created.value);
}

TEST(CsvFileWriterStopDeathTest, AStopLeavesEveryRecordWrittenAndEndsByItsSignal) {
  struct Case {
    const char* name;
    int sig;
    int records;
  };
  const Case kCases[] = {
      {"SIGTERM, some blocks written", SIGTERM, 1000},
      {"SIGINT, nothing written yet", SIGINT, 20},
      {"SIGHUP", SIGHUP, 1000},
      {"abort", SIGABRT, 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::filesystem::path path = dir / "out.csv";
    EXPECT_EXIT(
        {
          auto file = Create(path);
          CsvFileWriter writer(file.get(), {.block_size = 4096});
          WriteRecords(writer, c.records);
          if (c.sig == SIGABRT) std::abort();
          ::raise(c.sig);
          std::_Exit(92);
        },
        testing::KilledBySignal(c.sig), "");
    EXPECT_EQ(testutil::ReadFileOrDie(path), Want(c.records));
  }
}

// The action a stop signal had before the writer is taken up after it: here
// a handler that marks the file and exits, as the console-mode guard
// restores the console and re-raises.
int g_mark_fd = -1;
void MarkAndExit(int) {
  const char kMark[] = "earlier handler\n";
  (void)::write(g_mark_fd, kMark, sizeof kMark - 1);
  ::_exit(3);
}

TEST(CsvFileWriterStopDeathTest, TheEarlierActionRunsAfterTheRecordsAreWritten) {
  testutil::TempDir dir;
  const std::filesystem::path path = dir / "out.csv";
  EXPECT_EXIT(
      {
        auto file = Create(path);
        g_mark_fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        struct sigaction mark = {};
        mark.sa_handler = MarkAndExit;
        ::sigaction(SIGTERM, &mark, nullptr);
        CsvFileWriter writer(file.get(), {.block_size = 4096});
        WriteRecords(writer, 100);
        ::raise(SIGTERM);
        std::_Exit(92);
      },
      testing::ExitedWithCode(3), "");
  EXPECT_EQ(testutil::ReadFileOrDie(path), Want(100) + "earlier handler\n");
}

TEST(CsvFileWriterStopTest, ClosingTheWriterGivesTheSignalsBackTheirActions) {
  testutil::TempDir dir;
  auto file = Create(dir / "out.csv");
  struct sigaction before = {};
  ::sigaction(SIGTERM, nullptr, &before);
  ASSERT_EQ(before.sa_handler, SIG_DFL);
  CsvFileWriter writer(file.get());
  struct sigaction during = {};
  ::sigaction(SIGTERM, nullptr, &during);
  EXPECT_NE(during.sa_handler, SIG_DFL);
  ASSERT_TRUE(writer.Close().ok());
  struct sigaction after = {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace textformat
