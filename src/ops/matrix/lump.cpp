/*
 * Collapses an assembled square matrix to a diagonal one holding its row sums, on the same DOF
 * tables. The result is stored twice: as compressed rows with one entry per row, and, where the
 * zones allow it, as literal blocks describing the same diagonal. ZoneFinder turns a global DOF
 * into a zone and a local index, and diagonal_blocks groups the entries by the zones it finds. The
 * blocks are added first and the assembled state is installed last.
 */
#include "ops/matrix/lump.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>

#include "base/error.hpp"
#include "ops/matrix/finalize.hpp"
#include "ops/matrix/queries.hpp"

namespace pym {

namespace {

// The zones of one side with their node indexes: the first zone holding a DOF.
class ZoneFinder {
 public:
  // Prepares two lookups per zone: its node index and a table from the variable number in `names`
  // to the variable's position within the zone. Names the zone does not carry are marked absent,
  // so find() compares no strings.
  ZoneFinder(FieldLayout zones, const std::vector<std::string>& names) : zones_(std::move(zones)) {
    for (const ZoneLayout& z : zones_) {
      // The shared pointer keeps the index alive after the read access to the support ends, so
      // later lookups need no lock.
      index_.push_back(z.support.read()->node_index());
      std::vector<std::uint32_t> var(names.size(), kAbsent);
      for (std::size_t v = 0; v < names.size(); ++v) {
        const auto at = std::find(z.vars.begin(), z.vars.end(), names[v]);
        if (at != z.vars.end()) var[v] = static_cast<std::uint32_t>(at - z.vars.begin());
      }
      var_.push_back(std::move(var));
    }
  }
  const FieldLayout& zones() const { return zones_; }
  // (zone, local index) of the first zone holding the DOF.
  std::optional<std::pair<std::size_t, std::uint64_t>> find(DofKey key) const {
    // Zones are tried in layout order and the first match wins, so a DOF on a node shared by two
    // zones is placed once and its diagonal value is not counted twice.
    for (std::size_t z = 0; z < zones_.size(); ++z) {
      const std::uint32_t v = dof_var(key) < var_[z].size() ? var_[z][dof_var(key)] : kAbsent;
      if (v == kAbsent) continue;
      const auto pos = index_[z]->find(dof_node(key));
      if (!pos) continue;
      return std::pair{z, local_index(DofOrdering::NodesThenVars, index_[z]->size(), zones_[z].vars.size(),
                                      LocalDof{*pos, v})};
    }
    return std::nullopt;
  }
  // The block dimension a zone gives, nodes times variables: 4 nodes with 2 variables make 8.
  std::uint64_t size(std::size_t z) const { return index_[z]->size() * zones_[z].vars.size(); }

