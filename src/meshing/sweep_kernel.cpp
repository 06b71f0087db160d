/*
 * Builds layered meshes by joining copies of a source mesh, with new nodes for the levels between
 * or beyond it. The sweeps pair two meshes and interpolate between them. Extrusion and revolution
 * take a snapshot of one mesh through layer_source, compute displaced or rotated positions, and
 * share build_layers for the cells. In each case arguments are checked and node counts bounded
 * first, positions are then computed in parallel, and only after that are nodes appended and
 * connectivity written. New nodes are numbered level by level, so a level and a rank within it are
 * enough to compute an id.
 */
#include "meshing/sweep_kernel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "atoms/element_kind/element_kind.hpp"
#include "base/error.hpp"
#include "base/format.hpp"
#include "base/parallel.hpp"
#include "containers/finite_element_space/geometry.hpp"
#include "meshing/new_nodes.hpp"
#include "meshing/transform.hpp"

namespace pym::mesh_ops {

namespace {

// Marks a node of mesh_a in sweep_solid that has not met its partner yet.
constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();

std::string kind_name(ElementType t) { return std::string(element_type_name(t)); }

// a·b, saturated: the node-count check refuses the saturated value like any too large one.
std::uint64_t saturated_product(std::uint64_t a, std::uint64_t b) {
  // Dividing the limit by a tests for overflow without causing it; the a != 0 guard keeps that
  // division defined, and a zero factor falls through to a product of 0.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// a·b·c entries of a buffer; past the address space it is a memory failure, not a wrap.
std::size_t buffer_size(std::uint64_t a, std::uint64_t b, std::uint64_t c = 1) {
  const std::uint64_t ab = saturated_product(a, b), abc = saturated_product(ab, c);
  // The saturated value is refused along with real sizes, and the division by 8 keeps the byte
  // size of a buffer of 8-byte doubles within size_t.
  if (abc == std::numeric_limits<std::uint64_t>::max() || abc > std::numeric_limits<std::size_t>::max() / 8) {
    throw std::length_error("structured mesh: too many entries");
  }
  return static_cast<std::size_t>(abc);
}

// rows[r·dim …] = place(r, out) for every new node r, on the pool.
template <class Place>
std::vector<double> new_positions(std::size_t count, std::size_t dim, Place&& place) {
  std::vector<double> out(buffer_size(count, dim));
  // Rows are filled concurrently, so place must write only its own dim values and must not depend
  // on the order of the rows.
  par::for_ranges(count, par::rows_per_task(dim), [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) place(r, out.data() + r * dim);
  });
  return out;
}

// conn[(l·cells + c)·width …] = write(l, c, out) for every layer and cell, on the pool.
template <class Write>
std::vector<std::uint32_t> layered_cells(std::uint64_t n_layers, std::size_t cells, std::size_t width, Write&& write) {
  if (cells == 0) return {};
  const std::size_t rows = buffer_size(n_layers, cells);
  std::vector<std::uint32_t> conn(buffer_size(rows, width));
  par::for_ranges(rows, par::rows_per_task(width), [&](std::size_t first, std::size_t last) {
    // The flat row number gives back layer and cell: with 3 cells per layer, row 7 is cell 1 of
    // layer 2. This is what lists the result layer by layer, and write may run concurrently for
    // different rows.
    for (std::size_t r = first; r < last; ++r) write(r / cells, r % cells, conn.data() + r * width);
  });
  return conn;
}

// The point at fraction t from a to b (a node of level l = t·n between the two ends).
void interpolate(const double* a, const double* b, std::size_t dim, double t, double* out) {
  // Rounding can make t = 1 miss b slightly. The sweeps call this for interior levels only and
  // take the end level from the second mesh's own nodes.
  for (std::size_t k = 0; k < dim; ++k) out[k] = a[k] + (b[k] - a[k]) * t;
}

// Both counts become doubles before dividing, since integer division would give 0 for every
// interior level; level 1 of 4 gives 0.25.
double level_fraction(std::uint64_t l, std::uint64_t n) { return static_cast<double>(l) / static_cast<double>(n); }

// The ranks of a connectivity's entries in a node index.
std::vector<std::uint32_t> ranks_of(const NodeIndex& index, std::span<const std::uint32_t> conn) {
  std::vector<std::uint32_t> out(conn.size());
  par::for_ranges(conn.size(), par::kTaskGrain, [&](std::size_t first, std::size_t last) {
    // The lookup result is dereferenced unchecked, so each entry of conn must be in the index;
    // callers pass connectivity the index was built from.
    for (std::size_t k = first; k < last; ++k) out[k] = *index.find(conn[k]);
  });
  return out;
}

struct SweptKind {
  ElementType source;
  ElementType result;
  // Compared with the dimension of the coordinates: QUA4 cells fit in 2-D or 3-D, while the solids
  // need 3-D.
  std::size_t result_dim;  // reference dimension of the result
};
// Each result has twice the nodes of its source, one set per level. build_layers relies on this
// when it writes 2·n ids per cell, and its fixed buffers hold at most the 8 nodes of HEX8.
constexpr std::array<SweptKind, 3> kSwept = {{{ElementType::SEG2, ElementType::QUA4, 2},
                                              {ElementType::TRI3, ElementType::PENTA6, 3},
                                              {ElementType::QUA4, ElementType::HEX8, 3}}};

// The result kind of every zone, or the refusal of the first kind that cannot be swept into D
// dimensions; made before any node is appended.
std::vector<ElementType> swept_kinds(std::string_view op, const LayerSource& src) {
  // Entry i belongs to zone i of the source, and build_layers indexes both lists with the same
  // number.
  std::vector<ElementType> out;
  for (const LayerSource::Zone& z : src.zones) {
    const auto it = std::find_if(kSwept.begin(), kSwept.end(), [&](const SweptKind& k) { return k.source == z.type; });
    if (it == kSwept.end()) {
      fail(std::string(op) + ": cannot sweep " + kind_name(z.type) + " elements (supported: SEG2, TRI3, QUA4)");
    }
    if (it->result_dim > src.dim) {
      fail(std::string(op) + ": sweeping " + kind_name(z.type) + " elements produces " + kind_name(it->result) +
           ", which needs 3-D coordinates (the mesh is " + std::to_string(src.dim) + "-D)");
    }
    out.push_back(it->result);
  }
  return out;
}

// The node of rank j (source id `id`) at level l.
std::uint32_t level_node(std::uint64_t l, bool closed, std::uint64_t n_layers, std::uint32_t first, std::uint64_t m,
                         std::uint32_t j, std::uint32_t id) {
  // End levels that coincide with existing nodes return the id itself. New levels start at l = 1,
  // hence l − 1 below: with first = 100 and m = 4, rank 3 at level 2 is 100 + 4 + 3 = 107.
  if (l == 0 || (closed && l == n_layers)) return id;
  return static_cast<std::uint32_t>(first + (l - 1) * m + j);
}

// The zones of two one-zone meshes on one Coords, read-locked together (once if they are one).
struct LockedPair {
  LockedPair(const SubMeshHandle& ha, const SubMeshHandle& hb, const char* other_coords)
      : coords(SubMesh::coords_of(ha)) {
    // Compared before either lock is taken, so a mismatch fails with nothing held.
    if (!coords.same(SubMesh::coords_of(hb))) fail(other_coords);
    locks.read(ha);
    locks.read(hb);
    // These pointers bypass the handles' own locking and may be used only while locks is alive, so
    // a caller must keep the pair for as long as it reads a or b.
    a = &ha.unlocked();
    b = &hb.unlocked();
  }
  // Declared before locks, so it is destroyed after them and the Coords handle outlives the read
  // locks.
  CoordsHandle coords;
  LockSet locks;
  const SubMesh* a = nullptr;
  const SubMesh* b = nullptr;
};

// Whether a cell of `kind` with `x` (dim values per node) has a negative Jacobian determinant at
// its reference centroid; false for a cell of lower dimension than the space.
bool left_handed(ElementType kind, const double* x, std::size_t dim) {
  const ElementKind& k = element_kind(kind);
  const std::size_t r = k.dimension(), n = k.node_count();
  // The Jacobian is square only when the cell has the dimension of the space; a QUA4 in 3-D has no
  // sign to test.
  if (r != dim) return false;
  // Room for 8 nodes with 3 derivatives each, the size a HEX8 needs.
  double dn[8 * 3];
  k.shape_derivatives_into(k.reference_centroid(), std::span<double>(dn, n * r));
  // Stored row by row: entry (a, t) sums coordinate a of each node times the derivative of its
  // shape function along reference direction t.
  double j[9] = {};
  for (std::size_t a = 0; a < dim; ++a)
    for (std::size_t t = 0; t < r; ++t)
      for (std::size_t p = 0; p < n; ++p) j[a * r + t] += x[p * dim + a] * dn[p * r + t];
  // The comparison is strict, so a cell with determinant exactly 0 keeps its order.
  return (r == 2 ? det_fixed<2>(j) : det_fixed<3>(j)) < 0.0;
}

// The layered submeshes of extrude and revolve over the new nodes at `positions` (levels in
// order, m nodes each). Every layer repeats the first one moved rigidly, so a source cell whose
// first swept cell is left-handed has all its cells written in the kind's reversed order.
Mesh build_layers(const LayerSource& src, std::span<const ElementType> kinds, std::span<const double> positions,
                  std::uint64_t n_layers, bool closed) {
  Mesh result;
  // Nodes are appended once for all zones. Ranks come from the index of the whole source, so zones
  // that share a source node also share its copies and stay connected.
  NewNodes nodes(src.coords, positions);
  const std::uint64_t m = src.size();
  const std::uint32_t first = nodes.first();
  for (std::size_t z = 0; z < src.zones.size(); ++z) {
    const LayerSource::Zone& zone = src.zones[z];
    const std::size_t n = nodes_per_cell(zone.type), cells = zone.connectivity.size() / n;
    const std::vector<std::uint32_t> ranks = ranks_of(*src.index, zone.connectivity);
    const auto node = [&](std::uint64_t l, std::size_t k) {
      return level_node(l, closed, n_layers, first, m, ranks[k], zone.connectivity[k]);
    };
    // The cell of source cell c in layer l, in the pattern's order.
    const auto pattern = [&](auto&& at, std::size_t c, std::uint64_t l, auto* out) {
      // The same pattern serves two purposes: with node it writes ids, with row it collects
      // position pointers for the orientation test, so the tested order is the written one.
      const std::size_t k = c * n;
      // A cell (5, 7) whose copies one level up are 15 and 17 becomes 5, 7, 17, 15. Listing the
      // top edge in source order would make the quadrilateral cross itself.
      if (n == 2) {  // SEG2 → QUA4 turns back along the top edge
        out[0] = at(l, k);
        out[1] = at(l, k + 1);
        out[2] = at(l + 1, k + 1);
        out[3] = at(l + 1, k);
        return;
      }
      // Faces keep their node order on both levels: a TRI3 fills slots 0–2 from the bottom and 3–5
      // from the top.
      for (std::size_t i = 0; i < n; ++i) {
        out[i] = at(l, k + i);
        out[n + i] = at(l + 1, k + i);
      }
    };
    // Rows of layer 0's node positions: the source's, then level 1's (the source again when one
    // layer closes the ring).
    const auto row = [&](std::uint64_t l, std::size_t k) -> const double* {
      const std::size_t j = ranks[k];
      // A closed ring of one layer has no new levels, so positions is empty and must not be read;
      // level 1 is then the source itself.
      if (l == 0 || (closed && n_layers == 1)) return src.positions.data() + j * src.dim;
      return positions.data() + j * src.dim;
    };
    // One byte per cell lets tasks write neighbouring flags concurrently; the packed bits of a
    // vector<bool> would share storage and race.
    std::vector<std::uint8_t> flip(cells, 0);
    par::for_ranges(cells, par::rows_per_task(2 * n), [&](std::size_t a, std::size_t e) {
      double x[8 * 3];
      const double* rows[8];
      for (std::size_t c = a; c < e; ++c) {
        pattern(row, c, 0, rows);
        // left_handed expects the nodes packed with dim values each, so the scattered rows are
        // first copied together.
        for (std::size_t i = 0; i < 2 * n; ++i) std::copy_n(rows[i], src.dim, x + i * src.dim);
        flip[c] = left_handed(kinds[z], x, src.dim);
      }
    });
    const auto reversed = element_kind(kinds[z]).reversed_order();
    std::vector<std::uint32_t> conn =
        layered_cells(n_layers, cells, 2 * n, [&](std::uint64_t l, std::size_t c, std::uint32_t* out) {
          pattern(node, c, l, out);
          if (!flip[c]) return;
          // The permutation reads from a copy, because writing in place would overwrite ids still
          // needed for later slots.
          std::uint32_t was[8];
          std::copy_n(out, 2 * n, was);
          for (std::size_t i = 0; i < 2 * n; ++i) out[i] = was[reversed[i]];
        });
    // A zone without cells still adds an empty submesh, which keeps result submeshes aligned with
    // the source's.
    result.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(src.coords, kinds[z], std::move(conn))));
  }
  // Reached only once every submesh is built; an exception before this point skips it and leaves
  // the new nodes to the destructor of nodes.
  nodes.release();
  return result;
}

}  // namespace

