#include "crosslookup/lookup_map.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <regex>
#include <set>

#include "crosslookup/crosswalk_file.h"
#include "platform/env_wrapper.h"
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

// Counts crosswalk writes and can make them fail.
class CountingEnv : public platform::EnvWrapper {
 public:
  CountingEnv() : EnvWrapper(platform::Env::Default()) {}
  base::Error ReplaceDurably(
      const fs::path& path, int mode,
      const std::function<base::Error(platform::WritableFile*)>& write) override {
    ++writes;
    if (fail_writes) return base::Error("write " + path.string() + ": no space left on device");
    return EnvWrapper::ReplaceDurably(path, mode, write);
  }
  int writes = 0;
  bool fail_writes = false;
};

class LookupMapTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directory(lookup_dir()); }

  fs::path lookup_dir() const { return dir_ / "lookup"; }
  fs::path key_path() const { return lookup_dir() / "file.txt"; }
  fs::path cross_path() const { return lookup_dir() / "file.json"; }

  base::Result<LookupMap> Open(OpenFailure* failure) {
    return OpenLookups(LookupMap::Location{&env_, lookup_dir()}, failure);
  }
  LookupMap OpenOk() {
    OpenFailure failure;
    base::Result<LookupMap> r = Open(&failure);
    EXPECT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(failure, OpenFailure::kNone);
    return std::move(r.value);
  }
  // Opening must fail with the given reaction and leave the crosswalk as it was.
  void ExpectOpenFails(OpenFailure want, const std::string& message_part) {
    std::string before = fs::exists(cross_path()) ? ReadFileOrDie(cross_path()) : "";
    OpenFailure failure;
    base::Result<LookupMap> r = Open(&failure);
    EXPECT_FALSE(r.err.ok());
    EXPECT_EQ(failure, want);
    EXPECT_NE(r.err.message().find(message_part), std::string::npos) << r.err.message();
    if (!before.empty()) {
      EXPECT_EQ(ReadFileOrDie(cross_path()), before);
    }
  }
  // Seals plain text under the 32-byte test key into the crosswalk file.
  void WriteSealed(std::string plain) {
    std::vector<uint8_t> key(32);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(encryptIt(platform::Env::Default(), cross_path(), &plain, key).ok());
  }

  testutil::TempDir dir_;
  CountingEnv env_;
};

