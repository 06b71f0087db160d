/*
 * Lists the distinct nodes of a mesh, builds point meshes on them, reads their positions, and
 * assembles the two coupling blocks of a tie from a single stream of entries. TiePair looks up
 * both node indices once at construction; each add then writes one term to C and the mirrored term
 * to Cᵀ. Its take comes last and only once, because it moves the names and the triplets out.
 */
#include "models/tied_nodes.hpp"

#include "base/error.hpp"
#include "models/physics.hpp"

namespace pym {

// The set only filters repeats and the vector fixes the order, so the result does not depend on
// hashing: 4, 7, 7, 2, 4 gives 4, 7, 2.
std::vector<std::uint32_t> distinct_mesh_nodes(const Mesh& mesh) {
  std::vector<std::uint32_t> out;
  std::unordered_set<std::uint32_t> seen;
  for (const SubMeshHandle& h : mesh.subs()) {
    const auto s = h.read();
    for (std::uint32_t id : s->connectivity())
      if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

Mesh poi1_mesh(const CoordsHandle& coords, std::span<const std::uint32_t> ids) {
  return Mesh::from_sub(SubMesh::poi1_from_ids(coords, ids));
}

// Id k fills out[k·dim] to out[k·dim + dim − 1]; a repeated id repeats its position.
std::vector<double> node_positions(const CoordsHandle& coords, std::span<const std::uint32_t> ids) {
  const auto c = coords.read();
  std::vector<double> out;
  out.reserve(ids.size() * c->dim());
  for (std::uint32_t id : ids) {
    const auto x = c->position(id);
    out.insert(out.end(), x.begin(), x.end());
  }
  return out;
}

// Only submesh 0 of each mesh is read. The spans point into the submeshes' connectivities, so they
// may be used only while this object holds its locks.
PairedPoints::PairedPoints(const Mesh& a, const Mesh& b) {
  const SubMeshHandle& sa = a.sub(0);
  const SubMeshHandle& sb = b.sub(0);
  read_lock_supports(locks_, sa, sb);
  a_ = sa.unlocked().connectivity();
  b_ = sb.unlocked().connectivity();
}

TiePair::TiePair(const SubMeshHandle& multipliers, const SubMeshHandle& support, const std::string& imposed,
                 std::vector<std::string> variables, std::vector<std::string> duals, const std::string& multiplier,
                 std::span<const std::string> key_names)
    : rows_(multipliers),
      cols_(support),
      imposed_(imposed),
      multiplier_(multiplier),
      variables_(std::move(variables)),
      duals_(std::move(duals)) {
  // The locks last only for this constructor; the indices are kept through shared pointers for the
  // later lookups.
  LockSet locks;
  read_lock_supports(locks, rows_, cols_);
  const SubMesh& m = rows_.unlocked();
  const SubMesh& s = cols_.unlocked();
  key_ = coupling_block_key(m.connectivity(), s.connectivity(), key_names, {}, false);
  row_index_ = m.node_index();
  col_index_ = s.node_index();
  // Each connectivity length serves as a node count, so the supports must be point meshes. With 3
  // multipliers, 5 support nodes and 2 variables and duals, C is 3 × 10 and Cᵀ is 10 × 3.
  c_.n_rows = ct_.n_cols = m.connectivity().size();
  c_.n_cols = s.connectivity().size() * variables_.size();
  ct_.n_rows = s.connectivity().size() * duals_.size();
}

void TiePair::reserve(std::size_t entries) {
  for (Coo* coo : {&c_, &ct_}) {
    coo->rows.reserve(entries);
    coo->cols.reserve(entries);
    coo->values.reserve(entries);
  }
}

void TiePair::add(std::uint32_t m, std::uint32_t node, std::size_t v, double value) {
  PYM_ASSERT(v < variables_.size() && v < duals_.size(), "TiePair: variable index out of range");
  // The empty last_row_ forces a lookup on the first call, even for node 0, which equals the
  // initial last_m_.
  if (m != last_m_ || !last_row_) {  // the terms of one relation share their multiplier
    last_row_ = row_index_->find(m);
    last_m_ = m;
  }
  const std::optional<std::uint32_t> row = last_row_;
  if (!row) fail("add_entry: row node " + std::to_string(m) + " not in row_support");
  // Both lookups come before the first push, so a missing node leaves the two triplet lists
  // unchanged.
  const std::optional<std::uint32_t> at = col_index_->find(node);
  if (!at) fail("add_entry: col node " + std::to_string(node) + " not in col_support");
  // Variables run fastest within a node: index 3 with 2 variables and v = 1 gives column 7.
  const std::uint64_t col = std::uint64_t{*at} * variables_.size() + v;
  c_.rows.push_back(*row);
  c_.cols.push_back(col);
  c_.values.push_back(value);
  ct_.rows.push_back(std::uint64_t{*at} * duals_.size() + v);
  ct_.cols.push_back(*row);
  ct_.values.push_back(value);
}

std::pair<SubMatrix, SubMatrix> TiePair::take() && {
  SubMatrix c = SubMatrix::from_coo(rows_, cols_, {imposed_}, std::move(variables_), DofOrdering::NodesThenVars,
                                    BlockSymmetry::half(key_), std::move(c_));
  SubMatrix ct = SubMatrix::from_coo(cols_, rows_, std::move(duals_), {multiplier_}, DofOrdering::NodesThenVars,
                                     BlockSymmetry::half(key_ | 1), std::move(ct_));
  return {std::move(c), std::move(ct)};
}

}  // namespace pym
