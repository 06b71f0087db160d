/*
 * Implements the list operations of a model and keeps its pattern caches in step with them. A
 * cached pattern describes one exact list, so code that grows the list either goes through push or
 * resets the caches itself. The union operators all reduce to one function over two lists, which
 * deduplicates through extend_unique.
 */
#include "models/model.hpp"

#include <string>

#include "base/error.hpp"

namespace pym {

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
  const std::size_t before = subs_.size();
  append_unique(subs_, subs);
  // When every handle was already held, the list is unchanged and the cached patterns still
  // describe it, so they are kept.
  if (subs_.size() != before) invalidate_caches();
}

Model Model::union_of_lists(std::span<const SubModelHandle> a, std::span<const SubModelHandle> b) {
  return pym::union_of_lists(a, b, &Model::extend_unique);
}

// Each handle is viewed as a list of one, so a handle joined with itself gives a model of size 1.
Model SubModel::union_of(const SubModelHandle& a, const SubModelHandle& b) {
  return Model::union_of_lists({&a, 1}, {&b, 1});
}

Model Model::union_of(const Model& a, const Model& b) { return union_of_lists(a.subs_, b.subs_); }

Model Model::union_with_sub(const Model& a, const SubModelHandle& s) { return union_of_lists(a.subs_, {&s, 1}); }

Model Model::sub_union(const SubModelHandle& s, const Model& a) { return union_of_lists({&s, 1}, a.subs_); }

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

// The enumerator's value is the array index, so patterns_ needs a slot for every BlockKind; a new
// kind means a larger array.
const CacheCell<AssemblyPattern>& Model::cache(BlockKind kind) const {
  const auto i = static_cast<std::size_t>(kind);
  PYM_ASSERT(i < patterns_.size(), "Model: unknown block kind");
  return patterns_[i];
}

}  // namespace pym
