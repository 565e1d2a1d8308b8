#include "crosslookup/pair_table.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>

namespace crosslookup {

std::optional<uint32_t> IdIndex(std::string_view id) {
  if (id.size() != 6) return std::nullopt;
  uint32_t n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n < kFirstId || n >= kFirstId + kIdCount) return std::nullopt;
  return n - kFirstId;
}

std::string IdText(uint32_t index) {
  std::string text(6, '0');
  WriteIdDigits(index, text.data());
  return text;
}

void WriteIdDigits(uint32_t index, char* to) {
  for (uint32_t n = kFirstId + index, i = 6; i >= 1; --i, n /= 10) {
    to[i - 1] = static_cast<char>('0' + n % 10);
  }
}

PairTable::Entries::const_iterator PairTable::LowerBoundId(uint32_t index) const {
  return std::lower_bound(by_id_.begin(), by_id_.end(), index,
                          [](const Entry& e, uint32_t i) { return e.index < i; });
}

PairTable::Entries::const_iterator PairTable::LowerBoundMrn(std::string_view mrn) const {
  return std::lower_bound(
      by_mrn_.begin(), by_mrn_.end(), mrn,
      [this](const Entry& e, std::string_view m) { return MrnOf(mrn_pool_, e) < m; });
}

std::optional<std::string_view> PairTable::MrnAt(uint32_t index) const {
  auto it = LowerBoundId(index);
  if (it == by_id_.end() || it->index != index) return std::nullopt;
  return MrnOf(id_pool_, *it);
}

namespace {

// Below this many entries a binary search is as quick as the hash index.
constexpr size_t kIndexFrom = 2048;

size_t HashOf(std::string_view mrn) { return std::hash<std::string_view>()(mrn); }

}  // namespace

void PairTable::IndexPosition(size_t position) const {
  const size_t mask = mrn_index_.size() - 1;
  size_t slot = HashOf(MrnOf(mrn_pool_, by_mrn_[position])) & mask;
  while (mrn_index_[slot] != 0) slot = (slot + 1) & mask;
  mrn_index_[slot] = static_cast<uint32_t>(position + 1);
}

void PairTable::BuildIndex() const {
  size_t slots = 1024;
  while (slots < 2 * (by_mrn_.size() + 1)) slots *= 2;
  mrn_index_.assign(slots, 0);
  for (size_t position = 0; position < by_mrn_.size(); ++position) IndexPosition(position);
}

std::optional<size_t> PairTable::IndexedPosition(std::string_view mrn) const {
  if (mrn_index_.empty()) BuildIndex();
  const size_t mask = mrn_index_.size() - 1;
  for (size_t slot = HashOf(mrn) & mask; mrn_index_[slot] != 0; slot = (slot + 1) & mask) {
    const size_t position = mrn_index_[slot] - 1;
    if (MrnOf(mrn_pool_, by_mrn_[position]) == mrn) return position;
  }
  return std::nullopt;
}

std::optional<uint32_t> PairTable::Find(std::string_view mrn) const {
  if (by_mrn_.size() >= kIndexFrom) {
    std::optional<size_t> position = IndexedPosition(mrn);
    if (!position) return std::nullopt;
    return by_mrn_[*position].index;
  }
  auto it = LowerBoundMrn(mrn);
  if (it == by_mrn_.end() || MrnOf(mrn_pool_, *it) != mrn) return std::nullopt;
  return it->index;
}

void PairTable::MarkTaken(uint32_t index) {
  if (taken_.empty()) taken_.assign(kIdCount, false);
  if (taken_[index]) return;
  taken_[index] = true;
  ++taken_count_;
}

bool PairTable::HasRoomFor(size_t n) const {
  const size_t fullest = std::max(id_pool_.size(), mrn_pool_.size());
  return n <= UINT32_MAX - fullest;
}

PairTable::Entry PairTable::AppendTo(Pool* pool, uint32_t index, std::string_view mrn) {
  Entry e{static_cast<uint32_t>(pool->size()), static_cast<uint32_t>(mrn.size()), index};
  pool->append(mrn);
  return e;
}

