#include "crosslookup/pair_table.h"

#include <algorithm>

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

std::string IdText(uint32_t index) { return std::to_string(kFirstId + index); }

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

std::optional<uint32_t> PairTable::Find(std::string_view mrn) const {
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

void PairTable::Add(uint32_t index, std::string_view mrn) {
  by_id_.insert(by_id_.begin() + (LowerBoundId(index) - by_id_.begin()),
                AppendTo(&id_pool_, index, mrn));
  by_mrn_.insert(by_mrn_.begin() + (LowerBoundMrn(mrn) - by_mrn_.begin()),
                 AppendTo(&mrn_pool_, index, mrn));
  MarkTaken(index);
}

void PairTable::RemoveLast(uint32_t index) {
  auto by_id = LowerBoundId(index);
  auto by_mrn = LowerBoundMrn(MrnOf(id_pool_, *by_id));
  id_pool_.resize(by_id->offset);
  mrn_pool_.resize(by_mrn->offset);
  by_id_.erase(by_id_.begin() + (by_id - by_id_.begin()));
  by_mrn_.erase(by_mrn_.begin() + (by_mrn - by_mrn_.begin()));
  taken_[index] = false;
  --taken_count_;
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