std::vector<std::uint32_t> seg2_chain(const SubMesh& sub) {
  const auto conn = sub.connectivity();
  // The first id is read from conn[0], so the submesh must have a cell; sweep returns early for
  // empty ones.
  PYM_ASSERT(sub.element_type() == ElementType::SEG2 && !conn.empty(), "seg2_chain: expects a SEG2 submesh with cells");
  const std::size_t cells = conn.size() / 2;
  std::vector<std::uint32_t> chain(cells + 1);
  chain[0] = conn[0];
  // Only second nodes are taken after the start, so cells (3, 4), (4, 9) give 3, 4, 9.
  for (std::size_t c = 0; c < cells; ++c) chain[c + 1] = conn[2 * c + 1];
  return chain;
}

std::vector<double> gather_positions(const CoordsHandle& coords, std::span<const std::uint32_t> ids) {
  const auto c = coords.read();
  std::vector<double> out(buffer_size(ids.size(), c->dim()));
  // The qualified name selects the function of namespace pym that works on locked Coords, not this
  // overload.
  pym::gather_positions(*c, ids, out);
  return out;
}

Mesh sweep(const Mesh& mesh_a, const Mesh& mesh_b, std::uint64_t n_layers) {
  if (n_layers == 0) fail("sweep: n_layers must be ≥ 1");
  if (mesh_a.size() != 1) fail("sweep: mesh_a must have exactly one submesh");
  if (mesh_b.size() != 1) fail("sweep: mesh_b must have exactly one submesh");
  // Holds both submeshes read-locked until the function returns, which keeps the references a and
  // b below valid.
  const LockedPair pair(mesh_a.sub(0), mesh_b.sub(0), "sweep: meshes are attached to different Coords");
  const CoordsHandle& coords = pair.coords;
  const SubMesh& a = *pair.a;
  const SubMesh& b = *pair.b;
  if (a.element_type() != ElementType::SEG2) fail("sweep: mesh_a must be a SEG2 mesh");
  if (b.element_type() != ElementType::SEG2) fail("sweep: mesh_b must be a SEG2 mesh");
  const std::size_t cells = a.cell_count();
  if (b.cell_count() != cells) {
    fail("sweep: mesh_a has " + std::to_string(cells) + " elements but mesh_b has " + std::to_string(b.cell_count()));
  }
  // The counts are equal here, so both meshes are empty; returning now also respects the
  // precondition of seg2_chain.
  if (cells == 0) return Mesh::from_sub(SubMesh::from_connectivity(coords, ElementType::QUA4, {}));
  const std::vector<std::uint32_t> chain_a = seg2_chain(a), chain_b = seg2_chain(b);
  const std::vector<double> pos_a = gather_positions(coords, chain_a), pos_b = gather_positions(coords, chain_b);
  const std::size_t dim = pos_a.size() / chain_a.size(), row = cells + 1;
  // Only the n_layers − 1 interior levels need new nodes; a single layer needs none and joins the
  // two chains directly.
  const std::size_t count = checked_node_count("sweep", coords, saturated_product(n_layers - 1, row));
  const std::vector<double> positions = new_positions(count, dim, [&](std::size_t r, double* out) {
    // With 2 cells a level has 3 nodes, so for 4 layers r = 4 is node 1 of level 2, at fraction
    // 0.5. The + 1 skips level 0, which is chain_a.
    const std::size_t i = r % row;
    interpolate(&pos_a[i * dim], &pos_b[i * dim], dim, level_fraction(r / row + 1, n_layers), out);
  });
  // The callback receives the id of the first appended node, and the numbering in node must match
  // the row order of positions.
  return Mesh::from_sub(commit_cells(coords, positions, ElementType::QUA4, [&](std::uint32_t first) {
    const auto node = [&](std::uint64_t l, std::size_t i) -> std::uint32_t {
      if (l == 0) return chain_a[i];
      if (l == n_layers) return chain_b[i];
      return static_cast<std::uint32_t>(first + (l - 1) * row + i);
    };
    return layered_cells(n_layers, cells, 4, [&](std::uint64_t l, std::size_t i, std::uint32_t* out) {
      out[0] = node(l, i);
      out[1] = node(l, i + 1);
      out[2] = node(l + 1, i + 1);
      out[3] = node(l + 1, i);
    });
  }));
}