namespace {

// Room for n more elements, growing geometrically so that a run of batches
// copies each element a bounded number of times.
template <typename Container>
void ReserveMore(Container* c, size_t n) {
  const size_t want = c->size() + n;
  if (want > c->capacity()) c->reserve(std::max(want, 2 * c->capacity()));
}

// A new pair's place in a sort: two words compared as one 128-bit number,
// then the pair's position in the batch.
struct SortKey {
  uint64_t high;
  uint64_t low;
  uint32_t pair;
};

// Sorts keys by their words, keeping the order of equal ones: one counting
// pass per byte, from the lowest, over the bytes in which some keys differ.
// A batch of tens of thousands sorts so several times faster than by
// comparisons, whose outcomes the processor cannot predict.
void RadixSort(std::vector<SortKey>* keys) {
  if (keys->size() < 2) return;
  uint64_t differ[2] = {0, 0};
  for (const SortKey& k : *keys) {
    differ[0] |= k.low ^ keys->front().low;
    differ[1] |= k.high ^ keys->front().high;
  }
  std::vector<SortKey> spare(keys->size());
  for (int byte = 0; byte < 16; ++byte) {
    const int word = byte / 8;
    const int shift = 8 * (byte % 8);
    if (((differ[word] >> shift) & 0xFF) == 0) continue;
    const auto digit = [&](const SortKey& k) {
      return static_cast<size_t>(((word == 0 ? k.low : k.high) >> shift) & 0xFF);
    };
    size_t start[256] = {};
    for (const SortKey& k : *keys) ++start[digit(k)];
    size_t at = 0;
    for (size_t& s : start) at += std::exchange(s, at);
    for (const SortKey& k : *keys) spare[start[digit(k)]++] = k;
    keys->swap(spare);
  }
}

// Eight bytes of s from from on as a big-endian word, the bytes past its end
// taken as zero; such words compare as the bytes do.
uint64_t BigEndianWord(std::string_view s, size_t from) {
  uint64_t word = 0;
  for (size_t i = from; i < from + 8; ++i) {
    word = (word << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0U);
  }
  return word;
}

// The positions of pairs in ascending order of their IDs.
std::vector<uint32_t> OrderByIndex(std::span<const NewPair> pairs) {
  std::vector<SortKey> keys(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) keys[i] = {0, pairs[i].index, static_cast<uint32_t>(i)};
  RadixSort(&keys);
  std::vector<uint32_t> order(pairs.size());
  for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].pair;
  return order;
}

// The positions of pairs in ascending byte order of their record numbers.
// The keys are the 16 bytes after the prefix that all share; record numbers
// equal in those are then compared whole.
std::vector<uint32_t> OrderByMrn(std::span<const NewPair> pairs) {
  const std::string_view first = pairs.front().mrn;
  size_t shared = first.size();
  for (const NewPair& p : pairs) {
    shared = static_cast<size_t>(std::mismatch(first.begin(),
                                               first.begin() + static_cast<ptrdiff_t>(shared),
                                               p.mrn.begin(), p.mrn.end())
                                     .first -
                                 first.begin());
  }
  std::vector<SortKey> keys(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    const std::string_view mrn = pairs[i].mrn;
    keys[i] = {BigEndianWord(mrn, shared), BigEndianWord(mrn, shared + 8),
               static_cast<uint32_t>(i)};
  }
  RadixSort(&keys);
  std::vector<uint32_t> order(pairs.size());
  for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].pair;
  for (size_t run = 0; run < keys.size();) {
    size_t end = run + 1;
    while (end < keys.size() && keys[end].high == keys[run].high &&
           keys[end].low == keys[run].low) {
      ++end;
    }
    if (end - run > 1) {
      std::sort(order.begin() + static_cast<ptrdiff_t>(run),
                order.begin() + static_cast<ptrdiff_t>(end),
                [pairs](uint32_t a, uint32_t b) { return pairs[a].mrn < pairs[b].mrn; });
    }
    run = end;
  }
  return order;
}

}  // namespace

template <typename Less>
void PairTable::MergeIn(Entries* entries, Pool* pool, std::span<const NewPair> pairs,
                        std::span<const uint32_t> order, Less less) {
  ReserveMore(entries, pairs.size());
  size_t bytes = 0;
  for (const NewPair& p : pairs) bytes += p.mrn.size();
  ReserveMore(pool, bytes);
  const size_t old_size = entries->size();
  for (uint32_t at : order) entries->push_back(AppendTo(pool, pairs[at].index, pairs[at].mrn));
  std::inplace_merge(entries->begin(), entries->begin() + static_cast<ptrdiff_t>(old_size),
                     entries->end(), less);
}

