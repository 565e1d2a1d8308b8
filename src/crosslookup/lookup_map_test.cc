#include "crosslookup/lookup_map.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <set>

#include "crosslookup/crosswalk_file.h"
#include "platform/durable_file.h"
#include "testutil/fault_env.h"
#include "testutil/temp_dir.h"
#include "textformat/hex.h"
#include "textformat/json_writer.h"

namespace crosslookup {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;

// Known-answer files under the key 00 01 02 ... 1f.
const std::string kKey32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
const std::string kEmptyUnderKey32 =
    "8b7f1dcb26cffe8bc3a2f47c3aac140775c199fcd85eede967e3cc596e4dfffcf0792d2e5505a6b210e66e4bdc2a52"
    "6835b4e7b2dc\n";
const std::string kTwoPairsUnderKey32 =
    "8b7f1dcb26cffe8bc3a2f47c3aac1407759e84ec8618b68b2a928b784a62bca8f06f74651db5531db1bc89a1a4a328"
    "667e6c85de7687883601f512d7bce24b23db69158932142ad331d85a04701b6ca9bb21133bb3eb72d3e1bae7f22006"
    "64bb3c4943a9109b262368d32473cc69b292ed737832186cde983b041bbc8cbf0d0a3546fbfff1f99fabf02efb\n";
const std::string kEscapesUnderKey32 =
    "8b7f1dcb26cffe8bc3a2f47c3aac1407759e84ee851cb38d2a928b696d1ca1aab13b747f0ab85916b9a78ba1ffdd1c"
    "0a3a03c4e076aecd3603f349d7bce24b23db69158932142ad331d85a04701b6cb89c5f0e39f2a972d8f1b8e3f72614"
    "78bb713777c554f4671d68fa6173ce6fe992ed73773e1566d5913b041b35be2ec3b80caa37ba17403255131738\n";
// The same key as 16 bytes, and the empty crosswalk under it.
const std::string kKey16 = "000102030405060708090a0b0c0d0e0f\n";
const std::string kEmptyUnderKey16 =
    "086478f0f9b6d5702c2fd2ae179a0f3032abab71f4e9c8d88cc21f0416e0def89b975053497ceb95f7649df752b1fb"
    "335a20754e3b\n";

// The JSON text of a crosswalk as the programs write it.
std::string CrosswalkJson(const std::map<std::string, std::string>& k2m,
                          const std::map<std::string, std::string>& m2k) {
  std::string out = R"({"kelvaneToMrn":)";
  textformat::AppendJsonStringMap(&out, k2m);
  out += R"(,"mrnToKelvane":)";
  textformat::AppendJsonStringMap(&out, m2k);
  return out + "}";
}

class LookupMapTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(LookupDir());
    env_.target_name = "file.json";
  }

  fs::path LookupDir() const { return dir_ / "lookup"; }
  fs::path KeyPath() const { return LookupDir() / "file.txt"; }
  fs::path CrossPath() const { return LookupDir() / "file.json"; }
  LookupMap::Location Where() { return LookupMap::Location{&env_, LookupDir()}; }

  base::Result<LookupMap> Open() { return OpenLookups(Where()); }
  LookupMap OpenOk() {
    base::Result<LookupMap> r = Open();
    EXPECT_TRUE(r.err.ok()) << r.err.message();
    return std::move(r.value);
  }
  // Opening must fail, as a text that is not a crosswalk (kMalformed: the
  // process ends with status 1) or as a failure of the files (any other
  // kind: status 2), and leave the crosswalk file as it was.
  void ExpectOpenFails(bool malformed, const std::string& message_part) {
    std::string before = fs::is_regular_file(CrossPath()) ? ReadFileOrDie(CrossPath()) : "";
    base::Result<LookupMap> r = Open();
    EXPECT_FALSE(r.err.ok());
    EXPECT_EQ(r.err.kind() == base::ErrorKind::kMalformed, malformed) << r.err.message();
    EXPECT_NE(r.err.message().find(message_part), std::string::npos) << r.err.message();
    if (!before.empty()) {
      EXPECT_EQ(ReadFileOrDie(CrossPath()), before);
    }
  }
  // Seals plain text under the 32-byte test key into the crosswalk file.
  void WriteSealed(std::string plain) {
    std::vector<uint8_t> key(32);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(encryptIt(platform::Env::Default(), CrossPath(), &plain, key).err.ok());
  }
  // The temporary files left in lookup.
  std::set<std::string> Temporaries() const {
    std::set<std::string> found;
    for (const std::string& name : testutil::Names(LookupDir())) {
      if (name.ends_with(".tmp")) found.insert(name);
    }
    return found;
  }

  testutil::TempDir dir_;
  testutil::FaultEnv env_;
};

