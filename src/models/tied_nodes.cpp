#include "models/tied_nodes.hpp"

#include "base/error.hpp"
#include "models/physics.hpp"

namespace pym {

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

PairedPoints::PairedPoints(const Mesh& a, const Mesh& b) {
  const SubMeshHandle& sa = a.sub(0);
  const SubMeshHandle& sb = b.sub(0);
  read_lock_supports(locks_, sa, sb);
  a_ = sa.unlocked().connectivity();
  b_ = sb.unlocked().connectivity();
}

namespace {

std::uint64_t tie_key(const SubMeshHandle& multipliers, const SubMeshHandle& support,
                      std::span<const std::string> names) {
  LockSet locks;
  read_lock_supports(locks, multipliers, support);
  return coupling_block_key(multipliers.unlocked().connectivity(), support.unlocked().connectivity(), names, {},
                            false);
}

}  // namespace

TiePair::TiePair(const SubMeshHandle& multipliers, const SubMeshHandle& support, const std::string& imposed,
                 std::vector<std::string> variables, std::vector<std::string> duals, const std::string& multiplier,
                 std::span<const std::string> key_names)
    : imposed_(imposed), multiplier_(multiplier) {
  const std::uint64_t key = tie_key(multipliers, support, key_names);
  c_.emplace(SubMatrix::literal(multipliers, support, {imposed}, std::move(variables), DofOrdering::NodesThenVars,
                          BlockSymmetry::half(key)));
  ct_.emplace(SubMatrix::literal(support, multipliers, std::move(duals), {multiplier}, DofOrdering::NodesThenVars,
                           BlockSymmetry::half(key | 1)));
  read_lock_supports(locks_, multipliers, support);
  rows_ = &multipliers.unlocked();
  cols_ = &support.unlocked();
}

void TiePair::add(std::uint32_t m, std::uint32_t node, std::size_t v, double value) {
  c_->add_entry_in(*rows_, *cols_, m, imposed_, node, c_->primal_vars()[v], value);
  ct_->add_entry_in(*cols_, *rows_, node, ct_->dual_vars()[v], m, multiplier_, value);
}

std::pair<SubMatrix, SubMatrix> TiePair::take() && {
  locks_.release();
  return {std::move(*c_), std::move(*ct_)};
}

}  // namespace pym
