#include "meshing/merge_nodes.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/parallel.hpp"
#include "base/saturate.hpp"

namespace pym::mesh_ops {

namespace {

// Union-find over node ids whose links always point to a smaller id, so the root of a
// cluster is its smallest id whatever the order of the unions. Safe to run from several
// threads at once: a link is set by compare-and-swap on a root only, and path halving only
// moves an entry to another ancestor.
class MinForest {
 public:
  explicit MinForest(std::size_t n) : parent_(n) {
    par::for_ranges(n, par::kTaskGrain, [&](std::size_t a, std::size_t e) {
      for (std::size_t i = a; i < e; ++i) parent_[i].store(static_cast<std::uint32_t>(i), std::memory_order_relaxed);
    });
  }
  std::uint32_t find(std::uint32_t x) {
    for (;;) {
      std::uint32_t p = parent_[x].load(std::memory_order_relaxed);
      if (p == x) return x;
      const std::uint32_t gp = parent_[p].load(std::memory_order_relaxed);
      if (gp != p) parent_[x].compare_exchange_weak(p, gp, std::memory_order_relaxed);
      x = gp;
    }
  }
  void unite(std::uint32_t a, std::uint32_t b) {
    for (;;) {
      a = find(a);
      b = find(b);
      if (a == b) return;
      if (a < b) std::swap(a, b);  // a is the larger root: it goes under b
      std::uint32_t expected = a;
      if (parent_[a].compare_exchange_strong(expected, b, std::memory_order_relaxed)) return;
    }
  }
  // Every entry to its root; entries of lower ids are final before higher ones are read.
  std::vector<std::uint32_t> flatten() {
    std::vector<std::uint32_t> out(parent_.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::uint32_t p = parent_[i].load(std::memory_order_relaxed);
      out[i] = p == i ? p : out[p];
    }
    return out;
  }