TEST_F(LookupMapTest, FirstRunCreatesKeyAndEmptyCrosswalk) {
  LookupMap map = OpenOk();
  EXPECT_EQ(map.Size(), 0u);

  std::string key = ReadFileOrDie(KeyPath());
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}\n")));
  EXPECT_EQ(testutil::PermissionBits(KeyPath()), testutil::PermissionBitsFor(0400));

  std::string cross = ReadFileOrDie(CrossPath());
  EXPECT_EQ(cross.size(), 107u);
  EXPECT_EQ(testutil::PermissionBits(CrossPath()), testutil::PermissionBitsFor(0644));
  std::string buf;
  base::Result<size_t> plain =
      decryptIt(platform::Env::Default(), CrossPath(), &buf, textformat::DecodeHexLenient(key));
  ASSERT_TRUE(plain.err.ok());
  EXPECT_EQ(buf.substr(0, plain.value), R"({"kelvaneToMrn":{},"mrnToKelvane":{}})");

  // Nothing is written when both files exist, and nothing is left over.
  env_.renames = 0;
  OpenOk();
  EXPECT_EQ(env_.renames, 0);
  EXPECT_EQ(ReadFileOrDie(KeyPath()), key);
  EXPECT_EQ(testutil::Names(LookupDir()),
            (std::set<std::string>{"file.json", "file.lock", "file.txt"}));
}

TEST_F(LookupMapTest, KnownAnswerFilesLoad) {
  struct Case {
    std::string key_text, cross_text;
    std::map<std::string, std::string> kelvane_to_mrn;
  };
  const Case cases[] = {
      {kKey32, kEmptyUnderKey32, {}},
      {kKey32, kTwoPairsUnderKey32, {{"123456", "MRN-1"}, {"654321", "a<b&c"}}},
      {kKey32, kEscapesUnderKey32, {{"100000", "<x"}, {"999998", "A\t\"\\\b"}}},
      {kKey16, kEmptyUnderKey16, {}},
  };
  for (const Case& c : cases) {
    fs::remove(KeyPath());
    WriteFileOrDie(KeyPath(), c.key_text);
    WriteFileOrDie(CrossPath(), c.cross_text);
    LookupMap map = OpenOk();
    EXPECT_EQ(map.KelvaneToMrn(), c.kelvane_to_mrn);
    for (const auto& [id, mrn] : c.kelvane_to_mrn) {
      EXPECT_EQ(map.GetKelvaneId(mrn), id);
      EXPECT_EQ(map.GetMrnId(id), mrn);
    }
  }
}

TEST_F(LookupMapTest, KeyFileSpellingsYieldTheSameKey) {
  std::string upper = kKey32.substr(0, 64);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  for (const std::string& key_text : {upper + "\r\n", kKey32.substr(0, 64), kKey32 + "zz"}) {
    WriteFileOrDie(KeyPath(), key_text);
    WriteFileOrDie(CrossPath(), kTwoPairsUnderKey32);
    EXPECT_EQ(OpenOk().GetKelvaneId("MRN-1"), "123456") << key_text;
  }
}

TEST_F(LookupMapTest, KeyPresentCrosswalkMissingCreatesCrosswalkUnderThatKey) {
  WriteFileOrDie(KeyPath(), kKey32);
  OpenOk();
  EXPECT_EQ(ReadFileOrDie(CrossPath()), kEmptyUnderKey32);
}

TEST_F(LookupMapTest, KeyFileDeletedMakesANewKeyAndRefusesTheCrosswalk) {
  WriteFileOrDie(CrossPath(), kTwoPairsUnderKey32);
  ExpectOpenFails(false, "authentication failed");
  EXPECT_EQ(ReadFileOrDie(KeyPath()).size(), 65u);
  ExpectOpenFails(false, "authentication failed");
}

