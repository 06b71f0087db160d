#include "models/model.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>

#include "base/error.hpp"

namespace pym {
namespace {

// Identity hash with a per-process random seed (splitmix64 finaliser).
struct IdentityHash {
  static std::uint64_t seed() {
    static const std::uint64_t s = [] {
      std::random_device rd;
      return (std::uint64_t{rd()} << 32) ^ rd();
    }();
    return s;
  }
  std::size_t operator()(const void* p) const noexcept {
    std::uint64_t z = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)) ^ seed();
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<std::size_t>(z ^ (z >> 31));
  }
};

bool holds(const std::vector<SubModelHandle>& subs, const SubModelHandle& h) {
  for (const SubModelHandle& s : subs)
    if (s.same(h)) return true;
  return false;
}

std::string out_of_bounds(std::size_t i, std::size_t n) {
  return "index " + std::to_string(i) + " out of bounds (len=" + std::to_string(n) + ")";
}

}  // namespace

Model Model::from_subs(std::span<const SubModelHandle> subs) {
  Model m;
  m.add_subs(subs);
  return m;
}

const SubModelHandle& Model::sub(std::size_t i) const {
  if (i >= subs_.size()) fail(out_of_bounds(i, subs_.size()));
  return subs_[i];
}

void Model::push(SubModelHandle sub) {
  subs_.push_back(std::move(sub));
  invalidate_caches();
}

void Model::add_subs(std::span<const SubModelHandle> subs) {
  for (const SubModelHandle& s : subs) push(s);
}

void Model::extend_unique(std::span<const SubModelHandle> subs) {
  if (subs.size() + subs_.size() > kLinearScanLimit) {
    std::unordered_set<const void*, IdentityHash> seen;
    seen.reserve(subs.size() + subs_.size());
    for (const SubModelHandle& h : subs_) seen.insert(h.identity());
    for (const SubModelHandle& h : subs)
      if (seen.insert(h.identity()).second) push(h);
    return;
  }
  for (const SubModelHandle& h : subs)
    if (!holds(subs_, h)) push(h);
}

Model Model::union_of(const Model& a, const Model& b) {
  Model m;
  m.extend_unique(a.subs_);
  m.extend_unique(b.subs_);
  return m;
}

Model Model::union_with_sub(const Model& a, const SubModelHandle& s) {
  Model m;
  m.extend_unique(a.subs_);
  if (!holds(m.subs_, s)) m.push(s);
  return m;
}

Model Model::sub_union(const SubModelHandle& s, const Model& a) {
  Model m;
  m.push(s);
  m.extend_unique(a.subs_);
  return m;
}

Model Model::subs_at(std::span<const std::size_t> indices) const {
  Model m;
  for (std::size_t i : indices) {
    if (i >= subs_.size()) fail(out_of_bounds(i, subs_.size()));
    m.push(subs_[i]);
  }
  return m;
}

void Model::invalidate_caches() {
  for (CacheCell<AssemblyPattern>& c : patterns_) c.reset();
}

const CacheCell<AssemblyPattern>& Model::cache(BlockKind kind) const {
  const auto i = static_cast<std::size_t>(kind);
  PYM_ASSERT(i < patterns_.size(), "Model: unknown block kind");
  return patterns_[i];
}

}  // namespace pym