 private:
  static constexpr std::uint32_t kAbsent = 0xffffffffu;
  FieldLayout zones_;
  std::vector<std::shared_ptr<const NodeIndex>> index_;
  std::vector<std::vector<std::uint32_t>> var_;
};

// The diagonal as literal blocks: entry i at (row DOF i, column DOF i), in the block of the first
// row zone and the first column zone holding them.
std::vector<SubMatrixHandle> diagonal_blocks(const Matrix& matrix, const MatrixCsr& csr, std::span<const double> diag) {
  const ZoneFinder rows(side_layout(matrix, MatrixSide::Rows), *csr.names);
  const ZoneFinder cols(side_layout(matrix, MatrixSide::Cols), *csr.names);
  std::map<std::pair<std::size_t, std::size_t>, Coo> groups;
  // The map sorts by zone pair; this list remembers the order in which pairs first appeared, so
  // the blocks follow the DOF order instead.
  std::vector<std::pair<std::size_t, std::size_t>> order;
  for (std::size_t i = 0; i < diag.size(); ++i) {
    const auto r = rows.find((*csr.row_dofs)[i]);
    const auto c = cols.find((*csr.col_dofs)[i]);
    // One DOF without a zone on either side abandons all the blocks, since a partial list would
    // describe a different matrix from the assembled values.
    if (!r || !c) return {};
    const auto [it, fresh] = groups.try_emplace({r->first, c->first});
    // Dimensions are set when a zone pair first appears, from the full zones, so DOFs that have no
    // entry in this group still count.
    if (fresh) {
      order.push_back(it->first);
      it->second.n_rows = rows.size(r->first);
      it->second.n_cols = cols.size(c->first);
    }
    it->second.rows.push_back(r->second);
    it->second.cols.push_back(c->second);
    it->second.values.push_back(diag[i]);
  }
  std::vector<SubMatrixHandle> out;
  for (const auto& key : order) {
    Coo& coo = groups.at(key);
    const ZoneLayout& rz = rows.zones()[key.first];
    const ZoneLayout& cz = cols.zones()[key.second];
    // A square block whose entries all sit on its own diagonal is symmetric.
    const bool diagonal = rz.support.same(cz.support) && rz.vars.size() == cz.vars.size() &&
                          std::equal(coo.rows.begin(), coo.rows.end(), coo.cols.begin());
    // Collects the physics tags of source blocks on the same row support, each tag once and in
    // first-seen order. Column supports are not compared.
    std::vector<PhysicsCategory> tags;
    for (const auto& h : matrix.blocks()) {
      const auto b = h.read();
      if (!b->row_support().same(rz.support)) continue;
      for (const PhysicsCategory t : b->physics())
        if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
    }
    // The entries are moved away here, so the symmetry test above has to come first.
    SubMatrix block = SubMatrix::from_coo(rz.support, cz.support, rz.vars, cz.vars, DofOrdering::NodesThenVars,
                                          diagonal ? BlockSymmetry::full() : BlockSymmetry::none(), std::move(coo));
    block.set_physics(std::move(tags));
    out.push_back(SubMatrixHandle::make(std::move(block)));
  }
  return out;
}

}  // namespace

Matrix lump(const Matrix& matrix) {
  const MatrixCsr* csr = &assembled_state(matrix);
  const std::uint64_t n = csr->row_dofs->size();
  // Entry i joins row DOF i to column DOF i, so the counts must agree. The test compares sizes
  // alone; the two tables may name different DOFs.
  if (n != csr->col_dofs->size()) {
    fail("lump: matrix must be square, got " + std::to_string(n) + "\u00d7" + std::to_string(csr->col_dofs->size()));
  }
  MatrixCsr out;
  out.values = matrix_row_sums(matrix);
  // One entry per row on the diagonal: for n = 3 the offsets are 0, 1, 2, 3 and the columns 0, 1,
  // 2.
  std::vector<std::uint64_t> offsets(n + 1), cols(n);
  std::iota(offsets.begin(), offsets.end(), std::uint64_t{0});
  std::iota(cols.begin(), cols.end(), std::uint64_t{0});
  out.row_offsets = std::make_shared<const std::vector<std::uint64_t>>(std::move(offsets));
  out.col_indices = std::make_shared<const std::vector<std::uint64_t>>(std::move(cols));
  out.n_cols = n;
  // Names and DOF tables are shared with the source state, not copied, so a vector indexed for the
  // source fits the lumped matrix too.
  out.names = csr->names;
  out.row_dofs = csr->row_dofs;
  out.col_dofs = csr->col_dofs;
  Matrix lumped;
  // diagonal_blocks reads out.values through a span, so it must finish before `out` is moved into
  // the matrix.
  for (SubMatrixHandle& b : diagonal_blocks(matrix, *csr, out.values)) lumped.add_sub(std::move(b));
  // When neither matrix has blocks there is nothing to derive zone layouts from, so the source's
  // recorded layouts are passed on.
  if (lumped.blocks().empty() && matrix.blocks().empty()) out.layouts = csr->layouts;
  lumped.install(std::move(out));
  return lumped;
}

}  // namespace pym