TEST_F(LookupMapTest, DamagedCrosswalkFilesAreRefusedUntouched) {
  WriteFileOrDie(KeyPath(), kKey32);
  std::string flipped_cipher = kTwoPairsUnderKey32;
  flipped_cipher[40] = flipped_cipher[40] == '0' ? '1' : '0';
  std::string flipped_tag = kTwoPairsUnderKey32;
  flipped_tag[270] = flipped_tag[270] == '0' ? '1' : '0';
  for (const std::string& text : {kTwoPairsUnderKey32.substr(0, 200) + "\n",  // cut short
                                  flipped_cipher, flipped_tag, std::string("\n"), std::string(),
                                  kEmptyUnderKey16, std::string("not hex at all\n")}) {
    WriteFileOrDie(CrossPath(), text);
    ExpectOpenFails(false, "authentication failed");
  }
}

TEST_F(LookupMapTest, KeyOfInvalidLengthIsRefused) {
  WriteFileOrDie(CrossPath(), kEmptyUnderKey32);
  for (const std::string& key_text : {kKey32.substr(0, 62) + "\n", kKey32.substr(0, 20),
                                      std::string("\n"), std::string("g") + kKey32}) {
    fs::remove(KeyPath());
    WriteFileOrDie(KeyPath(), key_text);
    ExpectOpenFails(false, "invalid key size");
  }
  // An empty key with no crosswalk fails when the empty crosswalk is sealed.
  fs::remove(CrossPath());
  ExpectOpenFails(false, "invalid key size");
  EXPECT_FALSE(fs::exists(CrossPath()));
}

TEST_F(LookupMapTest, UnreadableFilesAreRefused) {
  fs::create_directory(KeyPath());
  ExpectOpenFails(false, "invalid key size");
  fs::remove(KeyPath());
  WriteFileOrDie(KeyPath(), kKey32);
  fs::create_directory(CrossPath());
  ExpectOpenFails(false, "authentication failed");
}

TEST_F(LookupMapTest, DecryptedTextThatIsNotACrosswalkIsMalformed) {
  WriteFileOrDie(KeyPath(), kKey32);
  for (const char* plain : {"[1,2]", R"({"kelvaneToMrn":5})", R"({"mrnToKelvane":{"a":1}})", "{",
                            R"({"kelvaneToMrn":{}} x)",
                            // IDs that are not six digits in the range.
                            R"({"kelvaneToMrn":{"12345":"x"},"mrnToKelvane":{"x":"12345"}})",
                            R"({"kelvaneToMrn":{"999999":"x"},"mrnToKelvane":{"x":"999999"}})",
                            R"({"kelvaneToMrn":{},"mrnToKelvane":{"x":"1000001"}})"}) {
    WriteSealed(plain);
    ExpectOpenFails(true, "crosswalk");
  }
  // Case-insensitive member names, unknown members ignored, null is empty.
  WriteSealed(R"({"KELVANETOMRN":{"100001":"x"},"other":[1],"mrntokelvane":{"x":"100001"}})");
  EXPECT_EQ(OpenOk().GetKelvaneId("x"), "100001");
  WriteSealed(R"({"mrnToKelvane":{"x":"100001"},"kelvaneToMrn":{"100001":"x"}})");
  EXPECT_EQ(OpenOk().GetMrnId("100001"), "x");
  WriteSealed(R"({"kelvaneToMrn":null,"mrnToKelvane":null})");
  EXPECT_EQ(OpenOk().Size(), 0u);
}

