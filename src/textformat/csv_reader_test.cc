/*
 * Runs the CSV reader over texts whose records are known and compares what it returns. ReadAll
 * calls Next until the end or a lasting failure and gathers the results as Outcome values, so a
 * test can check a whole run with one comparison. The rows of kReadCases go through it both from
 * memory and from a ChunkedFile that splits the input into tiny reads, and both ways must give the
 * same outcomes. The other tests check messages and failures call by call, lines far longer than
 * the buffer, and random records written by AppendCsvRecord and read back.
 */
#include "textformat/csv_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "textformat/csv_writer.h"

namespace textformat {
namespace {

using Record = std::vector<std::string>;

// Hands out text a few bytes per Read, then fails with fail_message if set.
class ChunkedFile : public platform::SequentialFile {
 public:
  // chunk must be above 0. With 0, a Read would return no bytes and no error while text is left,
  // which is also the answer at the end of the text.
  ChunkedFile(std::string text, size_t chunk, std::string fail_message = "")
      : text_(std::move(text)), chunk_(chunk), fail_message_(std::move(fail_message)) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    // The failure waits until all the text is handed out, so a reader can have every byte before
    // it sees the error.
    if (pos_ == text_.size() && !fail_message_.empty()) {
      return {0, base::Error(fail_message_, base::ErrorKind::kIO)};
    }
    // The smallest of the three wins: with n of 5, chunk of 3 and 7 bytes of text, the reads give
    // 3, 3 and 1 bytes, then 0.
    const size_t k = std::min({n, chunk_, text_.size() - pos_});
    text_.copy(buf, k, pos_);
    pos_ += k;
    return {k, base::Error()};
  }

 private:
  std::string text_;
  size_t chunk_;
  std::string fail_message_;
  size_t pos_ = 0;
};

// One result of Next: a record, or an error with the fields it returned.
struct Outcome {
  CsvReadStatus status;
  Record fields;
};

Outcome Rec(Record fields) { return {CsvReadStatus::kRecord, std::move(fields)}; }
Outcome Bad(Record fields) { return {CsvReadStatus::kBadRecord, std::move(fields)}; }
// These two must stand above kReadCases, which copies them while it is initialized: objects of one
// source file are initialized in the order of their definitions.
const Outcome kEnd{CsvReadStatus::kEnd, {}};
const Outcome kFail{CsvReadStatus::kFailed, {}};

// Reads outcomes as a pipeline does, on past bad records, until the end, a
// lasting failure, or too many calls.
std::vector<Outcome> ReadAll(CsvReader& reader) {
  std::vector<Outcome> out;
  Record fields;
  // The bound turns a reader that never ends into a list without a closing kEnd or kFail, so the
  // comparison fails instead of the test hanging.
  for (int i = 0; i < 1000; ++i) {
    // A new error for each call, so that one left by an earlier bad record cannot satisfy the
    // check below.
    base::Error err;
    const CsvReadStatus status = reader.Next(&fields, &err);
    // An error must come with a bad record or a failure, and with no other status.
    EXPECT_EQ(status == CsvReadStatus::kBadRecord || status == CsvReadStatus::kFailed, !err.ok());
    // A bad record must not mark the reader as failed, since reading goes on after it.
    EXPECT_EQ(status == CsvReadStatus::kFailed, reader.Failed());
    if (status == CsvReadStatus::kRecord) {
      // Copied, not moved: the same vector goes back into the next call of Next.
      out.push_back(Rec(fields));
    } else if (status == CsvReadStatus::kBadRecord) {
      out.push_back(Bad(fields));
    } else {
      // The constants carry no fields, so whatever Next leaves in fields at the end or on a
      // failure is not compared.
      out.push_back(status == CsvReadStatus::kEnd ? kEnd : kFail);
      break;
    }
  }
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Outcome.
// Without it a failed comparison would show the raw bytes of the object.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << (o.status == CsvReadStatus::kRecord      ? "record"
          : o.status == CsvReadStatus::kBadRecord ? "bad record"
          : o.status == CsvReadStatus::kEnd       ? "end"
                                                  : "failed");
  *os << testing::PrintToString(o.fields);
}

bool operator==(const Outcome& a, const Outcome& b) {
  return a.status == b.status && a.fields == b.fields;
}

// One row of the table. rule is printed on failure and also becomes the test's name, so it must be
// unique. The outcomes wanted include the last one, kEnd or kFail, because ReadAll records it too.
struct ReadCase {
  const char* rule;
  std::string input;
  std::string delimiter;
  std::vector<Outcome> want;
};

