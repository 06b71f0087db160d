#include "containers/finite_element_space/finite_element_space.hpp"

#include <string>

#include "base/error.hpp"

namespace pym {

namespace {

}  // namespace

void FiniteElementSpace::check_choice_count(const Mesh& mesh, std::size_t count) {
  if (mesh.empty()) fail("FiniteElementSpace: mesh has no submesh");
  if (count != mesh.size())
    fail("FiniteElementSpace: " + std::to_string(count) + " (interpolation, quadrature) pair(s) supplied for " +
         std::to_string(mesh.size()) + " submesh(es)");
}

FiniteElementSpace FiniteElementSpace::create(const Mesh& mesh, std::span<const Choice> choices) {
  check_choice_count(mesh, choices.size());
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
  const std::size_t count = h.read()->cell_count();
  return {h, count};
}

FiniteElementSpace FiniteElementSpace::slice(std::span<const std::size_t> indices) const {
  std::vector<SubSpaceHandle> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(sub(i));
  return FiniteElementSpace(std::move(out));
}

void FiniteElementSpace::check_same_coords(const SubSpaceHandle& a, const SubSpaceHandle& b) {
  if (a.same(b)) return;
  const SubMeshHandle sa = a.read()->submesh();
  const SubMeshHandle sb = b.read()->submesh();
  if (sa.same(sb)) return;
  check_coords_match(SubMesh::coords_of(sa), SubMesh::coords_of(sb));
}

void FiniteElementSpace::add_sub(SubSpaceHandle sub) {
  if (!subs_.empty()) check_same_coords(subs_.front(), sub);
  subs_.push_back(std::move(sub));
}

void FiniteElementSpace::add_subs(std::span<const SubSpaceHandle> subs) {
  if (subs.empty()) return;
  if (!subs_.empty()) check_same_coords(subs_.front(), subs.front());
  subs_.insert(subs_.end(), subs.begin(), subs.end());
}

// The sub-spaces of each operand share one registry, so one comparison of their first ones
// decides a composition.
FiniteElementSpace FiniteElementSpace::from_pair(const SubSpaceHandle& a, const SubSpaceHandle& b) {
  check_same_coords(a, b);
  return FiniteElementSpace(unique_union<SubFiniteElementSpace>({&a, 1}, {&b, 1}));
}

FiniteElementSpace FiniteElementSpace::union_of(const FiniteElementSpace& a, const FiniteElementSpace& b) {
  if (!a.empty() && !b.empty()) check_same_coords(a.subs_.front(), b.subs_.front());
  return FiniteElementSpace(unique_union<SubFiniteElementSpace>(a.subs_, b.subs_));
}

FiniteElementSpace FiniteElementSpace::union_with_sub(const FiniteElementSpace& a, const SubSpaceHandle& b) {
  if (!a.empty()) check_same_coords(a.subs_.front(), b);
  return FiniteElementSpace(unique_union<SubFiniteElementSpace>(a.subs_, {&b, 1}));
}

FiniteElementSpace FiniteElementSpace::sub_union(const SubSpaceHandle& a, const FiniteElementSpace& b) {
  if (!b.empty()) check_same_coords(a, b.subs_.front());
  return FiniteElementSpace(unique_union<SubFiniteElementSpace>({&a, 1}, b.subs_));
}

}  // namespace pym
