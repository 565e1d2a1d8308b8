#include "crosslookup/pair_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace crosslookup {
namespace {

TEST(PairTableTest, AddRemoveAndFindKeepBothDirectionsInStep) {
  PairTable t;
  const NewPair first[] = {{5, "b"}, {2, "c"}};
  const NewPair second[] = {{9, "a"}};
  t.AddAll(first);
  t.AddAll(second);
  EXPECT_EQ(t.TakenCount(), 3u);
  EXPECT_EQ(t.Find("a"), 9u);
  EXPECT_EQ(t.Find("c"), 2u);
  EXPECT_FALSE(t.Find("d").has_value());
  std::string by_id, by_mrn;
  t.ForEachById(
      [&](uint32_t i, std::string_view m) { by_id += std::to_string(i) + std::string(m); });
  t.ForEachByMrn(
      [&](uint32_t i, std::string_view m) { by_mrn += std::string(m) + std::to_string(i); });
  EXPECT_EQ(by_id, "2c5b9a");
  EXPECT_EQ(by_mrn, "a9b5c2");

  t.RemoveAll(second);
  EXPECT_EQ(t.TakenCount(), 2u);
  EXPECT_FALSE(t.Taken(9));
  EXPECT_FALSE(t.Find("a").has_value());
  const NewPair third[] = {{9, "d"}};
  t.AddAll(third);
  EXPECT_EQ(t.Find("d"), 9u);
  EXPECT_EQ(t.MrnAt(9), "d");
  EXPECT_EQ(t.MrnAt(5), "b");
}

// Past a few thousand pairs record numbers are found through a hash index;
// it must agree with the maps through loading, adding and taking back.
TEST(PairTableTest, LargeTablesFindEveryRecordNumber) {
  std::mt19937 rng(11);
  std::map<std::string, uint32_t> want;
  PairTable loaded;
  for (uint32_t i = 0; i < 5000; ++i) want["m" + std::to_string(rng())] = i * 7;
  for (const auto& [mrn, index] : want) loaded.AppendByMrn(index, mrn);
  loaded.FinishLoad();
  for (const auto& [mrn, index] : want) ASSERT_EQ(loaded.Find(mrn), index) << mrn;
  EXPECT_FALSE(loaded.Find("absent").has_value());

  // Added in shuffled order and in batches of every size, so that most pairs
  // land before others already indexed, with look-ups in between, so that
  // the index exists while pairs are added.
  std::vector<std::string> order;
  order.reserve(want.size());
  for (const auto& [mrn, index] : want) order.push_back(mrn);
  std::shuffle(order.begin(), order.end(), rng);
  PairTable added;
  std::map<std::string, uint32_t> held;
  std::vector<NewPair> batch;
  for (size_t next = 0; next < order.size();) {
    batch.clear();
    const size_t size = std::min<size_t>(1 + rng() % 300, order.size() - next);
    for (; batch.size() < size; ++next) {
      const uint32_t id = static_cast<uint32_t>(next);
      batch.push_back({id, order[next]});
      held[order[next]] = id;
    }
    added.AddAll(batch);
    for (const NewPair& p : batch) ASSERT_EQ(added.Find(p.mrn), p.index) << p.mrn;
    const std::string& earlier = order[rng() % next];
    ASSERT_EQ(added.Find(earlier), held[earlier]) << earlier;
  }
  for (const auto& [m, i] : held) ASSERT_EQ(added.Find(m), i) << m;
  added.RemoveAll(batch);
  for (const NewPair& p : batch) {
    EXPECT_FALSE(added.Find(p.mrn).has_value());
    EXPECT_FALSE(added.Taken(p.index));
    held.erase(std::string(p.mrn));
  }
  for (const auto& [m, i] : held) ASSERT_EQ(added.Find(m), i) << m;
  EXPECT_EQ(added.TakenCount(), held.size());
  added.ForEachById([&](uint32_t i, std::string_view m) { ASSERT_EQ(held.at(std::string(m)), i); });
}

// Both maps stay in their orders however a batch's record numbers relate:
// sharing a long prefix, equal in their first 16 bytes after it, differing
// only by a trailing zero byte, or holding bytes of every value.
TEST(PairTableTest, BatchesKeepBothMapsInTheirOrders) {
  std::mt19937 rng(5);
  const std::string kBytes = {'\0', 'A', 'B', '9', '\x7f', '\x80', '\xff'};
  const auto random_mrn = [&](size_t shortest, size_t longest) {
    std::string m(shortest + rng() % (longest - shortest + 1), ' ');
    for (char& c : m) c = kBytes[rng() % kBytes.size()];
    return m;
  };
  std::vector<uint32_t> ids(kIdCount);
  std::iota(ids.begin(), ids.end(), 0u);
  std::shuffle(ids.begin(), ids.end(), rng);
  size_t next_id = 0;

  PairTable t;
  std::map<std::string, uint32_t> by_mrn;
  std::map<uint32_t, std::string> by_id;
  for (int batch = 0; batch < 40; ++batch) {
    std::set<std::string> mrns;
    const size_t size = 1 + rng() % 2000;
    while (mrns.size() < size) {
      std::string m;
      switch (batch % 4) {
        case 0:  // a long shared prefix, then bytes
          m = "NORTH-CAMPUS-VISITS-" + random_mrn(0, 20);
          break;
        case 1:  // equal in many leading bytes, then a tail that may be a zero byte
          m = std::string(15 + rng() % 4, 'A') + random_mrn(0, 6);
          break;
        case 2:  // eight digits, as many sites have them
          m = std::to_string(10000000 + rng() % 90000000);
          break;
        default:
          m = random_mrn(0, 40);
      }
      if (by_mrn.count(m) == 0) mrns.insert(std::move(m));
    }
    // In a shuffled order, as a batch names them.
    std::vector<std::string> shuffled(mrns.begin(), mrns.end());
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::vector<NewPair> pairs;
    for (const std::string& m : shuffled) {
      pairs.push_back({ids[next_id++], m});
      by_mrn[m] = pairs.back().index;
      by_id[pairs.back().index] = m;
    }
    t.AddAll(pairs);
  }
  std::map<std::string, uint32_t> got_by_mrn;
  t.ForEachByMrn([&](uint32_t i, std::string_view m) {
    ASSERT_TRUE(got_by_mrn.empty() || got_by_mrn.rbegin()->first < m);
    got_by_mrn.emplace_hint(got_by_mrn.end(), m, i);
  });
  EXPECT_EQ(got_by_mrn, by_mrn);
  std::map<uint32_t, std::string> got_by_id;
  t.ForEachById([&](uint32_t i, std::string_view m) {
    ASSERT_TRUE(got_by_id.empty() || got_by_id.rbegin()->first < i);
    got_by_id.emplace_hint(got_by_id.end(), i, m);
  });
  EXPECT_EQ(got_by_id, by_id);
  for (const auto& [m, i] : by_mrn) ASSERT_EQ(t.Find(m), i);
}

}  // namespace
}  // namespace crosslookup