// Takes the length from the caller because a string made from a bare pointer stops at the first
// NUL: of the 4 bytes in "a\0b\n" it would keep only the "a".
std::string Bytes(const char* s, size_t n) { return std::string(s, n); }

// Some literals are split after a hex escape because the escape takes in every hex digit that
// follows, so a "b" right after \xBD would become part of it. In the row where a quote is followed
// by a space, that quote is neither doubled nor before a separator or line end. It stays in the
// field as text, the field remains open, and the rest of the input, line feeds included, comes
// back as one bad record.
const ReadCase kReadCases[] = {
    {"plain records", "a,b,c\nd,e,f\n", ",", {Rec({"a", "b", "c"}), Rec({"d", "e", "f"}), kEnd}},
    {"empty input", "", ",", {kEnd}},
    {"final record without line end", "a,b\nc,d", ",", {Rec({"a", "b"}), Rec({"c", "d"}), kEnd}},
    {"empty fields", ",,\n\"\",x,\n", ",", {Rec({"", "", ""}), Rec({"", "x", ""}), kEnd}},
    {"only the first character of the delimiter counts",
     "a;b,c\n",
     ";,",
     {Rec({"a", "b,c"}), kEnd}},
    {"multi-byte separator",
     "a\xE2\x82\xAC\"b\xE2\x82\xAC\"\xE2\x82\xAC\n",
     "\xE2\x82\xAC;",
     {Rec({"a", "b\xE2\x82\xAC", ""}), kEnd}},
    {"tab separator", "a\tb\n", "\t", {Rec({"a", "b"}), kEnd}},
    {"U+FFFD is a usable separator",
     "a\xEF\xBF\xBD"
     "b\n",
     "\xEF\xBF\xBD",
     {Rec({"a", "b"}), kEnd}},
    {"empty delimiter fails, even on empty input", "", "", {kFail}},
    {"empty delimiter fails on data", "a,b\n", "", {kFail}},
    {"delimiter not UTF-8 fails", "a,b\n", "\xFF,", {kFail}},
    {"truncated UTF-8 delimiter fails", "a,b\n", "\xE2\x82", {kFail}},
    {"NUL delimiter fails", Bytes("a\0b\n", 4), Bytes("\0", 1), {kFail}},
    {"quote delimiter fails", "a\"b\n", "\"", {kFail}},
    {"CR delimiter fails", "a\rb\n", "\r,", {kFail}},
    {"LF delimiter fails", "a\nb\n", "\n", {kFail}},
    {"CR before LF is dropped", "a,b\r\nc,d\r\n", ",", {Rec({"a", "b"}), Rec({"c", "d"}), kEnd}},
    {"CR before LF inside quotes is dropped", "\"a\r\nb\",c\r\n", ",", {Rec({"a\nb", "c"}), kEnd}},
    {"only the CR right before LF is dropped", "a\rb,c\r\r\n", ",", {Rec({"a\rb", "c\r"}), kEnd}},
    {"CR ending the input is dropped", "a,b\r", ",", {Rec({"a", "b"}), kEnd}},
    {"empty lines are skipped",
     "\n\na,b\n\n\nc,d\n\n",
     ",",
     {Rec({"a", "b"}), Rec({"c", "d"}), kEnd}},
    {"a lone CR LF is an empty line",
     "\r\na\r\n\r\n\r\nb\r\n\r",
     ",",
     {Rec({"a"}), Rec({"b"}), kEnd}},
    {"a line of white space is one empty field", "a\n \t\n", ",", {Rec({"a"}), Rec({""}), kEnd}},
    {"leading white space is dropped, trailing kept",
     " a,\t b ,\xC2\xA0\xE3\x80\x80"
     "c, \n",
     ",",
     {Rec({"a", "b ", "c", ""}), kEnd}},
    {"a tab separator is never taken for leading white space",
     "a\t\tb\n\t x\t\"c\"\n",
     "\t",
     {Rec({"a", "", "b"}), Rec({"", "x", "c"}), kEnd}},
    {"a blank separator is never taken for leading white space",
     "a  b\n",
     " ",
     {Rec({"a", "", "b"}), kEnd}},
    {"a Unicode space separator is never taken for leading white space",
     "a\xE3\x80\x80\xE3\x80\x80 b\n",
     "\xE3\x80\x80",
     {Rec({"a", "", "b"}), kEnd}},
    {"white space before an opening quote is dropped",
     " \"a,b\",\t\" c\"\n",
     ",",
     {Rec({"a,b", " c"}), kEnd}},
    {"U+FEFF is not white space",
     "a, \xEF\xBB\xBF"
     "b\n",
     ",",
     {Rec({"a",
           "\xEF\xBB\xBF"
           "b"}),
      kEnd}},
    {"quote inside an unquoted field is literal", "a\"b,c\"\n", ",", {Rec({"a\"b", "c\""}), kEnd}},
    {"lone quote inside a quoted field is literal",
     "\"a\"b\",c\n",
     ",",
     {Rec({"a\"b", "c"}), kEnd}},
    {"quote then space does not close the field",
     "\"a\" ,b\nc,d\n",
     ",",
     {Bad({"a\" ,b\nc,d\n"}), kEnd}},
    {"doubled quote is one quote", "\"a\"\"b\",\"\"\"\"\n", ",", {Rec({"a\"b", "\""}), kEnd}},
    {"quoted field may span lines",
     "\"a\n\nb\",c\nd,e\n",
     ",",
     {Rec({"a\n\nb", "c"}), Rec({"d", "e"}), kEnd}},
    {"quoted field open at end of input", "a,\"b\nc", ",", {Bad({"a", "b\nc"}), kEnd}},
    {"quote alone at end of input", "a,\"", ",", {Bad({"a", ""}), kEnd}},
    {"doubled quote at end of input leaves the field open", "\"a\"\"", ",", {Bad({"a\""}), kEnd}},
    {"quoted field never closed takes in every later line",
     "a,b\nc,\"d\ne,f\r\n\ng,h\n",
     ",",
     {Rec({"a", "b"}), Bad({"c", "d\ne,f\n\ng,h\n"}), kEnd}},
    {"a record that is one open field is still a bad record",
     "a,b\n\"c,d\n",
     ",",
     {Rec({"a", "b"}), Bad({"c,d\n"}), kEnd}},
    {"a first record never closed is a bad record",
     "\"a,b\nc,d\n",
     ",",
     {Bad({"a,b\nc,d\n"}), kEnd}},
    {"quoted field closed at end of input", "a,\"b\"", ",", {Rec({"a", "b"}), kEnd}},
    {"quoted field closed on the last line", "a,\"b\nc\"\r\n", ",", {Rec({"a", "b\nc"}), kEnd}},
    {"first record fixes the field count",
     "a,b\nc\nd,e,f\ng,h\n",
     ",",
     {Rec({"a", "b"}), Bad({"c"}), Bad({"d", "e", "f"}), Rec({"g", "h"}), kEnd}},
    {"byte-order mark stays in the first field",
     "\xEF\xBB\xBFid,b\n",
     ",",
     {Rec({"\xEF\xBB\xBFid", "b"}), kEnd}},
    {"invalid UTF-8 is data", "\xFF,\xC2\n", ",", {Rec({"\xFF", "\xC2"}), kEnd}},
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.rule; }

