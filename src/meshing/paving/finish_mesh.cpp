/*
 * Turns a paved working mesh into final node and cell lists, and fails when the result is invalid
 * or does not match the contour. finish_mesh drives it: triangles are thinned while the mesh can
 * still merge nodes, then points, movability flags and cells move into plain vectors that the
 * later passes change in place. These share one numbering with the contour nodes first, so
 * renumbering must rewrite them together. The checks come last, on the arrays that are returned.
 */
#include "meshing/paving/finish_mesh.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <unordered_map>

#include "base/error.hpp"
#include "meshing/paving/finish_loop.hpp"
#include "meshing/paving/mend.hpp"
#include "meshing/paving/repair.hpp"
#include "meshing/planar.hpp"
#include "meshing/quad_mesh/cleanup.hpp"
#include "meshing/quad_mesh/smooth.hpp"
#include "meshing/triangulation.hpp"
#include "meshing/validity.hpp"

namespace pym::paving::internal {

namespace {

// Packs two node ids into one map key, u in the high half. With the smaller id passed first, both
// directions of an edge share a key: 7→3 and 3→7 give (3 << 32) | 7.
std::uint64_t key(std::uint32_t u, std::uint32_t v) { return (std::uint64_t{u} << 32) | v; }


double length(const Point2& a, const Point2& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

// Merges away the shared longest edge of pairs of triangles, shortest first, up to four passes.
void merge_triangle_pairs(PavingMesh& mesh, const CancelCheck& check) {
  for (int pass = 0; pass < 4; ++pass) {
    check();
    const std::vector<Tri>& tris = mesh.triangles();
    if (tris.empty()) return;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> edges;
    for (std::uint32_t t = 0; t < tris.size(); ++t)
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t u = tris[t][c], v = tris[t][(c + 1) % 3];
        edges[key(std::min(u, v), std::max(u, v))].push_back(t);
      }
    // True when no edge of triangle t is shorter than l: with sides 1, 2, 2 a length of 1 passes
    // and 2 fails. A NaN fails too, as the comparison is negated.
    const auto longest_of = [&](std::uint32_t t, double l) {
      for (int c = 0; c < 3; ++c)
        if (!(l <= length(mesh.points[tris[t][c]], mesh.points[tris[t][(c + 1) % 3]]))) return false;
      return true;
    };
    std::vector<std::tuple<double, std::uint32_t, std::uint32_t>> cands;
    for (const auto& [k, ts] : edges) {
      if (ts.size() != 2) continue;
      const auto a = static_cast<std::uint32_t>(k >> 32), b = static_cast<std::uint32_t>(k);
      const double l = length(mesh.points[a], mesh.points[b]);
      if (longest_of(ts[0], l) && longest_of(ts[1], l)) cands.emplace_back(l, a, b);
    }
    for (const auto& c : cands) PYM_ASSERT(!std::isnan(std::get<0>(c)), "finish_mesh: NaN edge length");
    // The map yields edges in no fixed order; sorting by length, then node ids, makes the merges
    // repeatable.
    std::stable_sort(cands.begin(), cands.end());
    std::vector<std::uint8_t> used(mesh.node_count(), 0);
    std::size_t merged = 0;
    for (const auto& [l, a, b] : cands) {
      // A merge can change the edges at both nodes and make their listed lengths stale, so a node
      // joins at most one merge per pass; the next pass measures again.
      if (used[a] || used[b]) continue;
      if (mesh.merge_nodes(a, b, true) || mesh.merge_nodes(b, a, true)) {
        used[a] = used[b] = 1;
        ++merged;
      }
    }
    if (merged == 0) return;
  }
}

[[noreturn]] void not_covered(std::string_view name, const Point2& at) {
  fail(std::string(name) + ": the paved mesh does not cover the domain near " + format_place(at));
}

// The inverted-cell check in the input's units, then the validity rule for what it lets through
// (a corner at about 180°), naming contour nodes by their ids.
void check_cells(const PavedMesh& m, const PlaceFrame& place, std::string_view name) {
  std::vector<std::uint32_t> flat_q, flat_t;
  for (const Quad& q : m.quads) flat_q.insert(flat_q.end(), q.begin(), q.end());
  for (const Tri& t : m.triangles) flat_t.insert(flat_t.end(), t.begin(), t.end());
  const CellList lists[] = {{flat_q, 4}, {flat_t, 3}};
  if (!first_invalid_cell(m.points, lists)) return;
  std::vector<Point2> shown;
  shown.reserve(m.points.size());
  for (const Point2& p : m.points) shown.push_back(place(p));
  check_cells_not_inverted(shown, flat_q, flat_t, name);
  // Rounding in place() can hide an inversion, so the working coordinates are tested as well.
  check_cells_not_inverted(m.points, flat_q, flat_t, name);
  PlaceNames names;
  names.node = [&](std::uint32_t v) {
    return v < m.contour_ids.size() ? "node " + std::to_string(m.contour_ids[v]) : std::string("a new node");
  };
  names.at = [&](const Point2& p) {
    const Point2 q = place(p);
    return std::vector<double>{q[0], q[1]};
  };
  check_cells_valid(m.points, lists, std::string(name), names);
}

// Each contour edge in one cell in its direction, every other edge in one cell each way, and the
// cell areas adding up to the domain's. Edges are listed per start node, so a fault is named at the
// same place whatever the cell order.
void check_cover(const PavedMesh& m, std::span<const std::size_t> loop_sizes, double contour_area,
                 const PlaceFrame& place, std::string_view name, const CancelCheck& check) {
  // Groups the directed cell edges by start node in one array. Each corner starts one edge, so
  // corner counts summed up give node v the range offset[v] to offset[v + 1]: a lone triangle 0,
  // 1, 2 turns counts 0, 1, 1, 1 into offsets 0, 1, 2, 3.
  const std::size_t n = m.points.size();
  std::vector<std::uint32_t> offset(n + 1, 0);
  for (const Quad& q : m.quads)
    for (const std::uint32_t v : q) ++offset[v + 1];
  for (const Tri& t : m.triangles)
    for (const std::uint32_t v : t) ++offset[v + 1];
  for (std::size_t v = 0; v < n; ++v) offset[v + 1] += offset[v];
  std::vector<std::uint32_t> to(offset[n]);
  // Separate write cursors, so that offset still marks the range starts after filling.
  std::vector<std::uint32_t> fill(offset.begin(), offset.end() - 1);
  double area = 0;
  for (const Quad& q : m.quads) {
    for (int c = 0; c < 4; ++c) to[fill[q[c]]++] = q[(c + 1) % 4];
    const std::array<Point2, 4> p{m.points[q[0]], m.points[q[1]], m.points[q[2]], m.points[q[3]]};
    area += polygon_signed_area(p);
  }
  for (const Tri& t : m.triangles) {
    for (int c = 0; c < 3; ++c) to[fill[t[c]]++] = t[(c + 1) % 3];
    const std::array<Point2, 3> p{m.points[t[0]], m.points[t[1]], m.points[t[2]]};
    area += polygon_signed_area(p);
  }
  check();
  // Sorting is what has() needs for its binary search, and it puts repeated edges side by side.
  for (std::size_t v = 0; v < n; ++v) std::sort(to.begin() + offset[v], to.begin() + offset[v + 1]);
  check();
  const auto has = [&](std::uint32_t u, std::uint32_t v) {
    return std::binary_search(to.begin() + offset[u], to.begin() + offset[u + 1], v);
  };
  // The contour successor of each contour node (a loop passes a node once).
  constexpr std::uint32_t kNone = 0xffffffffu;
  std::vector<std::uint32_t> next_on_contour(m.contour_ids.size(), kNone);
  std::uint32_t first = 0;
  for (const std::size_t k : loop_sizes) {
    for (std::uint32_t i = 0; i < k; ++i) {
      // The remainder closes the loop: with first = 10 and k = 4, node 13 is followed by 10.
      const std::uint32_t u = first + i, v = first + (i + 1) % static_cast<std::uint32_t>(k);
      if (u < next_on_contour.size()) next_on_contour[u] = v;
      if (!has(u, v)) not_covered(name, place(m.points[u]));
    }
    first += static_cast<std::uint32_t>(k);
  }
  for (std::uint32_t u = 0; u < n; ++u) {
    if (u % 4096 == 0) check();
    for (std::uint32_t i = offset[u]; i < offset[u + 1]; ++i) {
      const std::uint32_t v = to[i];
      const bool repeated = (i > offset[u] && to[i - 1] == v) || (i + 1 < offset[u + 1] && to[i + 1] == v);
      const bool on_contour = u < next_on_contour.size() && next_on_contour[u] == v;
      // A contour edge must lack its reverse and any other edge must have one, so equality is the
      // fault in both cases: true and true means a cell beyond the contour, false and false a gap.
      if (repeated || has(v, u) == on_contour) {
        const Point2& a = m.points[u];
        const Point2& b = m.points[v];
        not_covered(name, place({(a[0] + b[0]) / 2, (a[1] + b[1]) / 2}));
      }
    }
  }
  // Negated so that a NaN area fails. The tolerance is relative: an area of 100 allows a
  // difference of 1e-7. A wrong total has no place of its own, so the first node is named.
  if (!(std::abs(area - contour_area) <= 1e-9 * std::abs(contour_area)))
    not_covered(name, place(m.points.empty() ? Point2{0, 0} : m.points[0]));
}

// Drops the nodes no cell uses; contour nodes keep their ids.
void drop_unused_nodes(std::vector<Point2>& points, std::vector<std::uint8_t>& movable, PavedMesh& out,
                       const CancelCheck& check) {
  const std::size_t k = out.contour_ids.size();
  std::vector<std::uint8_t> used(points.size(), 0);
  // Contour nodes count as used even without a cell; as they come first, their new ids equal the
  // old ones.
  std::fill(used.begin(), used.begin() + static_cast<std::ptrdiff_t>(k), 1);
  for (const Quad& q : out.quads)
    for (const std::uint32_t v : q) used[v] = 1;
  for (const Tri& t : out.triangles)
    for (const std::uint32_t v : t) used[v] = 1;
  check();
  std::vector<std::uint32_t> renum(points.size(), 0);
  std::uint32_t next = 0;
  for (std::size_t v = 0; v < points.size(); ++v) {
    if (!used[v]) continue;
    renum[v] = next;
    // Compacting in place works because next never passes v: if node 2 of four is unused, node 3
    // is copied to slot 2.
    points[next] = points[v];
    movable[next] = movable[v];
    ++next;
  }
  points.resize(next);
  movable.resize(next);
  check();
  for (Quad& q : out.quads)
    for (std::uint32_t& v : q) v = renum[v];
  for (Tri& t : out.triangles)
    for (std::uint32_t& v : t) v = renum[v];
}

// Smooths the movable nodes (those from `first` on only), then mends what is unsound.
void smooth_and_mend(std::vector<Point2>& points, const std::vector<std::uint8_t>& movable, PavedMesh& out,
                     const CancelCheck& check, std::size_t first = 0) {
  const NodeRings rings = build_node_rings(out.quads, out.triangles, points.size(), check);
  // A copy, so that holding nodes below first still does not freeze them for later calls.
  std::vector<std::uint8_t> moving(movable);
  std::fill(moving.begin(), moving.begin() + static_cast<std::ptrdiff_t>(std::min(first, moving.size())), 0);
  smooth_interior_nodes(points, out.quads, out.triangles, moving, rings, 12, false, check);
  mend_unsound_cells(points, out.quads, out.triangles, check);
}

}  // namespace

PavedMesh finish_mesh(PavingMesh&& mesh, std::span<const std::size_t> loop_sizes, double contour_area, double size,
                      std::string_view name, const CancelCheck& check) {
  // Runs first because merging needs the whole PavingMesh, whose parts are moved out below.
  merge_triangle_pairs(mesh, check);
  const PlaceFrame place = mesh.place;
  PavedMesh out;
  // quad_removed may be shorter than quads; a quad past its end counts as kept.
  for (std::size_t q = 0; q < mesh.quads.size(); ++q)
    if (q >= mesh.quad_removed.size() || !mesh.quad_removed[q]) out.quads.push_back(mesh.quads[q]);
  out.triangles = mesh.take_triangles();
  std::vector<Point2> points = std::move(mesh.points);
  std::vector<std::uint8_t> movable = std::move(mesh.movable);
  out.contour_ids = std::move(mesh.contour_ids);
  check();
  run_cleanup_passes(points, movable, out.quads, out.triangles, check);
  mend_unsound_cells(points, out.quads, out.triangles, check);
  check();
  repair_cells(points, movable, out.quads, out.triangles, loop_sizes, size, check, kNeedleCorner, RepairMode::Shape);
  // Compaction stays outside the rounds below, which tell new nodes by their index.
  drop_unused_nodes(points, movable, out, check);
  smooth_and_mend(points, movable, out, check);
  // What rows, closings and the first repair left sharp or flat, re-meshed; the new nodes smoothed.
  for (int round = 0; round < 8; ++round) {
    check();
    // Nodes added by the repair get ids from here on, so the smoothing moves those and leaves
    // earlier ones in place.
    const std::size_t before = points.size();
    if (!repair_cells(points, movable, out.quads, out.triangles, loop_sizes, size, check, kSharpCorner,
                      RepairMode::Thorough))
      break;
    smooth_and_mend(points, movable, out, check, before);
  }
  drop_unused_nodes(points, movable, out, check);

  out.points = std::move(points);
  // Cells are judged before the cover, so a bad cell is reported as such and not as a gap.
  check_cells(out, place, name);
  check();
  check_cover(out, loop_sizes, contour_area, place, name, check);
  return out;
}

}  // namespace pym::paving::internal