// Files that the writers of earlier versions could leave: they open, are held
// as loaded and written back as loaded, and no ID either map names is drawn
// again.
TEST_F(LookupMapTest, FilesEarlierWritersCouldMakeOpenAsWritten) {
  WriteFileOrDie(KeyPath(), kKey32);
  struct Case {
    const char* name;
    const char* plain;
    std::map<std::string, std::string> k2m, m2k;
  };
  const Case cases[] = {
      // 100001 was paired with the empty record number, then issued again to
      // "B": the empty record number keeps its ID, which now maps to "B".
      {"ID issued again",
       R"({"kelvaneToMrn":{"100001":"B","100002":"C"},"mrnToKelvane":{"":"100001","B":"100001","C":"100002"}})",
       {{"100001", "B"}, {"100002", "C"}},
       {{"", "100001"}, {"B", "100001"}, {"C", "100002"}}},
      // A member listed twice adds to the first; an entry listed twice takes
      // its later value.
      {"names listed twice",
       R"({"kelvaneToMrn":{"100001":"old","100003":"x"},"mrnToKelvane":{"x":"100003","y":"100001","y":"100004"},"KelvaneToMrn":{"100001":"y","100004":"y"}})",
       {{"100001", "y"}, {"100003", "x"}, {"100004", "y"}},
       {{"x", "100003"}, {"y", "100004"}}},
  };
  for (const Case& c : cases) {
    WriteSealed(c.plain);
    LookupMap map = OpenOk();
    EXPECT_EQ(map.KelvaneToMrn(), c.k2m) << c.name;
    EXPECT_EQ(map.MrnToKelvane(), c.m2k) << c.name;
    for (const auto& [mrn, id] : c.m2k) EXPECT_EQ(map.GetKelvaneId(mrn), id) << c.name;

    // Every new ID is one that neither map names; the rest stays as loaded.
    std::set<std::string> named;
    for (const auto& [id, mrn] : c.k2m) named.insert(id);
    for (const auto& [mrn, id] : c.m2k) named.insert(id);
    std::map<std::string, std::string> k2m = c.k2m, m2k = c.m2k;
    for (int i = 0; i < 20; ++i) {
      std::string mrn = "new" + std::to_string(i);
      base::Result<std::string> id = map.AddMrnGetKelvaneId(mrn);
      ASSERT_TRUE(id.err.ok());
      EXPECT_FALSE(named.contains(id.value)) << c.name;
      named.insert(id.value);
      k2m[id.value] = mrn;
      m2k[mrn] = id.value;
    }
    LookupMap reloaded = OpenOk();
    EXPECT_EQ(reloaded.KelvaneToMrn(), k2m) << c.name;
    EXPECT_EQ(reloaded.MrnToKelvane(), m2k) << c.name;
  }
}

TEST_F(LookupMapTest, NewPairsPersistAndMapsStayInverse) {
  LookupMap map = OpenOk();
  env_.renames = 0;
  const std::vector<std::string> mrns = {"MRN-1",     "a<b&c",        "",     "x>y",
                                         "tab\there", "\xE2\x80\xA8", "MRN-2"};
  std::map<std::string, std::string> ids;
  for (const std::string& mrn : mrns) {
    std::string id = map.AddMrnGetKelvaneId(mrn).value;
    ASSERT_TRUE(std::regex_match(id, std::regex("[1-9][0-9]{5}"))) << id;
    EXPECT_LE(std::stoi(id), 999998);
    ids[mrn] = id;
  }
  EXPECT_EQ(env_.renames, static_cast<int>(mrns.size()));
  EXPECT_EQ(map.AddMrnGetKelvaneId("MRN-1").value, ids["MRN-1"]);
  EXPECT_EQ(env_.renames, static_cast<int>(mrns.size()));

  std::set<std::string> distinct;
  for (const auto& [mrn, id] : ids) distinct.insert(id);
  EXPECT_EQ(distinct.size(), mrns.size());

  LookupMap reloaded = OpenOk();
  EXPECT_EQ(reloaded.MrnToKelvane(), map.MrnToKelvane());
  EXPECT_EQ(reloaded.KelvaneToMrn(), map.KelvaneToMrn());
  ASSERT_EQ(reloaded.Size(), mrns.size());
  for (const auto& [mrn, id] : reloaded.MrnToKelvane()) {
    EXPECT_EQ(reloaded.GetMrnId(id), mrn);
    EXPECT_EQ(reloaded.GetKelvaneId(mrn), id);
  }
  EXPECT_EQ(reloaded.GetKelvaneId("unknown"), "");
  EXPECT_EQ(reloaded.GetMrnId("123"), "");
}