class CsvReaderTableTest : public testing::TestWithParam<ReadCase> {};

// The reader is given a view of the input, which belongs to the test parameter and so outlives it.
TEST_P(CsvReaderTableTest, FromText) {
  const ReadCase& c = GetParam();
  CsvReader reader(std::string_view(c.input), c.delimiter);
  EXPECT_EQ(ReadAll(reader), c.want);
}

// Tiny reads and a tiny buffer put every line across buffer boundaries.
TEST_P(CsvReaderTableTest, FromFileInSmallPieces) {
  const ReadCase& c = GetParam();
  for (size_t chunk : {1, 3}) {
    // A buffer of 1 or 2 bytes cannot hold a three-byte separator, and CR LF or a doubled quote
    // can fall on two reads, so the reader has to carry its state from one refill to the next.
    for (size_t buffer : {1, 2, 5}) {
      // A new file for each combination, since a ChunkedFile only moves forward and would be at
      // its end after the first run.
      ChunkedFile file(c.input, chunk);
      CsvReader reader(&file, c.delimiter, buffer);
      EXPECT_EQ(ReadAll(reader), c.want) << "chunk " << chunk << ", buffer " << buffer;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialect, CsvReaderTableTest, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& case_info) {
                           // GoogleTest takes only letters, digits and underscores in these names
                           // and refuses duplicates. "CR before LF is dropped" becomes
                           // "CR_before_LF_is_dropped"; two rules that differ only in punctuation
                           // would collide.
                           std::string name = case_info.param.rule;
                           std::replace_if(
                               name.begin(), name.end(),
                               [](char ch) {
                                 // The cast matters where char is signed: isalnum is undefined for
                                 // negative values other than EOF.
                                 return !std::isalnum(static_cast<unsigned char>(ch));
                               },
                               '_');
                           return name;
                         });

TEST(CsvReaderTest, EndAndLastingFailuresRepeat) {
  Record fields;
  base::Error err;
  CsvReader done(std::string_view("a\n"), ",");
  EXPECT_EQ(done.Next(&fields, &err), CsvReadStatus::kRecord);
  EXPECT_EQ(done.Next(&fields, &err), CsvReadStatus::kEnd);
  EXPECT_EQ(done.Next(&fields, &err), CsvReadStatus::kEnd);

  // A double quote cannot be the separator. The input is empty, so this also shows that the
  // failure comes before the end of input, and that it is reported by Next on each call.
  CsvReader unusable(std::string_view(""), "\"");
  for (int i = 0; i < 3; ++i) {
    base::Error e;
    EXPECT_EQ(unusable.Next(&fields, &e), CsvReadStatus::kFailed);
    EXPECT_EQ(e.kind(), base::ErrorKind::kInvalidArgument);
    EXPECT_TRUE(unusable.Failed());
  }
}

TEST(CsvReaderTest, FieldCountErrorNamesTheRecordAndReadingGoesOn) {
  CsvReader reader(std::string_view("a,b\n\n\"x\ny\"\nc,d\n"), ",");
  Record fields;
  base::Error err;
  EXPECT_EQ(reader.Next(&fields, &err), CsvReadStatus::kRecord);
  EXPECT_EQ(reader.Next(&fields, &err), CsvReadStatus::kBadRecord);
  EXPECT_EQ(err.message(), "record on line 3 has 1 fields instead of 2");
  EXPECT_FALSE(reader.Failed());
  // The next record has two fields and is accepted, so the bad record neither stopped the reader
  // nor changed the field count set by the first one.
  EXPECT_EQ(reader.Next(&fields, &err), CsvReadStatus::kRecord);
  EXPECT_EQ(fields, (Record{"c", "d"}));
}

// The record is named by the line it starts on, the open field by the line
// of its opening quote.
TEST(CsvReaderTest, AnOpenQuoteNamesItsRecordAndWhereItOpened) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case kCases[] = {
      {"a,b\nc,\"d\ne,f\n",
       "record on line 2: the quoted field opened on line 2 is never closed, so it holds the rest "
       "of the input"},
      {"a,b\n\n\"x\ny\",\"z\nw\n",
       "record on line 3: the quoted field opened on line 4 is never closed, so it holds the rest "
       "of the input"},
      {"\"a",
       "record on line 1: the quoted field opened on line 1 is never closed, so it holds the "
       "rest of the input"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    // Reads of 2 bytes into a buffer of 3 make the line counts carry over many refills.
    ChunkedFile file(c.input, 2);
    CsvReader reader(&file, ",", 3);
    Record fields;
    base::Error err;
    CsvReadStatus status;
    // Passes over the good records, if there are any, and stops at the first other status. The
    // last case has no good record before the bad one.
    do {
      status = reader.Next(&fields, &err);
    } while (status == CsvReadStatus::kRecord);
    EXPECT_EQ(status, CsvReadStatus::kBadRecord);
    EXPECT_EQ(err.kind(), base::ErrorKind::kMalformed);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_FALSE(reader.Failed());
    // The open field has taken in the rest of the input, so only the end can follow.
    EXPECT_EQ(reader.Next(&fields, &err), CsvReadStatus::kEnd);
  }
}

TEST(CsvReaderTest, ReadFailureEndsReadingForGood) {
  // The first read gives at most the 4 bytes of the first line, and the error comes after all 9
  // bytes, inside an open quoted field. The result must be the file's failure and not a bad
  // record, because the input did not end there.
  ChunkedFile file("a,b\nc,\"d\n", 4, "read in.csv: Input/output error");
  CsvReader reader(&file, ",", 4);
  Record fields;
  base::Error err;
  ASSERT_EQ(reader.Next(&fields, &err), CsvReadStatus::kRecord);
  for (int i = 0; i < 2; ++i) {
    base::Error e;
    EXPECT_EQ(reader.Next(&fields, &e), CsvReadStatus::kFailed);
    EXPECT_EQ(e.message(), "read in.csv: Input/output error");
    EXPECT_TRUE(reader.Failed());
  }
}

TEST(CsvReaderTest, LinesLongerThanTheBuffer) {
  const std::string long_field(200000, 'x');
  const std::string text = "a," + long_field + "\n\"" + long_field + "\n" + long_field + "\",b\n";
  // The chunk is larger than the whole text, so the reader's buffer of 1024 bytes is what limits
  // each read. One long field alone fills it about 195 times, and the quoted field holds two of
  // them with a line feed between.
  ChunkedFile file(text, 1 << 20);
  CsvReader reader(&file, ",", 1024);
  std::vector<Outcome> want = {Rec({"a", long_field}), Rec({long_field + "\n" + long_field, "b"}),
                               kEnd};
  EXPECT_EQ(ReadAll(reader), want);
}

// Draws a field from pieces that exercise the dialect: separators, quotes,
// line breaks, white space (ASCII and U+00A0), multi-byte characters, the
// byte-order mark and backslash + full stop.
std::string RandomField(std::mt19937& rng) {
  // Each piece is complete UTF-8, so the fields drawn are valid text. Invalid bytes are covered by
  // the table.
  static const char* const kPieces[] = {"a",
                                        "Z",
                                        "0",
                                        ",",
                                        ";",
                                        "\xE2\x82\xAC",
                                        "\"",
                                        "\"\"",
                                        "\r",
                                        "\n",
                                        " ",
                                        "\t",
                                        "\xC2\xA0",
                                        "\xC3\xA9",
                                        "\xE6\xBC\xA2",
                                        "\xF0\x9F\x98\x80",
                                        "\\.",
                                        "\\",
                                        ".",
                                        "\xEF\xBB\xBF"};
  // Zero pieces give an empty field, which the round trip has to keep as well.
  const size_t n = std::uniform_int_distribution<size_t>(0, 6)(rng);
  std::string field;
  for (size_t i = 0; i < n; ++i) {
    // Both bounds of the distribution are included, hence the size less one.
    const std::string piece =
        kPieces[std::uniform_int_distribution<size_t>(0, std::size(kPieces) - 1)(rng)];
    // CR LF inside a field reads back as LF, so it is never generated.
    if (piece == "\n" && !field.empty() && field.back() == '\r') continue;
    field += piece;
  }
  return field;
}

// Whatever the writer can express for this reader reads back unchanged.
// Records are drawn only from that set: every record of a document has the
// same field count (the first record fixes it), no field holds CR LF (read
// back as LF), and a record is never one empty field (written as an empty
// line, which the reader skips). Separators are never white space, because
// the reader drops white space at the start of a field and an unquoted empty
// field would vanish into it.
TEST(CsvReaderTest, WrittenRecordsReadBackUnchanged) {
  // The fixed seed makes a failure repeat with the same standard library. Another library may draw
  // other records, since the standard fixes the engine's output but not that of the distributions.
  std::mt19937 rng(20240611);
  for (const char* separator : {",", ";", "\xE2\x82\xAC"}) {
    for (int doc = 0; doc < 300; ++doc) {
      const size_t width = std::uniform_int_distribution<size_t>(1, 5)(rng);
      const size_t rows = std::uniform_int_distribution<size_t>(1, 8)(rng);
      std::vector<Record> records;
      std::string text;
      // Counts the records kept and not the draws, so a record passed over is drawn again and the
      // document still gets all its rows.
      while (records.size() < rows) {
        Record record;
        for (size_t i = 0; i < width; ++i) record.push_back(RandomField(rng));
        if (record == Record{""}) continue;
        // The record is written before it is moved into records, since the move may leave it
        // empty.
        AppendCsvRecord(&text, record, separator);
        records.push_back(std::move(record));
      }
      std::vector<Outcome> want;
      want.reserve(records.size() + 1);
      for (const Record& r : records) want.push_back(Rec(r));
      want.push_back(kEnd);

      CsvReader reader(std::string_view(text), separator);
      // Stops at the first document that fails and prints its text with the control characters
      // escaped.
      ASSERT_EQ(ReadAll(reader), want) << testing::PrintToString(text);
      // The same text again in reads of at most 7 bytes, so that breaks fall inside records,
      // quoted fields and the three-byte separator.
      ChunkedFile file(text, 7);
      CsvReader chunked(&file, separator, 16);
      ASSERT_EQ(ReadAll(chunked), want) << testing::PrintToString(text);
    }
  }
}

}  // namespace
}  // namespace textformat
