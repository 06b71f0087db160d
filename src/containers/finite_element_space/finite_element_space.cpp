/*
 * Builds ordered lists of shared sub-space handles from a mesh and combines existing lists.
 * Creation runs in a fixed order: the choice count, then the fit of interpolations to cells, then
 * one sub-space per submesh, so the later steps can index the choices without a check of their
 * own. Compositions and appends compare only the front handle of each operand, which is enough as
 * long as every list already hangs off one registry. A failed comparison throws before any list is
 * changed.
 */
#include "containers/finite_element_space/finite_element_space.hpp"

#include <algorithm>
#include <string>

#include "atoms/element_kind/element_kind.hpp"
#include "base/error.hpp"

namespace pym {

namespace {

std::string quoted(std::string_view word) { return "\"" + std::string(word) + "\""; }

// The Lagrange interpolation that carries cells of `type` as they are.
Interpolation own_lagrange(ElementType type) {
  // A degree code of 1 selects LAGRANGE2 and any other code gives LAGRANGE1, so the code must not
  // be read as the degree itself.
  return element_kind(type).degree_code() == 1 ? Interpolation::LAGRANGE2 : Interpolation::LAGRANGE1;
}

// The call that builds a space on every submesh of `mesh` with its cells' own Lagrange degree.
std::string working_call(const Mesh& mesh, Quadrature quadrature) {
  std::vector<ElementType> types;
  for (const SubMeshHandle& m : mesh.subs()) types.push_back(m.read()->element_type());
  // front() needs at least one submesh. Both callers of check_fits run check_choice_count first,
  // which refuses an empty mesh.
  const Interpolation first = own_lagrange(types.front());
  const bool one = std::all_of(types.begin(), types.end(), [&](ElementType t) { return own_lagrange(t) == first; });
  const std::string rule = quoted(quadrature_name(quadrature));
  // Arguments equal to the defaults are dropped to give the shortest call. If all submeshes take
  // LAGRANGE2 and the rule is GAUSS, the result is FiniteElementSpace(mesh, "LAGRANGE2"); another
  // rule is added as a third argument.
  if (one) {
    if (first == Interpolation::LAGRANGE1 && quadrature == Quadrature::GAUSS) return "FiniteElementSpace(mesh)";
    return "FiniteElementSpace(mesh, " + quoted(interpolation_name(first)) +
           (quadrature == Quadrature::GAUSS ? "" : ", " + rule) + ")";
  }
  std::string list;
  // Mixed degrees need one pair per submesh, in mesh order. Cells taking LAGRANGE1 then LAGRANGE2
  // give two pairs with those names, both carrying the single quadrature passed in.
  for (std::size_t j = 0; j < types.size(); ++j)
    list += (j == 0 ? "(" : ", (") + quoted(interpolation_name(own_lagrange(types[j]))) + ", " + rule + ")";
  return "FiniteElementSpace.with_choices(mesh, [" + list + "])";
}

// Refuses the first choice the cells of its submesh do not take, naming the call that works; a
// POI1 submesh is left to the sub-space's own refusal.
void check_fits(const Mesh& mesh, std::span<const FiniteElementSpace::Choice> choices, bool uniform) {
  for (std::size_t j = 0; j < mesh.size(); ++j) {
    const ElementType type = mesh.subs()[j].read()->element_type();
    // This ends the whole check instead of skipping one submesh. Sub-spaces are built in mesh
    // order, so the refusal at this submesh comes before any later one is reached.
    if (type == ElementType::POI1) return;
    const Interpolation interp = choices[j].interpolation;
    if (interpolation_fits(interp, type)) continue;
    const std::string name(element_type_name(type));
    const std::string head = "FiniteElementSpace: " +
                             (uniform ? "interpolation " : "choice " + std::to_string(j) + " gives ") +
                             std::string(interpolation_name(interp)) + (uniform ? " does not fit" : " to") + " the " +
                             name + " cells of mesh[" + std::to_string(j) + "] (" + name + " takes " +
                             interpolations_taken(type) + ")";
    fail(head + " \u2014 call " + working_call(mesh, choices[j].quadrature));
  }
}

}  // namespace

void FiniteElementSpace::check_choice_count(const Mesh& mesh, std::size_t count) {
  // Tested before the counts, because an empty mesh with zero choices would otherwise pass as 0 ==
  // 0.
  if (mesh.empty()) fail("FiniteElementSpace: mesh has no submesh");
  if (count != mesh.size())
    fail("FiniteElementSpace: " + std::to_string(count) + " (interpolation, quadrature) pair(s) supplied for " +
         std::to_string(mesh.size()) + " submesh(es)");
}

FiniteElementSpace FiniteElementSpace::create(const Mesh& mesh, std::span<const Choice> choices) {
  check_choice_count(mesh, choices.size());
  // A separate pass over the whole mesh, not a test inside the loop below: a misfit at the last
  // submesh must be found before the first sub-space is created.
  check_fits(mesh, choices, false);
  std::vector<SubSpaceHandle> subs;
  subs.reserve(mesh.size());
  for (std::size_t j = 0; j < mesh.size(); ++j) {
    const Choice& c = choices[j];
    subs.push_back(SubSpaceHandle::make(SubFiniteElementSpace::create(mesh.subs()[j], c.interpolation, c.quadrature)));
  }
  return FiniteElementSpace(std::move(subs));
}

FiniteElementSpace FiniteElementSpace::uniform(const Mesh& mesh, Choice choice) {
  const std::vector<Choice> choices(mesh.size(), choice);
  // The counts match by construction here, so this call matters for its refusal of an empty mesh.
  check_choice_count(mesh, choices.size());
  // Run before create so that a misfit is reported as the one interpolation not fitting. create
  // repeats the check with its per-choice wording.
  check_fits(mesh, choices, true);
  return create(mesh, choices);
}

FiniteElementSpace FiniteElementSpace::lagrange1(const Mesh& mesh) { return uniform(mesh, Choice{}); }

const SubSpaceHandle& FiniteElementSpace::sub(std::size_t i) const {
  if (i >= subs_.size()) fail(out_of_bounds(i, subs_.size()));
  return subs_[i];
}

Mesh FiniteElementSpace::mesh() const {
  Mesh out;
  for (const SubSpaceHandle& s : subs_) {
    SubMeshHandle submesh = s.read()->submesh();
    bool seen = false;
    // Submeshes are compared by handle identity, not content. Sub-spaces on submeshes A, B, A, for
    // example with different quadratures, give a mesh of A, B.
    for (const SubMeshHandle& m : out.subs()) {
      if (m.same(submesh)) {
        seen = true;
        break;
      }
    }
    if (!seen) out.add_sub(std::move(submesh));
  }
  return out;
}

std::pair<SubSpaceHandle, std::size_t> FiniteElementSpace::elements(std::size_t i) const {
  const SubSpaceHandle& h = sub(i);
  // The read lock lasts only for this statement, so the count is a snapshot taken before the
  // handle is copied into the result.
  const std::size_t count = h.read()->cell_count();
  return {h, count};
}

FiniteElementSpace FiniteElementSpace::slice(std::span<const std::size_t> indices) const {
  std::vector<SubSpaceHandle> out;
  out.reserve(indices.size());
  // Going through sub() gives the bounds check. Indices {2, 0, 2} list handle 2 twice around
  // handle 0, and a bad index throws before any space is returned.
  for (std::size_t i : indices) out.push_back(sub(i));
  return FiniteElementSpace(std::move(out));
}

void FiniteElementSpace::check_same_coords(const SubSpaceHandle& a, const SubSpaceHandle& b) {
  // The cheap identity tests come first: the same sub-space, or two sub-spaces on the same
  // submesh, must share a registry, so Coords are looked up only when both differ. The submesh
  // handles are taken in separate statements, so two sub-space read locks are not held together
  // here.
  if (a.same(b)) return;
  const SubMeshHandle sa = a.read()->submesh();
  const SubMeshHandle sb = b.read()->submesh();
  if (sa.same(sb)) return;
  check_coords_match(SubMesh::coords_of(sa), SubMesh::coords_of(sb));
}

void FiniteElementSpace::add_sub(SubSpaceHandle sub) {
  // An empty list accepts any sub-space, and that first one fixes the registry that later
  // additions are compared with.
  if (!subs_.empty()) check_same_coords(subs_.front(), sub);
  subs_.push_back(std::move(sub));
}

void FiniteElementSpace::add_subs(std::span<const SubSpaceHandle> subs) {
  if (subs.empty()) return;
  // Only the first incoming handle is compared, so the caller must pass handles that already share
  // one registry.
  if (!subs_.empty()) check_same_coords(subs_.front(), subs.front());
  subs_.insert(subs_.end(), subs.begin(), subs.end());
}

// The sub-spaces of each operand share one registry, so one comparison of their first ones
// decides a composition.
FiniteElementSpace FiniteElementSpace::from_pair(const SubSpaceHandle& a, const SubSpaceHandle& b) {
  check_same_coords(a, b);
  // One-element spans let single handles use the same union as whole lists; a | a therefore yields
  // one entry.
  return FiniteElementSpace(unique_union<SubFiniteElementSpace>({&a, 1}, {&b, 1}));
}

FiniteElementSpace FiniteElementSpace::union_of(const FiniteElementSpace& a, const FiniteElementSpace& b) {
  // An empty operand has no registry to compare and no front() to read, so the union is then just
  // the other operand's distinct handles.
  if (!a.empty() && !b.empty()) check_same_coords(a.subs_.front(), b.subs_.front());
  return FiniteElementSpace(unique_union<SubFiniteElementSpace>(a.subs_, b.subs_));
}

FiniteElementSpace FiniteElementSpace::union_with_sub(const FiniteElementSpace& a, const SubSpaceHandle& b) {
  if (!a.empty()) check_same_coords(a.subs_.front(), b);
  return FiniteElementSpace(unique_union<SubFiniteElementSpace>(a.subs_, {&b, 1}));
}

FiniteElementSpace FiniteElementSpace::sub_union(const SubSpaceHandle& a, const FiniteElementSpace& b) {
  if (!b.empty()) check_same_coords(a, b.subs_.front());
  // The single handle goes first, so it leads the result even when b also lists it further down.
  return FiniteElementSpace(unique_union<SubFiniteElementSpace>({&a, 1}, b.subs_));
}

}  // namespace pym
