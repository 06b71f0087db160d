// FiniteElementSpace: an ordered list of sub-space handles, normally one per submesh of a mesh.
//
// A plain aggregate with no lock of its own: its holder owns it. Sub-spaces are shared by
// handle, so composing, slicing or taking a sub-space out never copies tables. The `|`
// compositions keep the first occurrence of every handle (by identity); only slicing and the
// in-place appends can list a handle twice. Every sub-space hangs off one Coords: compositions
// and appends refuse another with "mismatched Coords". Sub-spaces are read one at a time, each
// under its own read lock.
#pragma once
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "containers/aggregate.hpp"
#include "atoms/element_kind/interpolation.hpp"
#include "containers/finite_element_space/sub_space.hpp"
#include "containers/mesh.hpp"

namespace pym {

class FiniteElementSpace {
 public:
  static constexpr AggregateNames kNames{"FiniteElementSpace", "subspace(s)"};

  // The (interpolation, quadrature) choice of one submesh.
  struct Choice {
    Interpolation interpolation = Interpolation::LAGRANGE1;
    Quadrature quadrature = Quadrature::GAUSS;
  };

  FiniteElementSpace() = default;
  explicit FiniteElementSpace(std::vector<SubSpaceHandle> subs) : subs_(std::move(subs)) {}

  // One new sub-space per submesh, in mesh order, with choices[j] for submesh j. Fails with
  // "FiniteElementSpace: mesh has no submesh", the pair-count message, "FiniteElementSpace: choice
  // <j> gives <I> to the <T> cells of mesh[<j>] (<T> takes …) — call <the call that works>"
  // before any submesh is sealed, or the first failing sub-space's own message (the submeshes
  // before it stay sealed).
  static FiniteElementSpace create(const Mesh& mesh, std::span<const Choice> choices);
  // create's refusals of a mesh without submesh and of `count` pairs.
  static void check_choice_count(const Mesh& mesh, std::size_t count);
  // The same choice for every submesh; an interpolation the cells of a submesh do not take fails
  // with "FiniteElementSpace: interpolation <I> does not fit the <T> cells of mesh[<j>] (<T> takes
  // …) — call FiniteElementSpace(mesh, "LAGRANGE2")" (or whichever call fits the mesh).
  static FiniteElementSpace uniform(const Mesh& mesh, Choice choice);
  // LAGRANGE1 with GAUSS everywhere.
  static FiniteElementSpace lagrange1(const Mesh& mesh);

  std::size_t size() const { return subs_.size(); }
  bool empty() const { return subs_.empty(); }
  const std::vector<SubSpaceHandle>& subs() const { return subs_; }
  // Handle i; fails with "index <i> out of bounds (len=<n>)".
  const SubSpaceHandle& sub(std::size_t i) const;

  // A new mesh of the distinct submeshes, in first-seen order; "mismatched Coords" when the
  // sub-spaces hang off different registries.
  Mesh mesh() const;
  // Handle i and its cell count; fails with "index <i> out of bounds (len=<n>)".
  std::pair<SubSpaceHandle, std::size_t> elements(std::size_t i) const;
  // The handles at the given positions, in list order, repeats kept; fails on the first index
  // out of range.
  FiniteElementSpace slice(std::span<const std::size_t> indices) const;

  // a | b
  static FiniteElementSpace from_pair(const SubSpaceHandle& a, const SubSpaceHandle& b);
  // A | B
  static FiniteElementSpace union_of(const FiniteElementSpace& a, const FiniteElementSpace& b);
  // A | b
  static FiniteElementSpace union_with_sub(const FiniteElementSpace& a, const SubSpaceHandle& b);
  // a | B
  static FiniteElementSpace sub_union(const SubSpaceHandle& a, const FiniteElementSpace& b);

  // In-place appends, without deduplication.
  void add_sub(SubSpaceHandle sub);
  void add_subs(std::span<const SubSpaceHandle> subs);

  // Fails with "mismatched Coords" unless the two sub-spaces hang off the same registry.
  static void check_same_coords(const SubSpaceHandle& a, const SubSpaceHandle& b);

 private:
  std::vector<SubSpaceHandle> subs_;
};

}  // namespace pym