TEST_F(LookupMapTest, RecordNumbersThatAreNotUtf8AreRefused) {
  LookupMap map = OpenOk();
  const std::string saved = ReadFileOrDie(CrossPath());
  // Invalid bytes, and "É123" and "È123" as a cp1252 console sends them.
  for (const std::string& mrn :
       {std::string("BAD\xFF"), std::string("BAD\xFE"), std::string("BAD\xC3"),
        std::string("\xC9"
                    "123"),
        std::string("\xC8"
                    "123"),
        std::string("a\xED\xA0\x80")}) {
    base::Result<std::string> r = map.AddMrnGetKelvaneId(mrn);
    EXPECT_EQ(r.err.kind(), base::ErrorKind::kInvalidArgument);
    EXPECT_EQ(r.err.message(), kMrnNotUtf8);
    EXPECT_EQ(r.value, "");
    EXPECT_EQ(map.GetKelvaneId(mrn), "");
  }
  EXPECT_EQ(map.Size(), 0u);
  EXPECT_EQ(ReadFileOrDie(CrossPath()), saved);

  // The replacement character itself is valid UTF-8 and pairs like any text.
  std::string id = map.AddMrnGetKelvaneId("BAD\xEF\xBF\xBD").value;
  EXPECT_EQ(OpenOk().GetMrnId(id), "BAD\xEF\xBF\xBD");
}

// A save that fails before the new file is in place leaves the file byte for
// byte and the memory as they were, and no temporary file; one that fails
// only after the rename keeps the pair, as the file holds it.
TEST_F(LookupMapTest, FailedSavesLeaveMemoryMatchingTheFile) {
  using Fault = testutil::FaultEnv::Fault;
  LookupMap map = OpenOk();
  const std::string first = map.AddMrnGetKelvaneId("MRN-1").value;
  for (Fault fault : {Fault::kWriteHalfway, Fault::kSync, Fault::kRename}) {
    const std::string saved = ReadFileOrDie(CrossPath());
    env_.fault = fault;
    base::Result<std::string> r = map.TryAddMrnGetKelvaneId("MRN-2");
    env_.fault = Fault::kNone;
    EXPECT_FALSE(r.err.ok());
    EXPECT_NE(r.err.kind(), base::ErrorKind::kMalformed);
    EXPECT_EQ(ReadFileOrDie(CrossPath()), saved);
    EXPECT_EQ(Temporaries(), std::set<std::string>());
    EXPECT_EQ(map.Size(), 1u);
    EXPECT_EQ(map.KelvaneToMrn().size(), 1u);
    EXPECT_EQ(map.MrnToKelvane().size(), 1u);
    EXPECT_EQ(map.GetKelvaneId("MRN-2"), "");
    EXPECT_EQ(map.GetKelvaneId("MRN-1"), first);
  }

  env_.fault = Fault::kSyncDir;
  base::Result<std::string> late = map.TryAddMrnGetKelvaneId("MRN-3");
  env_.fault = Fault::kNone;
  EXPECT_FALSE(late.err.ok());
  ASSERT_EQ(map.Size(), 2u);
  const std::string kept = map.GetKelvaneId("MRN-3");
  EXPECT_EQ(kept.size(), 6u);
  EXPECT_EQ(OpenOk().GetKelvaneId("MRN-3"), kept);
  EXPECT_EQ(map.AddMrnGetKelvaneId("MRN-3").value, kept);
}

// Save failures end the process with status 2, a re-read text that is not a
// crosswalk with status 1.
using LookupMapDeathTest = LookupMapTest;