Mesh sweep_solid(const Mesh& mesh_a, const Mesh& mesh_b, std::uint64_t n_layers) {
  if (n_layers == 0) fail("sweep_solid: n_layers must be ≥ 1");
  if (mesh_a.size() != 1 || mesh_b.size() != 1) fail("sweep_solid: both meshes must have exactly one submesh");
  const LockedPair pair(mesh_a.sub(0), mesh_b.sub(0), "sweep_solid: meshes are attached to different Coords");
  const CoordsHandle& coords = pair.coords;
  const SubMesh& a = *pair.a;
  const SubMesh& b = *pair.b;
  const ElementType type = a.element_type();
  if (b.element_type() != type) {
    fail("sweep_solid: element types differ (" + kind_name(type) + " vs " + kind_name(b.element_type()) + ")");
  }
  if (type != ElementType::TRI3 && type != ElementType::QUA4) {
    fail("sweep_solid: unsupported surface type " + kind_name(type) + " (supported: TRI3, QUA4)");
  }
  const ElementType solid = type == ElementType::TRI3 ? ElementType::PENTA6 : ElementType::HEX8;
  const std::size_t n = a.nodes_per_cell(), cells = a.cell_count();
  if (b.cell_count() != cells) {
    fail("sweep_solid: mesh_a has " + std::to_string(cells) + " cells but mesh_b has " + std::to_string(b.cell_count()));
  }
  // Returning here also avoids dividing by m = 0 when dim is derived below.
  if (cells == 0) return Mesh::from_sub(SubMesh::from_connectivity(coords, solid, {}));
  // nodes_a in order of first appearance (the submesh's node index), each with its partner.
  const auto conn_a = a.connectivity(), conn_b = b.connectivity();
  const std::shared_ptr<const NodeIndex> index = a.node_index();
  const std::vector<std::uint32_t> ranks = ranks_of(*index, conn_a);
  const std::size_t m = index->size();
  std::vector<std::uint32_t> nodes_b(m, kUnset);
  // With a = (1, 2, 3), (2, 4, 3) and b = (11, 12, 13), (12, 14, 13) the partners of 1, 2, 3, 4
  // are 11, 12, 13, 14. Had the second b cell started with 15, node 2 would have two partners, 12
  // and 15, and the sweep fails. Two nodes of mesh_a may share one partner.
  for (std::size_t k = 0; k < conn_a.size(); ++k) {
    std::uint32_t& partner = nodes_b[ranks[k]];
    if (partner == kUnset) {
      partner = conn_b[k];
    } else if (partner != conn_b[k]) {
      fail("sweep_solid: inconsistent node correspondence between the two meshes");
    }
  }
  // Both arrays are in rank order, so row j of pos_a and row j of pos_b are the two ends of one
  // line of nodes.
  const std::vector<double> pos_a = gather_positions(coords, index->distinct()), pos_b = gather_positions(coords, nodes_b);
  const std::size_t dim = pos_a.size() / m;
  const std::size_t count = checked_node_count("sweep_solid", coords, saturated_product(n_layers - 1, m));
  const std::vector<double> positions = new_positions(count, dim, [&](std::size_t r, double* out) {
    const std::size_t j = r % m;
    interpolate(&pos_a[j * dim], &pos_b[j * dim], dim, level_fraction(r / m + 1, n_layers), out);
  });
  return Mesh::from_sub(commit_cells(coords, positions, solid, [&](std::uint32_t first) {
    const auto node = [&](std::uint64_t l, std::size_t k) -> std::uint32_t {
      // End levels use the ids of the two meshes; the levels between are addressed by rank, so
      // cells sharing a source node share its copies too.
      if (l == 0) return conn_a[k];
      if (l == n_layers) return nodes_b[ranks[k]];
      return static_cast<std::uint32_t>(first + (l - 1) * m + ranks[k]);
    };
    return layered_cells(n_layers, cells, 2 * n, [&](std::uint64_t l, std::size_t c, std::uint32_t* out) {
      for (std::size_t i = 0; i < n; ++i) {
        out[i] = node(l, c * n + i);
        out[n + i] = node(l + 1, c * n + i);
      }
    });
  }));
}

