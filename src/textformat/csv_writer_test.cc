#include "textformat/csv_writer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "testutil/fake_clock_env.h"
#include "testutil/temp_dir.h"

namespace textformat {
namespace {

using Record = std::vector<std::string>;

struct WriteCase {
  const char* rule;
  Record fields;
  std::string separator;
  std::string want;
};

const WriteCase kWriteCases[] = {
    {"plain fields", {"a", "b c", "d "}, ",", "a,b c,d \n"},
    {"no fields is a lone line feed", {}, ",", "\n"},
    {"empty fields are never quoted", {"", "", ""}, ",", ",,\n"},
    {"one empty field is a lone line feed", {""}, ",", "\n"},
    {"separator", {"a,b", "c"}, ",", "\"a,b\",c\n"},
    {"comma is plain under another separator", {"a,b", "c;d"}, ";", "a,b;\"c;d\"\n"},
    {"multi-byte separator",
     {"x\xE2\x82\xAC", "y"},
     "\xE2\x82\xAC",
     "\"x\xE2\x82\xAC\"\xE2\x82\xAC"
     "y\n"},
    {"quotes are doubled", {"say \"hi\"", "\""}, ",", "\"say \"\"hi\"\"\",\"\"\"\"\n"},
    {"line feed and carriage return are kept inside quotes",
     {"a\nb", "c\rd", "\r\n"},
     ",",
     "\"a\nb\",\"c\rd\",\"\r\n\"\n"},
    {"leading ASCII white space",
     {" a", "\tb",
      "\x0B"
      "c"},
     ",",
     "\" a\",\"\tb\",\"\x0B"
     "c\"\n"},
    {"leading Unicode white space",
     {"\xC2\xA0x", "\xE3\x80\x80y", "\xC2\x85z"},
     ",",
     "\"\xC2\xA0x\",\"\xE3\x80\x80y\",\"\xC2\x85z\"\n"},
    {"white space later in the field is plain", {"a \xC2\xA0", "b\t"}, ",", "a \xC2\xA0,b\t\n"},
    {"U+FEFF and invalid bytes at the start are plain",
     {"\xEF\xBB\xBFid", "\xFF "},
     ",",
     "\xEF\xBB\xBFid,\xFF \n"},
    {"backslash full stop alone", {"\\.", "\\.x", "x\\.", "\\"}, ",", "\"\\.\",\\.x,x\\.,\\\n"},
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.rule; }

class CsvWriterTableTest : public testing::TestWithParam<WriteCase> {};

TEST_P(CsvWriterTableTest, AppendsRecord) {
  const WriteCase& c = GetParam();
  std::string out = "before\n";
  AppendCsvRecord(&out, c.fields, c.separator);
  EXPECT_EQ(out, "before\n" + c.want);

  // The same record given as views.
  const std::vector<std::string_view> views(c.fields.begin(), c.fields.end());
  out = "before\n";
  AppendCsvRecord(&out, views, c.separator);
  EXPECT_EQ(out, "before\n" + c.want);
}

INSTANTIATE_TEST_SUITE_P(Quoting, CsvWriterTableTest, testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<WriteCase>& case_info) {
                           std::string name = case_info.param.rule;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// Keeps what it is given; fails every Append once fail is set. Each Append
// must end at the end of a record (the records here hold no line feed).
class FakeFile : public platform::WritableFile {
 public:
  base::Error Append(std::string_view data) override {
    if (fail) return base::Error("write out.csv: No space left on device", base::ErrorKind::kIO);
    EXPECT_TRUE(data.ends_with('\n')) << "a record cut in two";
    appended.append(data);
    return base::Error();
  }
  base::Error Flush() override {
    flushed = appended;
    return base::Error();
  }
  base::Error Sync() override { return Flush(); }
  base::Error Close() override {
    closed = true;
    return base::Error();
  }

  bool fail = false;
  bool closed = false;
  std::string appended;
  std::string flushed;
};

TEST(CsvFileWriterTest, FlushDeliversEveryRecordInOrder) {
  FakeFile file;
  CsvFileWriter writer(&file);
  std::string want;
  for (int i = 0; i < 20000; ++i) {
    const Record record = {std::to_string(i), "x,y", " z", ""};
    AppendCsvRecord(&want, record);
    ASSERT_TRUE(writer.Write(record).ok());
  }
  ASSERT_TRUE(writer.Flush().ok());
  EXPECT_EQ(file.flushed, want);

  ASSERT_TRUE(writer.Write(Record{"last"}).ok());
  ASSERT_TRUE(writer.Flush().ok());
  EXPECT_EQ(file.flushed, want + "last\n");
}

// Records reach the file only when the next would not fit in the block,
// when a second has passed, on Flush and on Close, and always whole.
TEST(CsvFileWriterTest, RecordsGoOutAsABlockFillsAfterASecondAndOnFlush) {
  FakeFile file;
  testutil::FakeUnixClockEnv clock;
  CsvFileWriter writer(&file, {.block_size = 64, .clock = &clock});
  const Record ten = {"123456", "ab"};  // 10 bytes written, at most 23
  std::string want;
  auto write = [&](const Record& record) {
    ASSERT_TRUE(writer.Write(record).ok());
    AppendCsvRecord(&want, record);
  };

  for (int i = 0; i < 5; ++i) write(ten);
  EXPECT_EQ(file.flushed, "");
  write(ten);  // 50 bytes held, 23 more would not fit
  EXPECT_EQ(file.flushed, want.substr(0, 50));

  clock.now += 999999999;
  write(ten);
  EXPECT_EQ(file.flushed, want.substr(0, 50));
  clock.now += 1;
  write(ten);
  EXPECT_EQ(file.flushed, want);

  // A record larger than a block goes out whole, after those before it.
  write(ten);
  write(Record{std::string(200, 'x'), std::string(100, '"')});
  EXPECT_EQ(file.flushed, want);
  write(ten);
  EXPECT_EQ(file.flushed, want.substr(0, want.size() - 10));
  ASSERT_TRUE(writer.Flush().ok());
  EXPECT_EQ(file.flushed, want);

  write(ten);
  EXPECT_FALSE(file.closed);
  ASSERT_TRUE(writer.Close().ok());
  EXPECT_EQ(file.flushed, want);
  EXPECT_TRUE(file.closed);
}

TEST(CsvFileWriterTest, AWriterThatGoesAwayWritesOutWhatItHolds) {
  FakeFile file;
  {
    CsvFileWriter writer(&file);
    ASSERT_TRUE(writer.Write(Record{"a", "b"}).ok());
    EXPECT_EQ(file.flushed, "");
  }
  EXPECT_EQ(file.flushed, "a,b\n");
}

TEST(CsvFileWriterTest, FirstFileErrorSticks) {
  FakeFile file;
  CsvFileWriter writer(&file);
  ASSERT_TRUE(writer.Write(Record{"a"}).ok());
  file.fail = true;
  EXPECT_EQ(writer.Flush().message(), "write out.csv: No space left on device");
  file.fail = false;
  EXPECT_EQ(writer.Write(Record{"b"}).message(), "write out.csv: No space left on device");
  EXPECT_FALSE(writer.Close().ok());
  EXPECT_EQ(file.appended, "");
  EXPECT_TRUE(file.closed);
}

TEST(CsvFileWriterTest, WritesARealFile) {
  testutil::TempDir dir;
  auto created = platform::Env::Default()->CreateTruncate(dir / "out.csv");
  ASSERT_TRUE(created.err.ok()) << created.err.message();
  CsvFileWriter writer(created.value.get());
  ASSERT_TRUE(writer.Write(Record{"Filename", "Row #"}).ok());
  ASSERT_TRUE(writer.Write(Record{"a \"b\".csv", "2"}).ok());
  ASSERT_TRUE(writer.Close().ok());
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "out.csv"), "Filename,Row #\n\"a \"\"b\"\".csv\",2\n");
}

}  // namespace
}  // namespace textformat
