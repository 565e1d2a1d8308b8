// The crosswalk's two maps in memory, laid out for the two things done with
// a full crosswalk (899,999 pairs): reading and writing it whole, in ID order
// and in record-number order, as sequential passes over memory.
//
// The first map (Kelvane ID to record number) is a slot per ID in the range
// pointing into a pool of record-number bytes kept in ID order; the second
// (record number to ID) is a list of entries in ascending byte order of
// their record numbers, with its own pool. The file lists its two maps in
// exactly these orders, so loading appends to both without sorting or
// hashing, and saving walks both front to back. A record number is found by
// binary search in the second list.
//
// The two maps are held as the file has them. Pairs added here go into both
// at once, so maps that start as inverses of each other stay so; a file
// whose maps are not inverses (an ID issued again after it was paired with
// the empty record number) is kept as it is, and an ID named by either map
// is never handed out again.
//
// Record-number bytes are addressed with 32-bit offsets: each pool holds at
// most 4 GiB (HasRoomFor).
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
  // The number of IDs in use: in the first map or named by the second.
  size_t TakenCount() const { return taken_count_; }
  bool Taken(uint32_t index) const { return !taken_.empty() && taken_[index]; }
  // The first map: the record number of the ID kFirstId + index, if any.
  std::optional<std::string_view> MrnAt(uint32_t index) const {
    if (slots_.empty() || slots_[index].offset == kNoEntry) return std::nullopt;
    return std::string_view(id_pool_).substr(slots_[index].offset, slots_[index].length);
  }
  // The second map: the index of the ID of mrn, if any.
  std::optional<uint32_t> Find(std::string_view mrn) const;

  // Whether a record number of n bytes still fits both pools.
  bool HasRoomFor(size_t n) const;
  // Pairs index with mrn in both maps. index is not taken, mrn is not in the
  // second map, and HasRoomFor(mrn.size()).
  void Add(uint32_t index, std::string_view mrn);
  // Undoes the last Add, which paired index with its record number.
  void RemoveLast(uint32_t index);

  // Calls f(index, mrn) for every entry of the first map in ascending order
  // of the IDs, or of the second map in ascending order of the record
  // numbers' bytes.
  template <typename F>
  void ForEachById(F&& f) const {
    for (uint32_t index = 0; index < slots_.size(); ++index) {
      if (slots_[index].offset != kNoEntry) f(index, SlotMrn(slots_[index]));
    }
  }
  template <typename F>
  void ForEachByMrn(F&& f) const {
    for (const MrnEntry& e : by_mrn_) f(e.index, EntryMrn(e));
  }

  // Loading a file, into an empty table: AppendById for every entry of its
  // first map and AppendByMrn for every entry of its second, in any
  // interleaving, then FinishLoad. An entry listed again replaces the
  // earlier one, as a JSON reader filling a map does. Reserve sets room
  // aside for a file text of that many bytes; room never used costs no
  // memory. The text holds at most 4 GiB, so the pools cannot overflow.
  void Reserve(size_t text_bytes);
  void AppendById(uint32_t index, std::string_view mrn);
  void AppendByMrn(uint32_t index, std::string_view mrn);
  void FinishLoad();

 private:
  static constexpr uint32_t kNoEntry = UINT32_MAX;
  struct Slot {
    uint32_t offset = kNoEntry;
    uint32_t length = 0;
  };
  struct MrnEntry {
    uint32_t offset;
    uint32_t length;
    uint32_t index;
  };

  std::string_view SlotMrn(const Slot& s) const {
    return std::string_view(id_pool_).substr(s.offset, s.length);
  }
  std::string_view EntryMrn(const MrnEntry& e) const {
    return std::string_view(mrn_pool_).substr(e.offset, e.length);
  }
  // The first entry whose record number is not less than mrn.
  std::vector<MrnEntry>::const_iterator LowerBound(std::string_view mrn) const;
  // The tables indexed by ID take 7 MB; they are made with the first entry,
  // so that opening an empty crosswalk costs next to nothing.
  void EnsureIdTables();
  void MarkTaken(uint32_t index);

  std::vector<Slot> slots_;
  std::vector<bool> taken_;
  size_t taken_count_ = 0;
  std::string id_pool_;
  std::vector<MrnEntry> by_mrn_;
  std::string mrn_pool_;

  // Whether the entries appended so far are in strictly ascending order.
  bool by_mrn_sorted_ = true;
};

}  // namespace crosslookup