LayerSource layer_source(const Mesh& mesh, std::string_view op) {
  LayerSource src;
  src.coords = mesh.coords();
  for (const SubMeshHandle& h : mesh.subs()) {
    const auto s = h.read();
    const auto conn = s->connectivity();
    // The connectivity is copied because the read lock ends with this iteration, while the
    // snapshot is used long after.
    src.zones.push_back({s->element_type(), std::vector<std::uint32_t>(conn.begin(), conn.end())});
    // A single submesh already has an index over exactly these nodes; several need a common one,
    // built below from their concatenated cells.
    if (mesh.size() == 1) src.index = s->node_index();
  }
  if (!src.index) {
    std::vector<std::uint32_t> all;
    for (const LayerSource::Zone& z : src.zones) all.insert(all.end(), z.connectivity.begin(), z.connectivity.end());
    src.index = std::make_shared<const NodeIndex>(all);
  }
  // Rank j in the index, entry j here and row j of positions all mean the same node, and later
  // code relies on that.
  src.nodes = src.index->distinct();
  // Must precede the division by the node count below.
  if (src.nodes.empty()) fail(std::string(op) + ": mesh has no cells");
  src.positions = gather_positions(src.coords, src.nodes);
  src.dim = src.positions.size() / src.nodes.size();
  return src;
}

