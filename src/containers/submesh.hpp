// SubMesh: the cells of one element type on one Coords.
//
// The connectivity lists node ids cell after cell (nodes_per_cell ids each, in the module's
// node order). Every entry holds one reference on its node, taken when the entry is made and
// given back when the submesh is destroyed. Cells are only appended. Once a space, a node field
// or a matrix block uses the submesh it is sealed: its connectivity never changes again, while
// its face colour still may.
//
// Two caches hang off the connectivity and are dropped whenever it changes: the node index
// (distinct ids in order of first appearance, with their ranks) and the POI1 support built by
// to_poi1. Both may be filled by several readers at once; they share one value.
//
// Locking: members expect the caller to hold the submesh's lock (read for const members, write
// for the others). When a member needs the registry it takes the Coords lock itself, after the
// submesh's: so never call them while holding the Coords lock. The element type and the Coords
// handle never change once the submesh is shared.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "atoms/cell.hpp"
#include "atoms/element_type.hpp"
#include "atoms/node.hpp"
#include "atoms/coords.hpp"
#include "base/handle.hpp"

namespace pym {

class Mesh;
class SubMesh;
using SubMeshHandle = Handle<SubMesh>;

namespace detail {
struct PointTree;
}

struct Rgb {
  std::uint8_t r = 180;
  std::uint8_t g = 200;
  std::uint8_t b = 230;
  bool operator==(const Rgb&) const = default;
};

// Distinct node ids of a connectivity in order of first appearance, each with its rank (its
// row in the POI1 support).
class NodeIndex {
 public:
  explicit NodeIndex(std::span<const std::uint32_t> connectivity);

  const std::vector<std::uint32_t>& distinct() const { return distinct_; }
  std::size_t size() const { return distinct_.size(); }
  std::optional<std::uint32_t> find(std::uint32_t id) const;

  // Spatial index over these nodes, filled by Mesh::nearest_node.
  const CacheCell<detail::PointTree>& point_tree() const { return tree_; }

 private:
  bool insert(std::uint32_t id);
  void grow();
  std::vector<std::uint32_t> distinct_;
  std::vector<std::uint64_t> slots_;  // id << 32 | rank, all ones when empty
  unsigned shift_ = 64;
  CacheCell<detail::PointTree> tree_;
};

class SubMesh {
 public:
  static constexpr const char* kTypeName = "SubMesh";
  static constexpr LockRank kLockRank = LockRank::SubMesh;

  // Takes the connectivity over and one reference per entry. Fails with
  // "from_connectivity(TYPE): <len> node(s) is not a multiple of <n>" or, changing no count,
  // "node <id> not found or collected".
  static SubMesh from_connectivity(CoordsHandle coords, ElementType type, std::vector<std::uint32_t> connectivity);
  // One point cell per id, in order, repeats kept.
  static SubMesh poi1_from_ids(CoordsHandle coords, std::span<const std::uint32_t> ids);
  // One point cell per node, on the first node's registry; a node of another registry fails
  // with "mismatched Coords", an empty list with
  // "SubMesh::poi1_from_nodes: nodes must not be empty".
  static SubMesh poi1_from_nodes(std::span<const Node* const> nodes);
  static SubMesh poi1_from_nodes(std::span<const Node> nodes);
  // A submesh decoded from an archive: it holds no reference yet; call incref_nodes next.
  static SubMesh restore(CoordsHandle coords, ElementType type, std::vector<std::uint32_t> connectivity, Rgb face_color,
                         bool sealed);

  SubMesh(SubMesh&& o) noexcept;
  SubMesh& operator=(SubMesh&& o) noexcept;
  SubMesh(const SubMesh&) = delete;
  SubMesh& operator=(const SubMesh&) = delete;
  // Gives back one reference per entry whose node is live with a count above 0.
  ~SubMesh();

  ElementType element_type() const { return type_; }
  std::size_t nodes_per_cell() const { return static_cast<std::size_t>(pym::nodes_per_cell(type_)); }
  std::size_t cell_count() const { return connectivity_.size() / nodes_per_cell(); }
  const CoordsHandle& coords() const { return coords_; }
  std::span<const std::uint32_t> connectivity() const { return connectivity_; }
  // The node ids of cell c (c < cell_count()).
  std::span<const std::uint32_t> cell(std::size_t c) const;
  Rgb face_color() const { return face_color_; }
  void set_face_color(Rgb rgb) { face_color_ = rgb; }
  bool sealed() const { return sealed_; }

  // Appends a cell (write lock held); returns its index. Fails with the sealed error,
  // "add_cell(TYPE): expected <n> nodes, got <count>" or "node <id> not found or collected",
  // changing nothing.
  std::size_t add_cell(std::span<const std::uint32_t> ids);
  // The same from held nodes; a node of another registry fails with "mismatched Coords".
  std::size_t add_cell(std::span<const Node* const> nodes);
  // What add_cell checks before it reads a node: the sealed error, then the node count.
  void check_cell_size(std::size_t count) const;
  // Rewrites every entry e to map[e] (write lock held), moving one reference per changed
  // entry; returns how many changed. Fails with the sealed error or
  // "remap_nodes: node <id> is not found or collected", changing nothing.
  std::size_t remap_nodes(std::span<const std::uint32_t> map);
  // A fresh, unsealed copy on the same registry (one new reference per entry).
  SubMesh duplicate() const;

  // The sealed POI1 submesh of the distinct nodes, in order of first appearance: built on the
  // first call and handed out again until the connectivity changes. The first call takes the
  // Coords write lock.
  SubMeshHandle to_poi1() const;
  // The node index, built on first use.
  std::shared_ptr<const NodeIndex> node_index() const;
  // The rank of a node among the distinct ids, or none when the submesh does not use it.
  std::optional<std::uint32_t> node_position(std::uint32_t id) const;

  // Archive recount: one more reference per entry whose node is live; others are skipped.
  void incref_nodes();
  // Empties both caches (write lock held); supports already handed out live on.
  void drop_caches();

  // Sets the sealed flag (the write lock only when it is not yet set) and returns a second
  // handle to the submesh. Do not hold its lock when calling.
  static SubMeshHandle seal(const SubMeshHandle& submesh);
  // A second handle to the submesh's registry.
  static CoordsHandle coords_of(const SubMeshHandle& submesh);
  // Its element type and cell count, under one read lock.
  static std::pair<ElementType, std::size_t> type_and_cells(const SubMeshHandle& submesh);
  // s | t: s, then t unless it is s; t on another registry fails with "mismatched Coords".
  static Mesh union_of(const SubMeshHandle& s, const SubMeshHandle& t);
  // The cells c of `submesh` with keep(c, cell(c)), in order, as a new submesh of its type and
  // face colour on its registry. The read lock is held while `keep` runs (on the pool's threads,
  // so it must be safe to call concurrently) and dropped before the new cells take their nodes.
  using KeepCell = std::function<bool(std::size_t, std::span<const std::uint32_t>)>;
  static SubMesh kept_cells(const SubMeshHandle& submesh, const KeepCell& keep);

 private:
  SubMesh(CoordsHandle coords, ElementType type, std::vector<std::uint32_t> connectivity);
  void release_nodes() noexcept;

  ElementType type_ = ElementType::POI1;
  CoordsHandle coords_;
  std::vector<std::uint32_t> connectivity_;
  Rgb face_color_;
  bool sealed_ = false;
  CacheCell<NodeIndex> node_index_;
  CacheCell<SubMeshHandle> poi1_;
};

// A checked view of one cell of a SubMesh.
using Cell = CellOf<SubMesh>;

}  // namespace pym

#include "containers/mesh.hpp"
