#include "crosslookup/pair_table.h"

#include <algorithm>
#include <charconv>
#include <functional>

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

PairTable::PairTable() : slots_(kIdCount), taken_(kIdCount, false) {}

std::vector<PairTable::MrnEntry>::const_iterator PairTable::LowerBound(std::string_view mrn) const {
  return std::lower_bound(by_mrn_.begin(), by_mrn_.end(), mrn,
                          [this](const MrnEntry& e, std::string_view m) { return MrnOf(e) < m; });
}

std::optional<uint32_t> PairTable::Find(std::string_view mrn) const {
  auto it = LowerBound(mrn);
  if (it == by_mrn_.end() || MrnOf(*it) != mrn) return std::nullopt;
  return it->index;
}

void PairTable::Add(uint32_t index, std::string_view mrn) {
  slots_[index] = Slot{static_cast<uint32_t>(id_pool_.size()), static_cast<uint32_t>(mrn.size())};
  id_pool_.append(mrn);
  taken_[index] = true;
  MrnEntry entry{static_cast<uint32_t>(mrn_pool_.size()), static_cast<uint32_t>(mrn.size()), index};
  mrn_pool_.append(mrn);
  by_mrn_.insert(by_mrn_.begin() + (LowerBound(mrn) - by_mrn_.begin()), entry);
}

void PairTable::RemoveLast(uint32_t index) {
  auto it = LowerBound(MrnAt(index));
  mrn_pool_.resize(it->offset);
  by_mrn_.erase(by_mrn_.begin() + (it - by_mrn_.begin()));
  id_pool_.resize(slots_[index].offset);
  slots_[index] = Slot{};
  taken_[index] = false;
}

uint64_t PairTable::PairHash(uint32_t index, std::string_view mrn) {
  // splitmix64's finaliser over the record number's hash and the ID.
  uint64_t z = std::hash<std::string_view>()(mrn) + 0x9E3779B97F4A7C15ULL * (index + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void PairTable::Reserve(size_t text_bytes) {
  // Each pair takes at least 12 bytes of text in each map; its record number
  // takes up less than half of the whole.
  id_pool_.reserve(text_bytes / 2);
  mrn_pool_.reserve(text_bytes / 2);
  by_mrn_.reserve(std::min<size_t>(text_bytes / 24, kIdCount));
}

bool PairTable::AppendById(uint32_t index, std::string_view mrn) {
  if (taken_[index]) return false;
  slots_[index] = Slot{static_cast<uint32_t>(id_pool_.size()), static_cast<uint32_t>(mrn.size())};
  id_pool_.append(mrn);
  taken_[index] = true;
  ++loaded_by_id_;
  sum_by_id_ += PairHash(index, mrn);
  return true;
}

void PairTable::AppendByMrn(uint32_t index, std::string_view mrn) {
  if (by_mrn_sorted_ && !by_mrn_.empty() && !(MrnOf(by_mrn_.back()) < mrn)) {
    by_mrn_sorted_ = false;
  }
  by_mrn_.push_back(
      MrnEntry{static_cast<uint32_t>(mrn_pool_.size()), static_cast<uint32_t>(mrn.size()), index});
  mrn_pool_.append(mrn);
  sum_by_mrn_ += PairHash(index, mrn);
}

bool PairTable::FinishLoad() {
  if (!by_mrn_sorted_) {
    // Not in the order the programs write: sort, then every record number
    // must still be listed once.
    std::sort(by_mrn_.begin(), by_mrn_.end(),
              [this](const MrnEntry& a, const MrnEntry& b) { return MrnOf(a) < MrnOf(b); });
    for (size_t i = 1; i < by_mrn_.size(); ++i) {
      if (MrnOf(by_mrn_[i - 1]) == MrnOf(by_mrn_[i])) return false;
    }
  }
  // With the IDs of the first map distinct and the record numbers of the
  // second distinct, equal counts and sums mean the same set of pairs.
  return loaded_by_id_ == by_mrn_.size() && sum_by_id_ == sum_by_mrn_;
}

}  // namespace crosslookup
