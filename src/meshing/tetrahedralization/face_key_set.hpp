// Sets of sorted vertex-id tuples (face keys, sorted cells), flat: open addressing with linear
// probing and erase by backward shift, so a lookup touches one short run of a single array and
// nothing is allocated per key. A set also keeps the largest id inserted (the last of a sorted
// tuple): a tuple with a larger one is not there, without a probe. The mesher's points added
// after the envelope's are never on a facet, so most faces leave the facet set at that test.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pym::mesh_ops::internal::tet {

template <std::size_t N>
class SortedIdSet {
 public:
  using Key = std::array<std::uint32_t, N>;

  SortedIdSet() = default;
  template <class It>
  SortedIdSet(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  // Room for n keys without growing.
  void reserve(std::size_t n) {
    std::size_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;  // at most half full
    if (capacity > slots_.size()) grow(capacity);
  }

  // True when k was not there.
  bool insert(const Key& k) {
    if (same(k, kFree)) {
      if (holds_free_key_) return false;
      holds_free_key_ = true;
    } else {
      if (2 * (size_ + 1) > slots_.size()) grow(std::max<std::size_t>(16, 2 * slots_.size()));
      std::size_t i = slot_of(k);
      for (; !same(slots_[i], kFree); i = (i + 1) & mask_)
        if (same(slots_[i], k)) return false;
      slots_[i] = k;
    }
    top_ = std::max(top_, k[N - 1]);
    ++size_;
    return true;
  }

  // The number of keys removed (0 or 1).
  std::size_t erase(const Key& k) {
    if (size_ == 0 || k[N - 1] > top_) return 0;
    if (same(k, kFree)) {
      if (!holds_free_key_) return 0;
      holds_free_key_ = false;
      --size_;
      return 1;
    }
    if (slots_.empty()) return 0;
    std::size_t i = slot_of(k);
    for (; !same(slots_[i], k); i = (i + 1) & mask_)
      if (same(slots_[i], kFree)) return 0;
    // Backward shift: a later key of the run moves into the hole unless its home slot lies
    // cyclically in (hole, its slot].
    for (std::size_t j = (i + 1) & mask_; !same(slots_[j], kFree); j = (j + 1) & mask_) {
      const std::size_t home = slot_of(slots_[j]);
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (!stays) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = kFree;
    --size_;
    return 1;
  }

  bool contains(const Key& k) const {
    if (size_ == 0 || k[N - 1] > top_) return false;
    if (same(k, kFree)) return holds_free_key_;
    if (slots_.empty()) return false;
    for (std::size_t i = slot_of(k);; i = (i + 1) & mask_) {
      if (same(slots_[i], k)) return true;
      if (same(slots_[i], kFree)) return false;
    }
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The same keys.
  bool operator==(const SortedIdSet& other) const {
    if (size_ != other.size_ || holds_free_key_ != other.holds_free_key_) return false;
    return std::all_of(slots_.begin(), slots_.end(), [&](const Key& k) { return same(k, kFree) || other.contains(k); });
  }

 private:
  // Marks an empty slot; the key with these ids is kept apart.
  static constexpr Key kFree = [] {
    Key k{};
    k.fill(0xFFFFFFFFu);
    return k;
  }();

  static bool same(const Key& a, const Key& b) {
    for (std::size_t i = 0; i < N; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  static std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
  }
  std::size_t slot_of(const Key& k) const {
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < N; i += 2)
      h = mix(h ^ ((std::uint64_t{k[i]} << 32) | (i + 1 < N ? k[i + 1] : 0u)));
    return static_cast<std::size_t>(h) & mask_;
  }
  void grow(std::size_t capacity) {
    std::vector<Key> old = std::move(slots_);
    slots_.assign(capacity, kFree);
    mask_ = capacity - 1;
    for (const Key& k : old) {
      if (same(k, kFree)) continue;
      std::size_t i = slot_of(k);
      while (!same(slots_[i], kFree)) i = (i + 1) & mask_;
      slots_[i] = k;
    }
  }

  std::vector<Key> slots_;
  bool holds_free_key_ = false;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  std::uint32_t top_ = 0;
};

// Face keys (ids ascending).
using FaceKeySet = SortedIdSet<3>;

}  // namespace pym::mesh_ops::internal::tet