TEST_F(LookupMapDeathTest, FailuresEndTheProcessAsTheirKindAsks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WriteFileOrDie(KeyPath(), kKey32);
  WriteSealed("{}");
  LookupMap map = OpenOk();
  env_.fault = testutil::FaultEnv::Fault::kWriteHalfway;
  EXPECT_EXIT((void)map.AddMrnGetKelvaneId("MRN-1"), testing::ExitedWithCode(2),
              "no space left on device");
  env_.fault = testutil::FaultEnv::Fault::kNone;

  // Another writer replaces the file with a text that is not a crosswalk.
  WriteSealed(R"({"kelvaneToMrn":{"1":"x"}})");
  EXPECT_EXIT((void)map.AddMrnGetKelvaneId("MRN-1"), testing::ExitedWithCode(1),
              "is not a Kelvane ID");
  EXPECT_EXIT((void)map.GetKelvaneId("MRN-1"), testing::ExitedWithCode(1), "crosswalk");
  // And with a file that does not authenticate.
  WriteFileOrDie(CrossPath(), kEmptyUnderKey16);
  EXPECT_EXIT((void)map.GetMrnId("100001"), testing::ExitedWithCode(2), "authentication");

  struct Case {
    base::ErrorKind kind;
    int status;
  };
  for (Case c : {Case{base::ErrorKind::kMalformed, 1}, Case{base::ErrorKind::kExhausted, 1},
                 Case{base::ErrorKind::kInvalidArgument, 1}, Case{base::ErrorKind::kIO, 2},
                 Case{base::ErrorKind::kNotFound, 2}, Case{base::ErrorKind::kCorruption, 2}}) {
    EXPECT_EXIT(EndOnCrosswalkError(base::Error("boom", c.kind)), testing::ExitedWithCode(c.status),
                "boom");
  }
}

// Two maps on one directory stand for two processes: each sees the other's
// pairs before it answers or draws, so neither writes over the other.
TEST_F(LookupMapTest, MapsSharingADirectorySeeEachOthersPairs) {
  LookupMap a = OpenOk();
  LookupMap b = OpenOk();
  std::string id_a = a.AddMrnGetKelvaneId("from-a").value;
  EXPECT_EQ(b.GetKelvaneId("from-a"), id_a);
  std::string id_b = b.AddMrnGetKelvaneId("from-b").value;
  EXPECT_EQ(a.GetMrnId(id_b), "from-b");
  // a adds without looking first: it re-reads the file before drawing.
  std::string id_b2 = b.AddMrnGetKelvaneId("from-b2").value;
  std::string id_a2 = a.AddMrnGetKelvaneId("from-a2").value;
  EXPECT_EQ(a.AddMrnGetKelvaneId("from-b2").value, id_b2);
  std::set<std::string> ids = {id_a, id_b, id_b2, id_a2};
  EXPECT_EQ(ids.size(), 4u);
  LookupMap reloaded = OpenOk();
  EXPECT_EQ(reloaded.MrnToKelvane(),
            (std::map<std::string, std::string>{
                {"from-a", id_a}, {"from-a2", id_a2}, {"from-b", id_b}, {"from-b2", id_b2}}));
  EXPECT_EQ(reloaded.MrnToKelvane(), a.MrnToKelvane());
}

TEST_F(LookupMapTest, TemporariesLeftByACrashAreRemoved) {
  LookupMap map = OpenOk();
  const std::set<std::string> stale = {"file.json.0123456789abcdef.tmp",
                                       "file.txt.fedcba9876543210.tmp"};
  for (const std::string& name : stale) WriteFileOrDie(LookupDir() / name, "partial");
  WriteFileOrDie(LookupDir() / "file.json.notes.tmp", "not ours");
  ASSERT_TRUE(map.AddMrnGetKelvaneId("MRN-1").err.ok());
  EXPECT_EQ(Temporaries(), std::set<std::string>{"file.json.notes.tmp"});

  for (const std::string& name : stale) WriteFileOrDie(LookupDir() / name, "partial");
  OpenOk();
  EXPECT_EQ(Temporaries(), std::set<std::string>{"file.json.notes.tmp"});
}