void PairTable::AddAll(std::span<const NewPair> pairs) {
  if (pairs.empty()) return;
  MergeIn(&by_id_, &id_pool_, pairs, OrderByIndex(pairs),
          [](const Entry& a, const Entry& b) { return a.index < b.index; });
  MergeIn(&by_mrn_, &mrn_pool_, pairs, OrderByMrn(pairs), [this](const Entry& a, const Entry& b) {
    return MrnOf(mrn_pool_, a) < MrnOf(mrn_pool_, b);
  });
  for (const NewPair& p : pairs) MarkTaken(p.index);
  // Entries moved; the index is rebuilt at the next look-up.
  mrn_index_.clear();
}

void PairTable::RemoveAll(std::span<const NewPair> pairs) {
  if (pairs.empty()) return;
  // The added IDs were free, so they name no entry but the added ones; the
  // added record numbers' bytes are the last of each pool.
  size_t bytes = 0;
  for (const NewPair& p : pairs) {
    taken_[p.index] = false;
    --taken_count_;
    bytes += p.mrn.size();
  }
  const auto added = [this](const Entry& e) { return taken_[e.index] == false; };
  by_id_.erase(std::remove_if(by_id_.begin(), by_id_.end(), added), by_id_.end());
  by_mrn_.erase(std::remove_if(by_mrn_.begin(), by_mrn_.end(), added), by_mrn_.end());
  id_pool_.resize(id_pool_.size() - bytes);
  mrn_pool_.resize(mrn_pool_.size() - bytes);
  mrn_index_.clear();
}

void PairTable::Reserve(size_t text_bytes) {
  // Each pair takes at least 12 bytes of text in each map; its record number
  // takes up less than half of the whole.
  const size_t entries = std::min<size_t>(text_bytes / 24, kIdCount);
  id_pool_.reserve(text_bytes / 2);
  mrn_pool_.reserve(text_bytes / 2);
  by_id_.reserve(entries);
  by_mrn_.reserve(entries);
}

void PairTable::AppendById(uint32_t index, std::string_view mrn) {
  if (by_id_sorted_ && !by_id_.empty() && !(by_id_.back().index < index)) by_id_sorted_ = false;
  by_id_.push_back(AppendTo(&id_pool_, index, mrn));
}

void PairTable::AppendByMrn(uint32_t index, std::string_view mrn) {
  if (by_mrn_sorted_ && !by_mrn_.empty() && !(MrnOf(mrn_pool_, by_mrn_.back()) < mrn)) {
    by_mrn_sorted_ = false;
  }
  by_mrn_.push_back(AppendTo(&mrn_pool_, index, mrn));
}

template <typename Less, typename Equal>
void PairTable::SortKeepingLast(Entries* entries, Less less, Equal equal) {
  // A stable sort keeps the file's order among equal keys.
  std::stable_sort(entries->begin(), entries->end(), less);
  size_t kept = 0;
  for (size_t i = 0; i < entries->size(); ++i) {
    if (i + 1 < entries->size() && equal((*entries)[i], (*entries)[i + 1])) continue;
    (*entries)[kept++] = (*entries)[i];
  }
  entries->resize(kept);
}

void PairTable::FinishLoad() {
  // Files the programs write are in order; others are sorted here.
  if (!by_id_sorted_) {
    SortKeepingLast(
        &by_id_, [](const Entry& a, const Entry& b) { return a.index < b.index; },
        [](const Entry& a, const Entry& b) { return a.index == b.index; });
    by_id_sorted_ = true;
  }
  if (!by_mrn_sorted_) {
    SortKeepingLast(
        &by_mrn_,
        [this](const Entry& a, const Entry& b) {
          return MrnOf(mrn_pool_, a) < MrnOf(mrn_pool_, b);
        },
        [this](const Entry& a, const Entry& b) {
          return MrnOf(mrn_pool_, a) == MrnOf(mrn_pool_, b);
        });
    by_mrn_sorted_ = true;
  }
  for (const Entry& e : by_id_) MarkTaken(e.index);
  for (const Entry& e : by_mrn_) MarkTaken(e.index);
}

}  // namespace crosslookup
