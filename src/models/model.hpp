// Model: an ordered list of shared sub-models, assembled, solved and integrated together.
//
// A Model is a plain value owned by its holder (no lock of its own); its sub-models are shared
// handles, read under their own locks one at a time. Composition with `|` keeps every sub-model
// once (identity), at its first occurrence, left operand first; in-place appends keep repeats.
//
// Per block kind the model keeps the assembly pattern of its first assembly of that kind. Every
// push of a sub-model empties the four caches, so a cache never describes another list.
#pragma once
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "containers/aggregate.hpp"
#include "containers/matrix/sub_matrix.hpp"
#include "base/error.hpp"
#include "base/handle.hpp"
#include "containers/element_field.hpp"
#include "models/sub_model.hpp"

namespace pym {

// The global DOF numbering and sparse pattern of one block kind; defined by the assembly.
struct AssemblyPattern;
using AssemblyPatternPtr = std::shared_ptr<const AssemblyPattern>;

class Model {
 public:
  static constexpr const char* kTypeName = "Model";
  static constexpr AggregateNames kNames{"Model", "sub-model(s)"};

  Model() = default;
  Model(Model&&) noexcept = default;
  Model& operator=(Model&&) noexcept = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // The handles in order, repeats kept.
  static Model from_subs(std::span<const SubModelHandle> subs);

  const std::vector<SubModelHandle>& subs() const { return subs_; }
  std::size_t size() const { return subs_.size(); }
  bool empty() const { return subs_.empty(); }
  // Handle i; fails with "index <i> out of bounds (len=<n>)".
  const SubModelHandle& sub(std::size_t i) const;

  // Appends a reference to the handle (no duplicate check), then empties the caches.
  void push(SubModelHandle sub);
  void add_sub(SubModelHandle sub) { push(std::move(sub)); }
  void add_subs(std::span<const SubModelHandle> subs);
  // Appends each handle not yet held (identity), in order; repeats inside `subs` are kept once.
  void extend_unique(std::span<const SubModelHandle> subs);

  // m1 | m2
  static Model union_of(const Model& a, const Model& b);
  // The handles of a, then those of b not listed yet.
  static Model union_of_lists(std::span<const SubModelHandle> a, std::span<const SubModelHandle> b);
  // m | s
  static Model union_with_sub(const Model& m, const SubModelHandle& s);
  // s | m
  static Model sub_union(const SubModelHandle& s, const Model& m);

  // The handles at the positions, in order, repeats kept; the first position out of range fails
  // with "index <i> out of bounds (len=<n>)".
  Model subs_at(std::span<const std::size_t> indices) const;

  // One new state zone per sub-model with a behaviour, in model order: its deformation zone (and
  // previous-state zone, when a previous state is given; else its initial state) on the
  // behaviour's space, its material zone on the domain's space; dt absent passes 0.0, a negative
  // or non-finite dt is refused with "<physics>: dt = <value> must be zero or positive" ("… must be
  // finite") (behavior_integration.cpp).
  std::vector<SubElementFieldHandle> integrate_behavior(const ElementField& deformation,
                                                        const ElementField* previous_state,
                                                        const ElementField& materials,
                                                        std::optional<double> dt) const;

  // The pattern of `kind`: the cached one, or build()'s, stored unless another caller stored one
  // meanwhile (build()'s own is returned either way). A failing build leaves the cache empty.
  template <class Build>
  AssemblyPatternPtr cached_pattern(BlockKind kind, Build&& build) const {
    const CacheCell<AssemblyPattern>& cell = cache(kind);
    if (AssemblyPatternPtr p = cell.load()) return p;
    AssemblyPatternPtr built = build();
    PYM_ASSERT(built != nullptr, "Model::cached_pattern: the builder returned no pattern");
    cell.store_first(built);
    return built;
  }
  // The cached pattern of `kind` when fresh(pattern) holds, else build()'s, stored in its place.
  // Builds run one at a time; a failing build leaves the cache as it was.
  template <class Fresh, class Build>
  AssemblyPatternPtr refreshed_pattern(BlockKind kind, Fresh&& fresh, Build&& build) const {
    return cache(kind).get_or_refill(std::forward<Fresh>(fresh), std::forward<Build>(build));
  }
  // The cached pattern of `kind`, or null.
  AssemblyPatternPtr pattern(BlockKind kind) const { return cache(kind).load(); }
  // Releases every cached pattern (matrices holding one keep it).
  void invalidate_caches();

 private:
  const CacheCell<AssemblyPattern>& cache(BlockKind kind) const;

  // Released in reverse order: the handles first, then the cached patterns.
  std::array<CacheCell<AssemblyPattern>, 4> patterns_;
  std::vector<SubModelHandle> subs_;
};

// Who reads an input zone, as messages say it: a sub-model on "its space", or the operation itself
// on a sub-space of its `fespace` argument.
struct ZoneReader {
  std::string who;  // "sub-model 1 (Truss)"; empty for the operation itself
  std::string where;  // "its space", "fespace[0]"
};
ZoneReader sub_model_reader(std::size_t index, std::string_view name);
ZoneReader sub_space_reader(std::size_t sub_space);

// Why an input field of `operation` (`zones` in all, `on_space` of them on the space) gives no single
// zone to `reader`: "<operation>: sub-model <index> (<name>) expects a zone of `<what>` on its space
// (<space>)[ with the components …]; none of the <n> zone(s) lies on it." or "…; the <k> zone(s) on it
// do not carry them all.", then the advice; or "… expects one zone … , found <k> (fuse them with
// consolidate_element)" ("<operation> expects … on fespace[<i>] (<space>) …" for a sub-space). The
// advice by default is that of `what` (the Python parameter): a deformation built on each
// behaviour's space, the whole state, the materials built for the model (behavior_integration.cpp;
// each zone on the space read-locked in turn).
std::string input_zone_text(std::string_view operation, const ZoneReader& reader, std::string_view what,
                            const SubSpaceHandle& space, std::span<const std::string> expected, std::size_t zones,
                            std::span<const SubElementFieldHandle> on_space, std::string_view advice = {});

// lookup(), the zone of `field` that `reader` of `operation` reads; a lookup refused is refused again
// with its words, " — " and input_zone_text.
template <class Lookup>
SubElementFieldHandle explained_zone(Lookup&& lookup, std::string_view operation, const ZoneReader& reader,
                                     std::string_view what, const SubSpaceHandle& space,
                                     std::span<const std::string> expected, const ElementField& field,
                                     std::string_view advice = {}) {
  try {
    return std::forward<Lookup>(lookup)();
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::Message) throw;
    const std::vector<SubElementFieldHandle> on_space = ElementField::subs_for_fespace(field.subs(), space);
    fail(e.text() + " \u2014 " +
         input_zone_text(operation, reader, what, space, expected, field.size(), on_space, advice));
  }
}

}  // namespace pym