TEST_F(LookupMapTest, DrawsTheLastFreeIdsThenRefuses) {
  // Every ID but 543210 and 543211 taken, written as the programs write
  // crosswalks.
  std::map<std::string, std::string> k2m, m2k;
  for (uint32_t id = kFirstId; id < kFirstId + kIdCount; ++id) {
    if (id == 543210 || id == 543211) continue;
    std::string s = std::to_string(id);
    k2m.emplace_hint(k2m.end(), s, "m" + s);
    m2k.emplace_hint(m2k.end(), "m" + s, s);
  }
  WriteFileOrDie(KeyPath(), kKey32);
  WriteSealed(CrosswalkJson(k2m, m2k));
  k2m.clear();
  m2k.clear();

  // A batch that runs out of IDs part-way keeps, and has saved, the pairs
  // before the record number that found none.
  LookupMap map = OpenOk();
  const std::string_view batch[] = {"new1", "m100000", "new2", "new3", "new1"};
  std::vector<std::string> ids;
  base::Error full = map.TryAddMrnsGetKelvaneIds(batch, &ids);
  EXPECT_EQ(full.kind(), base::ErrorKind::kExhausted);
  EXPECT_NE(full.message().find("all 899999 IDs"), std::string::npos);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[1], "100000");
  EXPECT_EQ(std::set<std::string>({ids[0], ids[2]}), std::set<std::string>({"543210", "543211"}));
  LookupMap reopened = OpenOk();
  EXPECT_EQ(reopened.GetKelvaneId("new1"), ids[0]);
  EXPECT_EQ(reopened.GetKelvaneId("new2"), ids[2]);
  EXPECT_EQ(reopened.GetKelvaneId("new3"), "");
  EXPECT_EQ(map.TryAddMrnGetKelvaneId("newer").err.kind(), base::ErrorKind::kExhausted);
}

// A batch is paired with one save, made before its IDs are given; a failed
// save gives none of the new ones and leaves memory and file as they were.
TEST_F(LookupMapTest, ABatchIsSavedOnceBeforeItsIdsAreGiven) {
  LookupMap map = OpenOk();
  const std::string known = map.AddMrnGetKelvaneId("K").value;
  env_.renames = 0;
  const std::string_view batch[] = {"N1", "K", "BAD\xFF", "N1", "N2"};
  std::vector<std::string> ids;
  ASSERT_TRUE(map.TryAddMrnsGetKelvaneIds(batch, &ids).ok());
  EXPECT_EQ(env_.renames, 1);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[1], known);
  EXPECT_EQ(ids[2], "");
  EXPECT_EQ(ids[3], ids[0]);
  EXPECT_EQ(std::set<std::string>({ids[0], ids[1], ids[4]}).size(), 3u);
  LookupMap reopened = OpenOk();
  EXPECT_EQ(reopened.MrnToKelvane(),
            (std::map<std::string, std::string>{{"K", known}, {"N1", ids[0]}, {"N2", ids[4]}}));

  // All known: nothing written.
  ASSERT_TRUE(map.TryAddMrnsGetKelvaneIds(batch, &ids).ok());
  EXPECT_EQ(env_.renames, 1);

  const std::string saved = ReadFileOrDie(CrossPath());
  const std::string_view failing[] = {"K", "N3", "N1", "N4"};
  env_.fault = testutil::FaultEnv::Fault::kRename;
  base::Error err = map.TryAddMrnsGetKelvaneIds(failing, &ids);
  env_.fault = testutil::FaultEnv::Fault::kNone;
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(ids, std::vector<std::string>{known});
  EXPECT_EQ(ReadFileOrDie(CrossPath()), saved);
  EXPECT_EQ(map.Size(), 3u);
  EXPECT_EQ(map.GetKelvaneId("N3"), "");
  EXPECT_EQ(map.GetKelvaneId("N1"), reopened.GetKelvaneId("N1"));
}

// A large batch naming each record number twice, far apart: each gets one
// ID, and no two share one.
TEST_F(LookupMapTest, ABatchGivesARecordNumberNamedAgainItsFirstId) {
  LookupMap map = OpenOk();
  std::vector<std::string> mrns;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5000; ++i) mrns.push_back("P" + std::to_string(i * 7919 % 5000));
  }
  const std::vector<std::string_view> batch(mrns.begin(), mrns.end());
  std::vector<std::string> ids;
  ASSERT_TRUE(map.TryAddMrnsGetKelvaneIds(batch, &ids).ok());
  ASSERT_EQ(ids.size(), batch.size());
  std::map<std::string_view, std::string> first;
  std::set<std::string> distinct;
  for (size_t i = 0; i < batch.size(); ++i) {
    auto [it, added] = first.emplace(batch[i], ids[i]);
    EXPECT_EQ(it->second, ids[i]) << batch[i];
    if (added) distinct.insert(ids[i]);
  }
  EXPECT_EQ(distinct.size(), 5000u);
  EXPECT_EQ(OpenOk().Size(), 5000u);
}

}  // namespace
}  // namespace crosslookup
