// The crosswalk's pairs in memory, laid out for the two things done with a
// full crosswalk (899,999 pairs): reading and writing it whole, in ID order
// and in record-number order, as sequential passes over memory.
//
// Each ID in the range has a slot pointing into a pool of record-number bytes
// kept in ID order; a second list holds the pairs in ascending byte order of
// their record numbers, with its own pool. The file lists its two maps in
// exactly these orders, so loading appends to both without sorting or
// hashing, and saving walks both front to back. A record number is found by
// binary search in the second list.
//
// A pair is added or removed as a whole, so the two directions are always
// inverses of each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crosslookup {

inline constexpr uint32_t kFirstId = 100000;
inline constexpr uint32_t kIdCount = 899999;  // IDs 100000..999998

// The offset from kFirstId of id, when id is six decimal digits in the range.
std::optional<uint32_t> IdIndex(std::string_view id);
// The six digits of the ID at offset index from kFirstId.
std::string IdText(uint32_t index);

class PairTable {
 public:
  PairTable();

  size_t size() const { return by_mrn_.size(); }
  bool Taken(uint32_t index) const { return taken_[index]; }
  // The record number paired with the ID kFirstId + index; index is taken.
  std::string_view MrnAt(uint32_t index) const {
    return std::string_view(id_pool_).substr(slots_[index].offset, slots_[index].length);
  }
  // The index of the ID paired with mrn.
  std::optional<uint32_t> Find(std::string_view mrn) const;

  // Pairs the free ID index with mrn, which has no ID yet.
  void Add(uint32_t index, std::string_view mrn);
  // Undoes the last Add, which paired index with its record number.
  void RemoveLast(uint32_t index);

  // Calls f(index, mrn) for every pair, in ascending order of the IDs /
  // of the record numbers' bytes.
  template <typename F>
  void ForEachById(F&& f) const {
    for (uint32_t index = 0; index < kIdCount; ++index) {
      if (taken_[index]) f(index, MrnAt(index));
    }
  }
  template <typename F>
  void ForEachByMrn(F&& f) const {
    for (const MrnEntry& e : by_mrn_) f(e.index, MrnOf(e));
  }

  // Loading from a file: AppendById for every pair of its first map and
  // AppendByMrn for every pair of its second, in any interleaving, then
  // FinishLoad. AppendById and FinishLoad return false when the pairs are not
  // a crosswalk: an ID or a record number listed twice, or maps that are not
  // inverses of each other (told by the count and a 64-bit sum of the pairs'
  // hashes).
  // Reserve sets room aside for a file text of that many bytes; room never
  // used costs no memory.
  void Reserve(size_t text_bytes);
  bool AppendById(uint32_t index, std::string_view mrn);
  void AppendByMrn(uint32_t index, std::string_view mrn);
  bool FinishLoad();

 private:
  struct Slot {
    uint32_t offset = 0;
    uint32_t length = 0;
  };
  struct MrnEntry {
    uint32_t offset;
    uint32_t length;
    uint32_t index;
  };

  std::string_view MrnOf(const MrnEntry& e) const {
    return std::string_view(mrn_pool_).substr(e.offset, e.length);
  }
  // The first entry whose record number is not less than mrn.
  std::vector<MrnEntry>::const_iterator LowerBound(std::string_view mrn) const;
  static uint64_t PairHash(uint32_t index, std::string_view mrn);

  std::vector<Slot> slots_;
  std::vector<bool> taken_;
  std::string id_pool_;
  std::vector<MrnEntry> by_mrn_;
  std::string mrn_pool_;

  // Bookkeeping of a load in progress.
  size_t loaded_by_id_ = 0;
  uint64_t sum_by_id_ = 0;
  uint64_t sum_by_mrn_ = 0;
  bool by_mrn_sorted_ = true;
};

}  // namespace crosslookup
