// The crosswalk's two maps in memory, laid out for the two things done with
// a full crosswalk (899,999 pairs): reading and writing it whole, in ID order
// and in record-number order, as sequential passes over memory.
//
// Each map is a list of entries sorted by its key, with a pool of the
// entries' record-number bytes: the first map (Kelvane ID to record number)
// in ascending order of the IDs, the second (record number to ID) in
// ascending byte order of the record numbers. The file lists its two maps in
// exactly these orders, so loading appends to both without sorting or
// hashing, and saving walks both front to back. A look-up by ID is a binary
// search; one by record number, what the pipelines do for every row, goes
// through a hash index of the second map, built at the first look-up (not
// at loading, which it would slow down) once the map is large enough for a
// binary search to cost more. A bitmap of the IDs in use serves the drawing
// of new ones. Memory grows with the pairs held, so opening a small
// crosswalk is cheap.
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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/huge_page_allocator.h"

namespace crosslookup {

inline constexpr uint32_t kFirstId = 100000;
inline constexpr uint32_t kIdCount = 899999;  // IDs 100000..999998

// The offset from kFirstId of id, when id is six decimal digits in the range.
std::optional<uint32_t> IdIndex(std::string_view id);
// The six digits of the ID at offset index from kFirstId.
std::string IdText(uint32_t index);
// Writes those six digits to to[0..6).
void WriteIdDigits(uint32_t index, char* to);

// A pair to add: an ID's offset from kFirstId and its record number.
struct NewPair {
  uint32_t index;
  std::string_view mrn;
};

class PairTable {
 public:
  // The number of IDs in use: in the first map or named by the second.
  size_t TakenCount() const { return taken_count_; }
  bool Taken(uint32_t index) const { return !taken_.empty() && taken_[index]; }
  // The first map: the record number of the ID kFirstId + index, if any.
  std::optional<std::string_view> MrnAt(uint32_t index) const;
  // The second map: the index of the ID of mrn, if any.
  std::optional<uint32_t> Find(std::string_view mrn) const;

  // The entries of both maps, and the bytes of their record numbers.
  size_t EntryCount() const { return by_id_.size() + by_mrn_.size(); }
  size_t MrnBytes() const { return id_pool_.size() + mrn_pool_.size(); }
  // Whether record numbers of n bytes in all still fit both pools.
  bool HasRoomFor(size_t n) const;
  // Pairs each index with its record number in both maps, in one pass over
  // each map whatever the number of pairs. No index is taken, no record
  // number is in the second map or given twice, and HasRoomFor the record
  // numbers together.
  void AddAll(std::span<const NewPair> pairs);
  // Undoes the last AddAll, which added exactly these pairs.
  void RemoveAll(std::span<const NewPair> pairs);

  // Calls f(index, mrn) for every entry of the first map in ascending order
  // of the IDs, or of the second map in ascending order of the record
  // numbers' bytes.
  template <typename F>
  void ForEachById(F&& f) const {
    for (const Entry& e : by_id_) f(e.index, MrnOf(id_pool_, e));
  }
  template <typename F>
  void ForEachByMrn(F&& f) const {
    for (const Entry& e : by_mrn_) f(e.index, MrnOf(mrn_pool_, e));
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
  // One entry of a map: a record number in its pool and an ID's index.
  struct Entry {
    uint32_t offset;
    uint32_t length;
    uint32_t index;
  };
  // A map: its entries sorted by key, with their record-number bytes.
  using Entries = platform::HugeVector<Entry>;
  using Pool = platform::HugeString;

  static std::string_view MrnOf(const Pool& pool, const Entry& e) {
    return std::string_view(pool).substr(e.offset, e.length);
  }
  // The position in by_mrn_ of mrn, through the hash index.
  std::optional<size_t> IndexedPosition(std::string_view mrn) const;
  void BuildIndex() const;
  // Enters position (of by_mrn_) in the index, which has a free slot.
  void IndexPosition(size_t position) const;
  // The first entry of by_id_ whose ID is not below index / of by_mrn_ whose
  // record number is not below mrn.
  Entries::const_iterator LowerBoundId(uint32_t index) const;
  Entries::const_iterator LowerBoundMrn(std::string_view mrn) const;
  static Entry AppendTo(Pool* pool, uint32_t index, std::string_view mrn);
  // Appends entries for pairs, taken in the given order of their positions
  // (sorted by less), to a sorted map and merges them into place.
  template <typename Less>
  static void MergeIn(Entries* entries, Pool* pool, std::span<const NewPair> pairs,
                      std::span<const uint32_t> order, Less less);
  // Sorts a map loaded out of order; of entries with equal keys the last
  // loaded stays.
  template <typename Less, typename Equal>
  static void SortKeepingLast(Entries* entries, Less less, Equal equal);
  void MarkTaken(uint32_t index);

  Entries by_id_;
  Pool id_pool_;
  Entries by_mrn_;
  Pool mrn_pool_;
  // The hash index of by_mrn_: open addressing with linear probing, a
  // power-of-two number of slots at most half full, each 0 or a position in
  // by_mrn_ plus one. Empty until a look-up needs it; emptied when a pair is
  // taken back. It caches what the maps say, hence mutable.
  mutable platform::HugeVector<uint32_t> mrn_index_;
  // Indexed by ID; made with the first entry.
  std::vector<bool> taken_;
  size_t taken_count_ = 0;

  // Whether the entries appended so far are in strictly ascending order.
  bool by_id_sorted_ = true;
  bool by_mrn_sorted_ = true;
};

}  // namespace crosslookup
