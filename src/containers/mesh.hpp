// Mesh: an ordered list of SubMesh handles on one Coords (the same handle, by identity).
//
// A Mesh value is cheap to copy and carries no lock: its holder owns it. The zones are shared,
// so two meshes may list the same submesh. Zones are locked one at a time, never two at once.
// Composition (union_*) never lists a handle twice; add_sub and subs_at may.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "atoms/node.hpp"
#include "containers/aggregate.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"

namespace pym {

class Mesh {
 public:
  static constexpr AggregateNames kNames{"Mesh", "submesh(es)"};

  Mesh() = default;
  // A one-zone mesh over a new handle to `sub`.
  static Mesh from_sub(SubMesh&& sub);
  // The handles in order, each through add_sub ("mismatched Coords" on the first mismatch).
  static Mesh from_subs(std::span<const SubMeshHandle> subs);

  std::size_t size() const { return subs_.size(); }
  bool empty() const { return subs_.empty(); }
  const std::vector<SubMeshHandle>& subs() const { return subs_; }
  // Zone i; fails with "index <i> out of bounds (len=<n>)".
  const SubMeshHandle& sub(std::size_t i) const;

  // Fails with "mismatched Coords" unless the mesh is empty or `sub` hangs off its Coords handle.
  void check_same_coords(const SubMeshHandle& sub) const;
  // Appends after check_same_coords; no deduplication.
  void add_sub(SubMeshHandle sub);
  // Appends the handles not yet listed (by identity), in order; only the first is checked
  // against the mesh's Coords.
  void extend_unique(std::span<const SubMeshHandle> subs);

  // The handles of a, then those of b not listed yet; b's first is checked against a's Coords.
  static Mesh union_of_lists(std::span<const SubMeshHandle> a, std::span<const SubMeshHandle> b);
  // a | b
  static Mesh union_of(const Mesh& a, const Mesh& b);
  // mesh | s
  static Mesh union_with_sub(const Mesh& mesh, const SubMeshHandle& s);
  // s | mesh
  static Mesh sub_union(const SubMeshHandle& s, const Mesh& mesh);
  // mesh | node: a unitary POI1 mesh grown by one point cell, as a new one-zone mesh. Fails
  // with "expected a unitary Mesh (exactly one submesh(es)), found <n>",
  // "Mesh | Node: expected a unitary POI1 mesh" or "mismatched Coords".
  static Mesh union_with_node(const Mesh& mesh, const Node& node);
  // node | node: one POI1 zone of two point cells, a's id then b's. Nodes of two registries
  // fail with "mismatched Coords".
  static Mesh union_of_nodes(const Node& a, const Node& b);

  // The zones at the given positions, repeats kept.
  Mesh subs_at(std::span<const std::size_t> indices) const;
  // Zones start to end (excluded); empty when start >= end.
  Mesh sub_range(std::size_t start, std::size_t end) const;

  std::size_t cell_count() const;
  // The Coords handle of the first zone; fails with "coords: mesh has no submeshes".
  CoordsHandle coords() const;
  // Node j of cell c of zone s, holding one more reference.
  Node node(std::size_t s, std::size_t c, std::size_t j) const;
  // The node used by a cell that is closest to `point` in the active configuration, ties to the
  // smaller id; a distance that is NaN loses to any number. Spatial indexes are cached per zone
  // until its connectivity or the registry's positions change.
  Node nearest_node(std::span<const double> point) const;
  // "nearest_node: point has <n> coordinates, mesh is <dim>-D".
  static std::string point_size_message(std::size_t n, std::size_t dim);
  // Sets every zone's face colour, sealed or not; returns a mesh over the same handles.
  Mesh set_face_color(Rgb rgb) const;
  // Fresh unsealed copies of every zone on the same nodes.
  Mesh duplicate() const;
  // Each zone's cached POI1 support, in order.
  Mesh to_poi1() const;

 private:
  std::vector<SubMeshHandle> subs_;
};

}  // namespace pym
