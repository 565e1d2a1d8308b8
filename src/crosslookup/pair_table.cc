#include "crosslookup/pair_table.h"

#include <algorithm>
#include <charconv>

namespace crosslookup {

std::optional<uint32_t> IdIndex(std::string_view id) {
  if (id.size() != 6) return std::nullopt;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  if (n < kFirstId || n >= kFirstId + kIdCount) return std::nullopt;
  return n - kFirstId;
}

std::string IdText(uint32_t index) { return std::to_string(kFirstId + index); }

std::vector<PairTable::MrnEntry>::const_iterator PairTable::LowerBound(std::string_view mrn) const {
  return std::lower_bound(
      by_mrn_.begin(), by_mrn_.end(), mrn,
      [this](const MrnEntry& e, std::string_view m) { return EntryMrn(e) < m; });
}

std::optional<uint32_t> PairTable::Find(std::string_view mrn) const {
  auto it = LowerBound(mrn);
  if (it == by_mrn_.end() || EntryMrn(*it) != mrn) return std::nullopt;
  return it->index;
}

void PairTable::EnsureIdTables() {
  if (!slots_.empty()) return;
  slots_.assign(kIdCount, Slot{});
  taken_.assign(kIdCount, false);
}

void PairTable::MarkTaken(uint32_t index) {
  if (taken_[index]) return;
  taken_[index] = true;
  ++taken_count_;
}

bool PairTable::HasRoomFor(size_t n) const {
  const size_t fullest = std::max(id_pool_.size(), mrn_pool_.size());
  return n <= kNoEntry - 1 - fullest;
}

void PairTable::Add(uint32_t index, std::string_view mrn) {
  EnsureIdTables();
  slots_[index] = Slot{static_cast<uint32_t>(id_pool_.size()), static_cast<uint32_t>(mrn.size())};
  id_pool_.append(mrn);
  MarkTaken(index);
  MrnEntry entry{static_cast<uint32_t>(mrn_pool_.size()), static_cast<uint32_t>(mrn.size()), index};
  mrn_pool_.append(mrn);
  by_mrn_.insert(by_mrn_.begin() + (LowerBound(mrn) - by_mrn_.begin()), entry);
}

void PairTable::RemoveLast(uint32_t index) {
  auto it = LowerBound(SlotMrn(slots_[index]));
  mrn_pool_.resize(it->offset);
  by_mrn_.erase(by_mrn_.begin() + (it - by_mrn_.begin()));
  id_pool_.resize(slots_[index].offset);
  slots_[index] = Slot{};
  taken_[index] = false;
  --taken_count_;
}

void PairTable::Reserve(size_t text_bytes) {
  // Each pair takes at least 12 bytes of text in each map; its record number
  // takes up less than half of the whole.
  id_pool_.reserve(text_bytes / 2);
  mrn_pool_.reserve(text_bytes / 2);
  by_mrn_.reserve(std::min<size_t>(text_bytes / 24, kIdCount));
}

void PairTable::AppendById(uint32_t index, std::string_view mrn) {
  EnsureIdTables();
  slots_[index] = Slot{static_cast<uint32_t>(id_pool_.size()), static_cast<uint32_t>(mrn.size())};
  id_pool_.append(mrn);
}

void PairTable::AppendByMrn(uint32_t index, std::string_view mrn) {
  if (by_mrn_sorted_ && !by_mrn_.empty() && !(EntryMrn(by_mrn_.back()) < mrn)) {
    by_mrn_sorted_ = false;
  }
  by_mrn_.push_back(
      MrnEntry{static_cast<uint32_t>(mrn_pool_.size()), static_cast<uint32_t>(mrn.size()), index});
  mrn_pool_.append(mrn);
}

void PairTable::FinishLoad() {
  if (!by_mrn_sorted_) {
    // Not in the order the programs write: sort, keeping the file's order
    // among equal record numbers, and let the last of them stand.
    std::stable_sort(by_mrn_.begin(), by_mrn_.end(), [this](const MrnEntry& a, const MrnEntry& b) {
      return EntryMrn(a) < EntryMrn(b);
    });
    size_t kept = 0;
    for (size_t i = 0; i < by_mrn_.size(); ++i) {
      if (i + 1 < by_mrn_.size() && EntryMrn(by_mrn_[i]) == EntryMrn(by_mrn_[i + 1])) continue;
      by_mrn_[kept++] = by_mrn_[i];
    }
    by_mrn_.resize(kept);
    by_mrn_sorted_ = true;
  }
  if (!by_mrn_.empty()) EnsureIdTables();
  ForEachById([this](uint32_t index, std::string_view) { MarkTaken(index); });
  for (const MrnEntry& e : by_mrn_) MarkTaken(e.index);
}

}  // namespace crosslookup