 private:
  std::vector<std::atomic<std::uint32_t>> parent_;
};

// Two equal entries among the cell's nodes.
bool collapses(const std::uint32_t* cell, std::size_t n, const std::vector<std::uint32_t>& rep) {
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint32_t a = rep[cell[i]];
    for (std::size_t j = 0; j < i; ++j)
      if (rep[cell[j]] == a) return true;
  }
  return false;
}

void print_tally(bool in_place, std::size_t welded, std::size_t dropped, double tol) {
  std::string line = "merge_nodes";
  if (in_place) line += " (in place)";
  line += ": " + std::to_string(welded) + " node(s) welded, ";
  line += in_place ? std::string("cells untouched") : std::to_string(dropped) + " cell(s) dropped";
  line += ", tol = " + format_number(tol) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The nodes the cells use, ascending; fails on an id beyond the Coords' `slots`.
std::vector<std::uint32_t> used_nodes(const Mesh& mesh, std::size_t slots) {
  std::vector<std::uint8_t> used_flag(slots, 0);
  for (const SubMeshHandle& h : mesh.subs()) {
    const auto s = h.read();
    for (std::uint32_t n : s->connectivity()) {
      if (n >= slots) fail("merge_nodes: node " + std::to_string(n) + " does not belong to this Coords");
      used_flag[n] = 1;
    }
  }
  std::vector<std::uint32_t> used;
  for (std::size_t i = 0; i < slots; ++i)
    if (used_flag[i]) used.push_back(static_cast<std::uint32_t>(i));
  return used;
}

// Each of the `slots` ids to the smallest id of its cluster: the `used` nodes (alive, else a
// failure) within `tol` of each other, transitively; any other id to itself.
std::vector<std::uint32_t> weld(const CoordsHandle& coords, std::span<const std::uint32_t> used, std::size_t slots,
                                double tol) {
  MinForest forest(slots);
  if (!used.empty()) {
    const auto c = coords.read();
    c->check_alive(used);
    const BucketGrid<> grid = internal::weld_grid(used, *c, tol);
    const std::size_t dim = c->dim();
    const double* pos = c->active_positions().data();
    const double tol2 = tol * tol;
    par::for_ranges(used.size(), par::kTaskGrain, [&](std::size_t a, std::size_t e) {
      for (std::size_t k = a; k < e; ++k) {
        const std::uint32_t i = used[k];
        const double* xi = pos + std::size_t{i} * dim;
        grid.visit_near(xi, tol, [&](std::uint64_t cell) {
          for (std::uint32_t j : grid.bucket(cell)) {
            if (j >= i) break;  // ascending inside a cell
            const double* xj = pos + std::size_t{j} * dim;
            double d2 = 0.0;
            for (std::size_t q = 0; q < dim; ++q) d2 += (xi[q] - xj[q]) * (xi[q] - xj[q]);
            if (d2 <= tol2) forest.unite(i, j);
          }
          return false;
        });
      }
    });
  }
  return forest.flatten();
}

// Fails when submesh `z` is sealed or a cell of it would collapse, naming the lowest such cell.
void check_in_place(const SubMesh& s, std::size_t z, const std::vector<std::uint32_t>& rep) {
  if (s.sealed()) {
    fail("merge_nodes(in_place): submesh " + std::to_string(z) +
         " is sealed — a finite-element space, a matrix, or a node field supported on this POI1 cloud already "
         "reads its nodes; weld before building them, or weld by copy (in_place = false)");
  }
  const std::size_t npc = s.nodes_per_cell();
  const std::uint32_t* conn = s.connectivity().data();
  // The lowest collapsing cell: each run keeps its first, the runs are joined by minimum.
  std::atomic<std::size_t> lowest{static_cast<std::size_t>(-1)};
  par::for_ranges(s.cell_count(), par::rows_per_task(npc), [&](std::size_t a, std::size_t e) {
    for (std::size_t cell = a; cell < e; ++cell) {
      if (collapses(conn + cell * npc, npc, rep)) {
        std::size_t cur = lowest.load(std::memory_order_relaxed);
        while (cell < cur && !lowest.compare_exchange_weak(cur, cell, std::memory_order_relaxed)) {
        }
        return;
      }
    }
  });
  const std::size_t bad = lowest.load();
  if (bad != static_cast<std::size_t>(-1)) {
    fail("merge_nodes(in_place): cell " + std::to_string(bad) + " of submesh " + std::to_string(z) + " (" +
         std::string(element_type_name(s.element_type())) +
         ") would collapse — welding it away would change the cell count, which an in-place weld preserves; "
         "lower tol, or weld by copy (in_place = false), which drops degenerate cells");
  }
}

// Every submesh checked, then every connectivity rewritten; the same handles.
Mesh weld_in_place(const Mesh& mesh, const std::vector<std::uint32_t>& rep, std::size_t welded, double tol) {
  for (std::size_t z = 0; z < mesh.size(); ++z) check_in_place(*mesh.subs()[z].read(), z, rep);
  for (const SubMeshHandle& h : mesh.subs()) h.write()->remap_nodes(rep);
  print_tally(true, welded, 0, tol);
  return mesh.sub_range(0, mesh.size());
}

// The submesh's cells redirected to the representatives, those that collapse dropped (counted in
// `dropped`), as a new submesh of the same kind and face colour.
SubMeshHandle welded_copy(const SubMeshHandle& h, const CoordsHandle& coords, const std::vector<std::uint32_t>& rep,
                          std::size_t& dropped) {
  ElementType type;
  Rgb color;
  std::vector<std::uint32_t> conn;
  std::vector<std::uint8_t> collapsed;
  std::size_t npc;
  {
    const auto s = h.read();
    type = s->element_type();
    color = s->face_color();
    npc = s->nodes_per_cell();
    const auto src = s->connectivity();
    conn.resize(src.size());
    par::for_ranges(src.size(), par::kTaskGrain, [&](std::size_t a, std::size_t e) {
      for (std::size_t i = a; i < e; ++i) conn[i] = rep[src[i]];
    });
    collapsed.resize(s->cell_count());
    par::for_ranges(collapsed.size(), par::rows_per_task(npc), [&](std::size_t a, std::size_t e) {
      for (std::size_t cell = a; cell < e; ++cell)
        collapsed[cell] = collapses(src.data() + cell * npc, npc, rep) ? 1 : 0;
    });
  }
  std::size_t kept = 0;
  for (std::size_t cell = 0; cell < collapsed.size(); ++cell) {
    if (collapsed[cell]) continue;
    if (kept != cell) std::copy_n(conn.begin() + cell * npc, npc, conn.begin() + kept * npc);
    ++kept;
  }
  dropped += collapsed.size() - kept;
  conn.resize(kept * npc);
  SubMesh sub = SubMesh::from_connectivity(coords, type, std::move(conn));
  sub.set_face_color(color);
  return SubMeshHandle::make(std::move(sub));
}

// A new mesh of the welded copies of the submeshes.
Mesh weld_by_copy(const Mesh& mesh, const CoordsHandle& coords, const std::vector<std::uint32_t>& rep,
                  std::size_t welded, double tol) {
  Mesh out;
  std::size_t dropped = 0;
  for (const SubMeshHandle& h : mesh.subs()) out.add_sub(welded_copy(h, coords, rep, dropped));
  print_tally(false, welded, dropped, tol);
  return out;
}

}  // namespace

BucketGrid<> internal::weld_grid(std::span<const std::uint32_t> ids, const Coords& coords, double tol) {
  const std::size_t dim = coords.dim();
  const auto pos = coords.active_positions();
  std::vector<double> lo(dim, std::numeric_limits<double>::infinity());
  std::vector<double> hi(dim, -std::numeric_limits<double>::infinity());
  for (std::uint32_t id : ids) {
    const double* x = pos.data() + std::size_t{id} * dim;
    for (std::size_t a = 0; a < dim; ++a) {
      if (x[a] < lo[a]) lo[a] = x[a];
      if (x[a] > hi[a]) hi[a] = x[a];
    }
  }
  std::size_t k = 0;
  for (std::size_t a = 0; a < dim; ++a)
    if (hi[a] > lo[a]) ++k;
  if (k == 0) k = 1;
  double z = std::round(std::pow(static_cast<double>(ids.size()), 1.0 / static_cast<double>(k)));
  z = std::max(z, 1.0);
  // Axes sized in cells per length; a flat one is a single cell.
  std::vector<GridAxis> axes(dim, GridAxis{0.0, 0.0, 1, true});
  for (std::size_t a = 0; a < dim; ++a) {
    axes[a].origin = lo[a];
    const double e = hi[a] - lo[a];
    if (!(e > 0)) continue;
    double n = z;
    if (tol > 0) n = std::min(z, std::max(std::floor(e / tol), 1.0));
    axes[a].count = std::max<std::uint64_t>(saturating_cast<std::uint64_t>(n), 1);
    axes[a].scale = static_cast<double>(axes[a].count) / e;
  }
  BucketGrid<> grid(std::move(axes));
  grid.fill_points(
      ids.size(), [&](std::size_t i) { return grid.key_of(pos.data() + std::size_t{ids[i]} * dim); },
      [&](std::size_t i) { return ids[i]; });
  return grid;
}

Mesh merge_nodes(const Mesh& mesh, double tol, bool in_place) {
  if (!(tol >= 0)) fail("merge_nodes: tol must be ≥ 0, got " + format_number(tol));
  const CoordsHandle coords = mesh.coords();
  const std::size_t slots = coords.read()->capacity();
  const std::vector<std::uint32_t> used = used_nodes(mesh, slots);
  const std::vector<std::uint32_t> rep = weld(coords, used, slots, tol);
  std::size_t welded = 0;
  for (std::uint32_t u : used)
    if (rep[u] != u) ++welded;
  return in_place ? weld_in_place(mesh, rep, welded, tol) : weld_by_copy(mesh, coords, rep, welded, tol);
}

}  // namespace pym::mesh_ops