std::uint32_t layer_node(const LayerSource& source, std::uint64_t level, bool closed, std::uint64_t n_layers,
                         std::uint32_t first, std::uint32_t id) {
  // Returns before any lookup, so at these levels an id that is not in the source is passed back
  // unchanged.
  if (level == 0 || (closed && level == n_layers)) return id;
  const std::optional<std::uint32_t> j = source.index->find(id);
  PYM_ASSERT(j.has_value(), "layer_node: the node is not in the source");
  return level_node(level, closed, n_layers, first, source.size(), *j, id);
}

std::string direction_size_message(std::size_t length, std::size_t dim) {
  return "extrude: direction has " + std::to_string(length) + " components but node dimension is " +
         std::to_string(dim);
}

Mesh extrude(const Mesh& mesh, std::span<const double> direction, std::uint64_t n_layers) {
  if (n_layers == 0) fail("extrude: n_layers must be ≥ 1");
  const CoordsHandle coords = mesh.coords();
  // The read lock lives only for this statement; layer_source takes its own locks later.
  const std::size_t dim = coords.read()->dim();
  if (direction.size() != dim) fail(direction_size_message(direction.size(), dim));
  check_finite("extrude", "direction", direction);
  const LayerSource src = layer_source(mesh, "extrude");
  const std::vector<ElementType> kinds = swept_kinds("extrude", src);
  const std::size_t m = src.size();
  // No end level exists beforehand, so all n_layers levels above the source are new, unlike in the
  // two-mesh sweeps.
  const std::size_t count = checked_node_count("extrude", coords, saturated_product(n_layers, m));
  std::vector<double> step(dim);
  for (std::size_t k = 0; k < dim; ++k) step[k] = direction[k] / static_cast<double>(n_layers);
  const std::vector<double> positions = new_positions(count, dim, [&](std::size_t r, double* out) {
    const std::size_t j = r % m;
    const auto l = static_cast<double>(r / m + 1);
    // Each level is computed from the source as step times l rather than from the level below, so
    // rounding does not build up from layer to layer.
    for (std::size_t k = 0; k < dim; ++k) out[k] = src.positions[j * dim + k] + step[k] * l;
  });
  return build_layers(src, kinds, positions, n_layers, false);
}