TEST_F(LookupMapTest, FirstRunCreatesKeyAndEmptyCrosswalk) {
  LookupMap map = OpenOk();
  EXPECT_EQ(map.size(), 0u);

  std::string key = ReadFileOrDie(key_path());
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}\n")));
  struct stat st;
  ASSERT_EQ(stat(key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);

  std::string cross = ReadFileOrDie(cross_path());
  EXPECT_EQ(cross.size(), 107u);
  ASSERT_EQ(stat(cross_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::string buf;
  base::Result<size_t> plain =
      decryptIt(platform::Env::Default(), cross_path(), &buf, textformat::DecodeHexLenient(key));
  ASSERT_TRUE(plain.err.ok());
  EXPECT_EQ(buf.substr(0, plain.value), R"({"kelvaneToMrn":{},"mrnToKelvane":{}})");

  // Nothing is written when both files exist.
  env_.writes = 0;
  OpenOk();
  EXPECT_EQ(env_.writes, 0);
  EXPECT_EQ(ReadFileOrDie(key_path()), key);
}

TEST_F(LookupMapTest, KnownAnswerFilesLoadAndSaveByteForByte) {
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
    fs::remove(key_path());
    WriteFileOrDie(key_path(), c.key_text);
    WriteFileOrDie(cross_path(), c.cross_text);
    LookupMap map = OpenOk();
    EXPECT_EQ(map.KelvaneToMrn(), c.kelvane_to_mrn);
    for (const auto& [id, mrn] : c.kelvane_to_mrn) {
      EXPECT_EQ(map.GetKelvaneId(mrn), id);
      EXPECT_EQ(map.GetMrnId(id), mrn);
    }
    fs::remove(cross_path());
    map.Save();
    EXPECT_EQ(ReadFileOrDie(cross_path()), c.cross_text);
  }
}

TEST_F(LookupMapTest, KeyFileSpellingsYieldTheSameKey) {
  std::string upper = kKey32.substr(0, 64);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  for (const std::string& key_text : {upper + "\r\n", kKey32.substr(0, 64), kKey32 + "zz"}) {
    WriteFileOrDie(key_path(), key_text);
    WriteFileOrDie(cross_path(), kTwoPairsUnderKey32);
    EXPECT_EQ(OpenOk().GetKelvaneId("MRN-1"), "123456") << key_text;
  }
}

TEST_F(LookupMapTest, KeyPresentCrosswalkMissingCreatesCrosswalkUnderThatKey) {
  WriteFileOrDie(key_path(), kKey32);
  OpenOk();
  EXPECT_EQ(ReadFileOrDie(cross_path()), kEmptyUnderKey32);
}

TEST_F(LookupMapTest, KeyFileDeletedMakesANewKeyAndRefusesTheCrosswalk) {
  WriteFileOrDie(cross_path(), kTwoPairsUnderKey32);
  ExpectOpenFails(OpenFailure::kPanic, "authentication failed");
  EXPECT_EQ(ReadFileOrDie(key_path()).size(), 65u);
  ExpectOpenFails(OpenFailure::kPanic, "authentication failed");
}

TEST_F(LookupMapTest, DamagedCrosswalkFilesAreRefusedUntouched) {
  WriteFileOrDie(key_path(), kKey32);
  std::string flipped_cipher = kTwoPairsUnderKey32;
  flipped_cipher[40] = flipped_cipher[40] == '0' ? '1' : '0';
  std::string flipped_tag = kTwoPairsUnderKey32;
  flipped_tag[270] = flipped_tag[270] == '0' ? '1' : '0';
  for (const std::string& text : {kTwoPairsUnderKey32.substr(0, 200) + "\n",  // cut short
                                  flipped_cipher, flipped_tag, std::string("\n"), std::string(),
                                  kEmptyUnderKey16, std::string("not hex at all\n")}) {
    WriteFileOrDie(cross_path(), text);
    ExpectOpenFails(OpenFailure::kPanic, "authentication failed");
  }
}

TEST_F(LookupMapTest, KeyOfInvalidLengthIsRefused) {
  WriteFileOrDie(cross_path(), kEmptyUnderKey32);
  for (const std::string& key_text : {kKey32.substr(0, 62) + "\n", kKey32.substr(0, 20),
                                      std::string("\n"), std::string("g") + kKey32}) {
    fs::remove(key_path());
    WriteFileOrDie(key_path(), key_text);
    ExpectOpenFails(OpenFailure::kPanic, "invalid key size");
  }
  // An empty key with no crosswalk fails when the empty crosswalk is sealed.
  fs::remove(cross_path());
  ExpectOpenFails(OpenFailure::kPanic, "invalid key size");
  EXPECT_FALSE(fs::exists(cross_path()));
}

TEST_F(LookupMapTest, UnreadableFilesAreRefused) {
  fs::create_directory(key_path());
  ExpectOpenFails(OpenFailure::kPanic, "invalid key size");
  fs::remove(key_path());
  WriteFileOrDie(key_path(), kKey32);
  fs::create_directory(cross_path());
  ExpectOpenFails(OpenFailure::kPanic, "authentication failed");
}

TEST_F(LookupMapTest, DecryptedTextThatIsNotACrosswalkIsFatal) {
  WriteFileOrDie(key_path(), kKey32);
  for (const char* plain :
       {"[1,2]", R"({"kelvaneToMrn":5})", R"({"mrnToKelvane":{"a":1}})", "{",
        R"({"kelvaneToMrn":{}} x)",
        // Not a crosswalk: IDs that are not six digits in the range, maps
        // that are not inverses, a record number with two IDs.
        R"({"kelvaneToMrn":{"12345":"x"},"mrnToKelvane":{"x":"12345"}})",
        R"({"kelvaneToMrn":{"999999":"x"},"mrnToKelvane":{"x":"999999"}})",
        R"({"kelvaneToMrn":{"100001":"x"},"mrnToKelvane":{}})",
        R"({"kelvaneToMrn":{"100001":"x"},"mrnToKelvane":{"y":"100001"}})",
        R"({"kelvaneToMrn":{"100001":"x","100002":"x"},"mrnToKelvane":{"x":"100001"}})",
        R"({"kelvaneToMrn":{},"mrnToKelvane":{"x":"100001"}})"}) {
    WriteSealed(plain);
    ExpectOpenFails(OpenFailure::kFatal, "crosswalk");
  }
  // Case-insensitive member names, unknown members ignored, null is empty.
  WriteSealed(R"({"KELVANETOMRN":{"100001":"x"},"other":[1],"mrntokelvane":{"x":"100001"}})");
  EXPECT_EQ(OpenOk().GetKelvaneId("x"), "100001");
  WriteSealed(R"({"mrnToKelvane":{"x":"100001"},"kelvaneToMrn":{"100001":"x"}})");
  EXPECT_EQ(OpenOk().GetMrnId("100001"), "x");
  WriteSealed(R"({"kelvaneToMrn":null,"mrnToKelvane":null})");
  EXPECT_EQ(OpenOk().size(), 0u);
}

TEST_F(LookupMapTest, NewPairsPersistAndMapsStayInverse) {
  LookupMap map = OpenOk();
  env_.writes = 0;
  const std::vector<std::string> mrns = {"MRN-1",     "a<b&c",        "",     "x>y",
                                         "tab\there", "\xE2\x80\xA8", "MRN-2"};
  std::map<std::string, std::string> ids;
  for (const std::string& mrn : mrns) {
    std::string id = map.AddMrnGetKelvaneId(mrn);
    ASSERT_TRUE(std::regex_match(id, std::regex("[1-9][0-9]{5}"))) << id;
    EXPECT_LE(std::stoi(id), 999998);
    ids[mrn] = id;
  }
  EXPECT_EQ(env_.writes, static_cast<int>(mrns.size()));
  EXPECT_EQ(map.AddMrnGetKelvaneId("MRN-1"), ids["MRN-1"]);
  EXPECT_EQ(env_.writes, static_cast<int>(mrns.size()));

  std::set<std::string> distinct;
  for (const auto& [mrn, id] : ids) distinct.insert(id);
  EXPECT_EQ(distinct.size(), mrns.size());

  LookupMap reloaded = OpenOk();
  EXPECT_EQ(reloaded.MrnToKelvane(), map.MrnToKelvane());
  EXPECT_EQ(reloaded.KelvaneToMrn(), map.KelvaneToMrn());
  ASSERT_EQ(reloaded.size(), mrns.size());
  for (const auto& [mrn, id] : reloaded.MrnToKelvane()) {
    EXPECT_EQ(reloaded.GetMrnId(id), mrn);
    EXPECT_EQ(reloaded.GetKelvaneId(mrn), id);
  }
  EXPECT_EQ(reloaded.GetKelvaneId("unknown"), "");
  EXPECT_EQ(reloaded.GetMrnId("123"), "");
}

TEST_F(LookupMapTest, RecordNumbersThatAreNotUtf8MatchTheirStoredForm) {
  LookupMap map = OpenOk();
  std::string id = map.AddMrnGetKelvaneId("Jos\xE9");
  EXPECT_EQ(map.GetKelvaneId("Jos\xE9"), id);
  LookupMap reloaded = OpenOk();
  EXPECT_EQ(reloaded.GetKelvaneId("Jos\xE9"), id);
  EXPECT_EQ(reloaded.GetMrnId(id), "Jos\xEF\xBF\xBD");
  EXPECT_EQ(reloaded.size(), 1u);
}

TEST_F(LookupMapTest, FailedSaveLeavesMemoryAndFileAsTheyWere) {
  LookupMap map = OpenOk();
  std::string first = map.AddMrnGetKelvaneId("MRN-1");
  const std::string saved = ReadFileOrDie(cross_path());
  env_.fail_writes = true;
  base::Result<std::string> r = map.TryAddMrnGetKelvaneId("MRN-2");
  EXPECT_FALSE(r.err.ok());
  EXPECT_NE(r.err.message().find("no space left"), std::string::npos);
  EXPECT_EQ(map.GetKelvaneId("MRN-2"), "");
  EXPECT_EQ(map.size(), 1u);
  // The failed pair is gone from both directions, and its ID is free again.
  EXPECT_EQ(map.KelvaneToMrn().size(), 1u);
  EXPECT_EQ(map.MrnToKelvane().size(), 1u);
  EXPECT_EQ(ReadFileOrDie(cross_path()), saved);
  EXPECT_EQ(map.GetKelvaneId("MRN-1"), first);
}

TEST_F(LookupMapTest, DrawsTheLastFreeIdThenRefuses) {
  // Every ID but 543210 taken, written as the programs write crosswalks.
  std::map<std::string, std::string> k2m, m2k;
  for (uint32_t id = kFirstId; id < kFirstId + kIdCount; ++id) {
    if (id == 543210) continue;
    std::string s = std::to_string(id);
    k2m.emplace_hint(k2m.end(), s, "m" + s);
    m2k.emplace_hint(m2k.end(), "m" + s, s);
  }
  WriteFileOrDie(key_path(), kKey32);
  WriteSealed(CrosswalkJson(k2m, m2k));
  k2m.clear();
  m2k.clear();

  LookupMap map = OpenOk();
  EXPECT_EQ(map.AddMrnGetKelvaneId("new"), "543210");
  base::Result<std::string> full = map.TryAddMrnGetKelvaneId("newer");
  EXPECT_FALSE(full.err.ok());
  EXPECT_NE(full.err.message().find("all 899999 IDs"), std::string::npos);
  EXPECT_EQ(map.GetKelvaneId("newer"), "");
}

}  // namespace
}  // namespace crosslookup
