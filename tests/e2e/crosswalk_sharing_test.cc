// The crosswalk as couriers at the menu see it: several couriers on one
// working directory, as a scheduled run and an operator's copy meet (no
// pair is lost, no ID serves two record numbers, every process answers from
// the latest crosswalk), and record numbers it refuses to store.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "crosslookup/lookup_map.h"
#include "e2e/courier_site.h"
#include "e2e/run_program.h"
#include "e2e/saved_crosswalk.h"
#include "platform/env.h"
#include "testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CrosswalkSharingTest : public e2e::CourierSite {
 protected:
  void SetUp() override { SetUpSite(R"({"endpoint":"http://127.0.0.1:9/"})", {"lookup"}); }

  // Menu input that creates an ID for each record number, then leaves.
  static std::string AddInput(const std::vector<std::string>& mrns) {
    std::string input;
    for (const std::string& mrn : mrns) input += "4\n" + mrn + "\n";
    return input + "back\n";
  }
  static std::vector<std::string> Mrns(const std::string& prefix, int n) {
    std::vector<std::string> mrns;
    for (int i = 0; i < n; ++i) mrns.push_back(prefix + std::to_string(i));
    return mrns;
  }
  // The IDs option 4 printed, in order.
  static std::vector<std::string> PrintedIds(const std::string& out) {
    std::vector<std::string> ids;
    std::regex id_line("Kelvane ID: ([0-9]{6})\n");
    for (std::sregex_iterator it(out.begin(), out.end(), id_line), end; it != end; ++it) {
      ids.push_back((*it)[1]);
    }
    return ids;
  }
  // The crosswalk as the file holds it, record number to ID; both maps
  // inverses of each other.
  std::map<std::string, std::string> SavedOneToOne() {
    std::map<std::string, std::string> saved = Saved();
    std::set<std::string> ids;
    for (const auto& [mrn, id] : saved) ids.insert(id);
    EXPECT_EQ(ids.size(), saved.size());
    return saved;
  }
};

TEST_F(CrosswalkSharingTest, CouriersAddingAtOnceLoseNothing) {
  constexpr int kCouriers = 4, kEach = 200;
  std::vector<std::unique_ptr<e2e::ChildProcess>> couriers;
  for (int p = 0; p < kCouriers; ++p) {
    couriers.push_back(std::make_unique<e2e::ChildProcess>(
        e2e::CourierPath(), std::vector<std::string>{}, dir_.path()));
  }
  for (int p = 0; p < kCouriers; ++p) {
    couriers[p]->Write(AddInput(Mrns("P" + std::to_string(p) + "-", kEach)));
  }
  std::map<std::string, std::string> printed;  // record number to ID
  std::set<std::string> ids;
  for (int p = 0; p < kCouriers; ++p) {
    e2e::RunResult r = couriers[p]->Finish();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> got = PrintedIds(r.out);
    ASSERT_EQ(got.size(), static_cast<size_t>(kEach));
    std::vector<std::string> mrns = Mrns("P" + std::to_string(p) + "-", kEach);
    for (int i = 0; i < kEach; ++i) {
      printed[mrns[i]] = got[i];
      ids.insert(got[i]);
    }
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCouriers * kEach));
  EXPECT_EQ(SavedOneToOne(), printed);
}

TEST_F(CrosswalkSharingTest, CourierLeftAtTheMenuSeesAndKeepsAnotherCouriersPairs) {
  e2e::ChildProcess idle(e2e::CourierPath(), {}, dir_.path());
  ASSERT_TRUE(idle.WaitForOutput("?> ", 10s));

  std::vector<std::string> mrns = Mrns("B-", 100);
  e2e::RunResult busy = e2e::RunProgram(e2e::CourierPath(), {}, dir_.path(), AddInput(mrns));
  ASSERT_EQ(busy.exit_status, 0) << busy.err;
  std::vector<std::string> busy_ids = PrintedIds(busy.out);
  ASSERT_EQ(busy_ids.size(), mrns.size());

  // The idle courier finds the other's pairs both ways, then adds its own
  // without writing over them.
  idle.Write("2\n" + mrns[42] + "\nback\n3\n" + busy_ids[7] + "\nback\n4\nA-1\nback\n");
  e2e::RunResult r = idle.Finish();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("?> " + busy_ids[42] + "\n\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("?> " + mrns[7] + "\n\n"), std::string::npos) << r.out;
  std::vector<std::string> idle_ids = PrintedIds(r.out);
  ASSERT_EQ(idle_ids.size(), 1u);

  std::map<std::string, std::string> want;
  for (size_t i = 0; i < mrns.size(); ++i) want[mrns[i]] = busy_ids[i];
  want["A-1"] = idle_ids[0];
  EXPECT_EQ(SavedOneToOne(), want);
}

TEST_F(CrosswalkSharingTest, CouriersStartingOnAnEmptyLookupAgreeOnOneKey) {
  std::vector<std::unique_ptr<e2e::ChildProcess>> couriers;
  for (int p = 0; p < 4; ++p) {
    couriers.push_back(std::make_unique<e2e::ChildProcess>(
        e2e::CourierPath(), std::vector<std::string>{}, dir_.path()));
  }
  std::set<std::string> ids;
  for (auto& courier : couriers) {
    courier->Write(AddInput({"same"}));
    e2e::RunResult r = courier->Finish();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    for (const std::string& id : PrintedIds(r.out)) ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(SavedOneToOne().size(), 1u);
  EXPECT_EQ(testutil::Names(dir_ / "lookup"),
            (std::set<std::string>{"file.json", "file.lock", "file.txt"}));
}

TEST_F(CrosswalkSharingTest, RecordNumbersThatAreNotUtf8AreRefusedAtTheMenu) {
  // "É123" and "È123" as a cp1252 console sends them: one invalid byte each.
  const std::string e_acute =
      "\xC9"
      "123";
  const std::string e_grave =
      "\xC8"
      "123";
  e2e::RunResult r = e2e::RunProgram(
      e2e::CourierPath(), {}, dir_.path(),
      "4\n" + e_acute + "\n4\n" + e_grave + "\n2\n" + e_acute + "\nback\n4\nE123\nback\n");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::string refused =
      "The MRN is not valid UTF-8; no Kelvane ID was created. Retype it or check the console's "
      "character set.\n";
  const std::string add_prompt = "Enter MRN ID to add (Type 'back' to choose another option)\n?> ";
  size_t refusals = 0;
  for (size_t at = r.out.find(add_prompt + refused); at != std::string::npos;
       at = r.out.find(add_prompt + refused, at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 2u) << r.out;
  EXPECT_NE(r.out.find("Enter MRN (Type 'back' to choose another option)\n?> \n\n"),
            std::string::npos)
      << r.out;
  // Only the valid record number was paired.
  std::vector<std::string> ids = PrintedIds(r.out);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(SavedOneToOne(), (std::map<std::string, std::string>{{"E123", ids[0]}}));
}

}  // namespace