Mesh revolve(const Mesh& mesh, double angle, std::uint64_t n_layers, std::span<const double> center,
             std::optional<std::span<const double>> axis) {
  constexpr double kTwoPi = 6.283185307179586;
  if (n_layers == 0) fail("revolve: n_layers must be ≥ 1");
  if (angle == 0.0 || !std::isfinite(angle)) fail("revolve: angle must be a non-zero, finite number of radians");
  // The bound is 2π·(1 + 1e-9), the same tolerance that closes the ring below, so an angle that
  // overshoots a full turn by rounding is still accepted.
  if (std::fabs(angle) > 6.283185313462772) {
    fail("revolve: angle " + format_number(angle) +
         " rad exceeds a full turn (|angle| ≤ 2π); revolve by 2π to close the ring");
  }
  const CoordsHandle coords = mesh.coords();
  const std::size_t dim = check_point_dim(mesh, center.size(), "center", "revolve");
  check_finite("revolve", "center", center);
  // Stays zero in 2-D, where neither the distance nor the rotation reads it.
  std::array<double, 3> a = {0.0, 0.0, 0.0};
  if (dim == 3) {
    if (!axis) fail("revolve: a 3-D mesh needs a rotation axis");
    if (axis->size() != 3) fail(axis_size_message("revolve", axis->size()));
    check_finite("revolve", "axis", *axis);
    const std::span<const double> ax = *axis;
    const double sq = (ax[0] * ax[0] + ax[1] * ax[1]) + ax[2] * ax[2];
    if (sq == 0.0) fail("revolve: axis must be non-zero");
    const double len = std::sqrt(sq);
    // Unit length is required by both the projection in the distance test and the rotation
    // formula.
    a = {ax[0] / len, ax[1] / len, ax[2] / len};
  } else if (dim != 2) {
    fail("revolve: only 2-D and 3-D meshes are supported (got " + std::to_string(dim) + "-D)");
  }
  const LayerSource src = layer_source(mesh, "revolve");
  const std::size_t m = src.size();
  // Distances to the axis: every node must stand clear of it.
  const auto offset = [&](std::size_t j, std::size_t k) { return src.positions[j * dim + k] - center[k]; };
  std::vector<double> dist(m);
  double d_max = 0.0;
  for (std::size_t j = 0; j < m; ++j) {
    double d;
    if (dim == 2) {
      const double vx = offset(j, 0), vy = offset(j, 1);
      d = std::sqrt(vy * vy + vx * vx);
    } else {
      const double vx = offset(j, 0), vy = offset(j, 1), vz = offset(j, 2);
      const double along = a[2] * vz + (a[1] * vy + a[0] * vx);
      // Pythagoras: squared length minus squared projection on the axis. For offset (3, 4, 5) and
      // axis z this is √(50 − 25) = 5. Rounding can push the difference just below 0 near the
      // axis, and the max keeps the root from becoming NaN.
      d = std::sqrt(std::max(vx * vx + vy * vy + vz * vz - along * along, 0.0));
    }
    dist[j] = d;
    if (d > d_max) d_max = d;
  }
  // The threshold is relative to the farthest node, so it works at any model scale. Writing !(d >
  // …) also refuses a NaN distance, which d <= … would let through.
  const bool on_axis =
      d_max == 0.0 || std::any_of(dist.begin(), dist.end(), [&](double d) { return !(d > 1e-10 * d_max); });
  if (on_axis) {
    fail("revolve: some node lies on the rotation axis, which would collapse the cells touching it (move the "
         "source off the axis)");
  }
  const std::vector<ElementType> kinds = swept_kinds("revolve", src);
  const double d_theta = angle / static_cast<double>(n_layers);
  const bool closed = std::fabs(std::fabs(angle) - kTwoPi) <= 6.283185307179586e-09;
  // In a closed ring the last level is the source: 4 layers over a full turn need 3 new levels,
  // and the last layer joins level 3 back to level 0.
  const std::uint64_t levels = closed ? n_layers - 1 : n_layers;
  const std::size_t count = checked_node_count("revolve", coords, saturated_product(levels, m));
  const std::vector<double> positions = new_positions(count, dim, [&](std::size_t r, double* out) {
    const std::size_t j = r % m;
    const double theta = d_theta * static_cast<double>(r / m + 1);
    const double c = std::cos(theta), s = std::sin(theta);
    if (dim == 2) {
      const double vx = offset(j, 0), vy = offset(j, 1);
      // Plane rotation about center, counter-clockwise for a positive angle: offset (1, 0) turned
      // by π/2 becomes (0, 1).
      out[0] = (center[0] + c * vx) - s * vy;
      out[1] = (center[1] + s * vx) + c * vy;
      return;
    }
    const double v[3] = {offset(j, 0), offset(j, 1), offset(j, 2)};
    // Rodrigues' formula: v·cos θ + (a × v)·sin θ + a·(a·v)(1 − cos θ). With axis z, offset (1, 0,
    // 5) and θ = π/2, k is 5 and w is (0, 1, 0), giving (0, 1, 5): the height along the axis is
    // kept.
    const double k = (1.0 - c) * (a[2] * v[2] + (a[1] * v[1] + a[0] * v[0]));
    const double w[3] = {a[1] * v[2] - a[2] * v[1], a[2] * v[0] - a[0] * v[2], a[0] * v[1] - a[1] * v[0]};
    for (std::size_t i = 0; i < 3; ++i) out[i] = k * a[i] + (s * w[i] + (center[i] + c * v[i]));
  });
  // closed must agree with the level count used for positions, since it tells build_layers to map
  // level n_layers onto the source instead of past the last new node.
  return build_layers(src, kinds, positions, n_layers, closed);
}

}  // namespace pym::mesh_ops
