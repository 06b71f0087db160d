// What Contact and Embedded share: both tie every distinct node of one mesh (slave, immersed) to
// an interpolation Σ w_j·u(h_j) over a cell of another mesh (master facet, host cell) found once at
// build time, with one fresh multiplier node per tied node, and hand assembly literal pairs whose
// rows are the multipliers and whose columns are the tied nodes followed by the cell nodes.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "containers/matrix/sub_matrix.hpp"
#include "containers/mesh.hpp"

namespace pym {

// The node ids of the mesh in order of first appearance, submesh by submesh, cell by cell.
std::vector<std::uint32_t> distinct_mesh_nodes(const Mesh& mesh);
// A one-zone mesh of one point cell per id.
Mesh poi1_mesh(const CoordsHandle& coords, std::span<const std::uint32_t> ids);
// The active positions of the ids, dim values each, under the Coords' read lock; "node {} not
// found or collected" for a dead one.
std::vector<double> node_positions(const CoordsHandle& coords, std::span<const std::uint32_t> ids);

// The tied ids followed by every node of the bindings' cells not listed yet.
template <class Binding>
std::vector<std::uint32_t> tie_support_ids(std::span<const std::uint32_t> tied, std::span<const Binding> bindings) {
  std::vector<std::uint32_t> out(tied.begin(), tied.end());
  std::unordered_set<std::uint32_t> seen(tied.begin(), tied.end());
  for (const Binding& b : bindings)
    for (std::uint32_t id : b.nodes)
      if (seen.insert(id).second) out.push_back(id);
  return out;
}

// The first submeshes of two one-zone meshes read-locked together (each distinct one once).
class PairedPoints {
 public:
  PairedPoints(const Mesh& a, const Mesh& b);
  std::span<const std::uint32_t> first() const { return a_; }
  std::span<const std::uint32_t> second() const { return b_; }

 private:
  LockSet locks_;
  std::span<const std::uint32_t> a_, b_;
};

// One literal pair: C with rows (multiplier node, imposed) and columns (support node, variables[v]),
// Cᵀ with rows (support node, duals[v]) and columns (multiplier node, multiplier). Both are Half,
// keyed by FNV-1a over the two supports' connectivities and `key_names`, lowest bit cleared for C
// and set for Cᵀ. Entries are located through the supports' node indices, taken once.
class TiePair {
 public:
  TiePair(const SubMeshHandle& multipliers, const SubMeshHandle& support, const std::string& imposed,
          std::vector<std::string> variables, std::vector<std::string> duals, const std::string& multiplier,
          std::span<const std::string> key_names);

  void reserve(std::size_t entries);
  // value at C(m, imposed; node, variables[v]), then at Cᵀ(node, duals[v]; m, multiplier). A node
  // that is not in its support fails with the add_entry message.
  void add(std::uint32_t m, std::uint32_t node, std::size_t v, double value);
  // C, then Cᵀ (both supports sealed).
  std::pair<SubMatrix, SubMatrix> take() &&;

 private:
  SubMeshHandle rows_, cols_;
  std::string imposed_, multiplier_;
  std::vector<std::string> variables_, duals_;
  std::uint64_t key_ = 0;
  std::shared_ptr<const NodeIndex> row_index_, col_index_;
  std::uint32_t last_m_ = 0;
  std::optional<std::uint32_t> last_row_;
  Coo c_, ct_;
};

}  // namespace pym
