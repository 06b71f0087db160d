/*
 * Improves a planar mesh of quadrangles and triangles by rewriting its cells in place, without
 * adding a node or a cell. run_cleanup_passes wraps the caller's arrays in a CleanupMesh and
 * repeats four passes over it, two from here and two from collapse.hpp, until a cycle makes no
 * move. The passes share the mesh alone: they overwrite corner lists and clear live flags but keep
 * the arrays' length, so a tag keeps its meaning until compact runs at the end. Per-node lists are
 * a snapshot that goes stale once cells are rewritten, so they are rebuilt as each pass begins.
 */
#include "meshing/quad_mesh/cleanup.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "meshing/planar.hpp"
#include "meshing/quad_mesh/collapse.hpp"

namespace pym::paving {

namespace {

constexpr double kHalfPi = 1.5707963267948966;
// Nodes whose angle sums are taken in parallel between two checks for an interrupt.
constexpr std::size_t kNodesPerCheck = 65536;
// orient2d is twice the signed area, so half of 4/√3 is applied to it. An equilateral triangle of
// side 1 has orient2d 0.866, and 0.866 · 1.1547 / 1² = 1.
constexpr double kTriangleScale = 0.5 * 2.3094010767585034;

// The result lies in 0..π, so a reflex corner of 270° counts as 90°. A side of zero length has no
// direction and gives 0 instead of a division by zero.
double unsigned_angle(const Point2& v, const Point2& p, const Point2& q) {
  const double ax = p[0] - v[0], ay = p[1] - v[1], bx = q[0] - v[0], by = q[1] - v[1];
  const double aa = ax * ax + ay * ay, bb = bx * bx + by * by;
  if (aa == 0.0 || bb == 0.0) return 0.0;
  // Two separate roots keep the product of the squared lengths, which could overflow or underflow,
  // from being formed.
  const double c = (ax * bx + ay * by) / (std::sqrt(aa) * std::sqrt(bb));
  // Rounding can push the cosine of nearly parallel sides just past ±1, where acos would return
  // NaN.
  return std::acos(std::clamp(c, -1.0, 1.0));
}

// Callers step from this position to the neighbouring corners, so a node list that has gone stale
// must stop here rather than pass for a match at corner 0.
std::size_t corner_of(std::span<const std::uint32_t> cell, std::uint32_t v) {
  for (std::size_t k = 0; k < cell.size(); ++k)
    if (cell[k] == v) return k;
  PYM_ASSERT(false, "cleanup: a cell listed for a node does not contain it");
  return 0;
}

// Running minimum that passes over a NaN score: `a` is the minimum so far, `b` the new value.
// Callers start from infinity, so `a` does not become NaN itself.
double min_skip_nan(double a, double b) { return std::isnan(b) ? a : std::min(a, b); }

}  // namespace

CleanupMesh::CleanupMesh(std::span<Point2> points_, std::span<const std::uint8_t> movable_, std::vector<Quad>& quads_,
                         std::vector<Tri>& triangles_)
    : points(points_),
      movable(movable_),
      quads(quads_),
      triangles(triangles_),
      quad_alive(quads_.size(), 1),
      triangle_alive(triangles_.size(), 1) {
  // These checks are what lets later loops index the per-node tables by a cell's corners without
  // testing them again.
  PYM_ASSERT(movable.size() >= points.size(), "cleanup: movable flags shorter than the node count");
  const std::size_t n = points.size();
  for (const Quad& q : quads)
    for (const std::uint32_t v : q) PYM_ASSERT(v < n, "cleanup: quadrangle corner out of range");
  for (const Tri& t : triangles)
    for (const std::uint32_t v : t) PYM_ASSERT(v < n, "cleanup: triangle corner out of range");
}

bool CleanupMesh::alive(std::uint32_t tag) const {
  const std::size_t i = tag >> 1;
  if (tag & 1u) {
    PYM_ASSERT(i < triangle_alive.size(), "cleanup: triangle tag out of range");
    return triangle_alive[i] == 1;
  }
  PYM_ASSERT(i < quad_alive.size(), "cleanup: quadrangle tag out of range");
  return quad_alive[i] == 1;
}

void CleanupMesh::set_alive(std::uint32_t tag, bool value) {
  (tag & 1u ? triangle_alive : quad_alive)[tag >> 1] = value ? 1 : 0;
}

// The span looks into the cell arrays themselves, so it shows a rewritten cell's new corners and
// is valid only until compact replaces the arrays. Dead cells are returned as well; the caller
// asks alive first where that matters.
std::span<const std::uint32_t> CleanupMesh::corners(std::uint32_t tag) const {
  const std::size_t i = tag >> 1;
  if (tag & 1u) {
    PYM_ASSERT(i < triangles.size(), "cleanup: triangle tag out of range");
    return triangles[i];
  }
  PYM_ASSERT(i < quads.size(), "cleanup: quadrangle tag out of range");
  return quads[i];
}

// Dropping cells renumbers those behind them: with flags 1, 0, 1 quadrangle 2 becomes quadrangle 1
// and its tag goes from 4 to 2. Tags and node lists taken earlier are therefore void afterwards.
void CleanupMesh::compact() {
  std::vector<Quad> q;
  q.reserve(quads.size());
  for (std::size_t i = 0; i < quads.size(); ++i)
    if (quad_alive[i] != 0) q.push_back(quads[i]);
  std::vector<Tri> t;
  t.reserve(triangles.size());
  for (std::size_t i = 0; i < triangles.size(); ++i)
    if (triangle_alive[i] != 0) t.push_back(triangles[i]);
  quads = std::move(q);
  triangles = std::move(t);
  quad_alive.assign(quads.size(), 1);
  triangle_alive.assign(triangles.size(), 1);
}

// Counts the cells of each node first and fills the lists in a second sweep, so that one reserve
// per list is enough. Clearing a list keeps its storage, which is why the passes hand their lists
// on through spare_cells.
void rebuild_node_cells(const CleanupMesh& mesh, NodeCells& node_cells, const CancelCheck& check) {
  const std::size_t n = mesh.node_count();
  std::vector<std::uint32_t> count(n, 0);
  for (std::size_t i = 0; i < mesh.quads.size(); ++i) {
    if (i % 4096 == 0) check();
    if (mesh.quad_alive[i] == 1)
      for (const std::uint32_t v : mesh.quads[i]) ++count[v];
  }
  for (std::size_t j = 0; j < mesh.triangles.size(); ++j) {
    if (j % 4096 == 0) check();
    if (mesh.triangle_alive[j] == 1)
      for (const std::uint32_t v : mesh.triangles[j]) ++count[v];
  }
  node_cells.resize(n);
  for (std::size_t v = 0; v < n; ++v) {
    if (v % 4096 == 0) check();
    node_cells[v].clear();
    node_cells[v].reserve(count[v]);
  }
  for (std::size_t i = 0; i < mesh.quads.size(); ++i) {
    if (i % 4096 == 0) check();
    if (mesh.quad_alive[i] != 1) continue;
    for (const std::uint32_t v : mesh.quads[i]) node_cells[v].push_back(static_cast<std::uint32_t>(2 * i));
  }
  for (std::size_t j = 0; j < mesh.triangles.size(); ++j) {
    if (j % 4096 == 0) check();
    if (mesh.triangle_alive[j] != 1) continue;
    for (const std::uint32_t v : mesh.triangles[j]) node_cells[v].push_back(static_cast<std::uint32_t>(2 * j + 1));
  }
}

std::vector<double> node_angle_sums(const CleanupMesh& mesh, const NodeCells& node_cells, const CancelCheck& check) {
  const std::size_t n = mesh.node_count();
  // −0.0 is the neutral start of a floating-point sum: −0.0 + x is x even for x = −0.0. A node
  // without cells keeps −0.0.
  std::vector<double> sums(n, -0.0);
  // Each node's sum in its list order, so the same for any number of threads; a check between
  // blocks of nodes.
  for (std::size_t block = 0; block < n; block += kNodesPerCheck) {
    check();
    const std::size_t end = std::min(n, block + kNodesPerCheck);
    // A range writes only the sums of its own nodes and reads a mesh that stays unchanged
    // meanwhile, so the threads need no lock.
    par::for_ranges(end - block, 4096, [&](std::size_t first, std::size_t last) {
      for (std::size_t v = block + first; v < block + last; ++v) {
        double sum = -0.0;
        for (const std::uint32_t tag : node_cells[v]) {
          const auto cell = mesh.corners(tag);
          const std::size_t m = cell.size();
          const std::size_t k = corner_of(cell, static_cast<std::uint32_t>(v));
          // The corners before and after v in the cell; adding m before subtracting 1 keeps the
          // unsigned index from wrapping at k = 0.
          const std::uint32_t a = cell[(k + m - 1) % m], b = cell[(k + 1) % m];
          sum += unsigned_angle(mesh.points[v], mesh.points[a], mesh.points[b]);
        }
        sums[v] = sum;
      }
    });
  }
  return sums;
}

// A full turn of 2π gives 4, a straight boundary of π gives 2, and a 100° corner gives round(1.11)
// = 1.
std::int64_t ideal_valence(double angle_sum) {
  const double r = std::round(angle_sum / kHalfPi);
  // Written as a negation so that NaN, which fails every comparison, takes this branch too; the
  // cast below then sees finite values from 2 to 5.
  if (!(r >= 2.0)) return 1;
  if (r >= 6.0) return 6;
  return static_cast<std::int64_t>(r);
}

double cell_quality(std::uint32_t tag, std::span<const Point2> points, std::span<const Quad> quads,
                    std::span<const Tri> triangles) {
  const std::size_t i = tag >> 1;
  const std::size_t n = points.size();
  if ((tag & 1u) == 0) {
    PYM_ASSERT(i < quads.size(), "cleanup: quadrangle tag out of range");
    const Quad& q = quads[i];
    PYM_ASSERT(q[0] < n && q[1] < n && q[2] < n && q[3] < n, "cleanup: corner out of range");
    return quad_quality(points[q[0]], points[q[1]], points[q[2]], points[q[3]]);
  }
  PYM_ASSERT(i < triangles.size(), "cleanup: triangle tag out of range");
  const Tri& t = triangles[i];
  PYM_ASSERT(t[0] < n && t[1] < n && t[2] < n, "cleanup: corner out of range");
  return triangle_quality(points[t[0]], points[t[1]], points[t[2]]);
}

double triangle_quality(const Point2& p0, const Point2& p1, const Point2& p2) {
  const auto sq = [](const Point2& a, const Point2& b) {
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    return dx * dx + dy * dy;
  };
  double l2 = sq(p0, p1);
  const double e1 = sq(p1, p2), e2 = sq(p2, p0);
  // Keeps the longest squared side while stepping over NaN ones: a NaN l2 is replaced, and a NaN
  // e1 or e2 fails the comparison.
  if (std::isnan(l2) || e1 > l2) l2 = e1;
  if (std::isnan(l2) || e2 > l2) l2 = e2;
  // With coinciding corners the division below would be 0/0.
  if (l2 == 0.0) return 0.0;
  return orient2d(p0, p1, p2) * kTriangleScale / l2;
}

// Collects each movable ring node's neighbours once, since moving points does not change
// connectivity, and then sweeps the nodes eight times. A node moves at once, so those after it in
// the ring already see its new place.
void relax_ring(std::span<Point2> points, std::span<const std::uint8_t> movable, std::span<const std::uint32_t> ring,
                std::span<const std::uint32_t> tags, std::span<const Quad> quads, std::span<const Tri> triangles) {
  struct Relaxed {
    std::uint32_t node;
    std::vector<std::uint32_t> neighbours;
  };
  const auto cell_of = [&](std::uint32_t tag) -> std::span<const std::uint32_t> {
    if (tag & 1u) return triangles[tag >> 1];
    return quads[tag >> 1];
  };
  std::vector<Relaxed> nodes;
  for (const std::uint32_t v : ring) {
    PYM_ASSERT(v < movable.size() && v < points.size(), "cleanup: ring node out of range");
    if (movable[v] == 0) continue;
    Relaxed r{v, {}};
    for (const std::uint32_t tag : tags) {
      const auto cell = cell_of(tag);
      const std::size_t m = cell.size();
      for (std::size_t k = 0; k < m; ++k) {
        if (cell[k] != v) continue;
        // An edge shared by two listed cells offers the same neighbour twice; the search keeps it
        // from weighing double in the average.
        for (const std::uint32_t w : {cell[(k + 1) % m], cell[(k + m - 1) % m]})
          if (std::find(r.neighbours.begin(), r.neighbours.end(), w) == r.neighbours.end()) r.neighbours.push_back(w);
        break;
      }
    }
    if (!r.neighbours.empty()) nodes.push_back(std::move(r));
  }
  for (int iteration = 0; iteration < 8; ++iteration) {
    for (const Relaxed& r : nodes) {
      const Point2 old = points[r.node];
      double sx = 0.0, sy = 0.0;
      for (const std::uint32_t w : r.neighbours) {
        sx += points[w][0];
        sy += points[w][1];
      }
      const double count = static_cast<double>(r.neighbours.size());
      // With the neighbours' mean at x = 1 and the node at x = 0 the step ends at 0.6, not at the
      // mean.
      points[r.node] = {0.6 * (sx / count) + 0.4 * old[0], 0.6 * (sy / count) + 0.4 * old[1]};
      for (const std::uint32_t tag : tags) {
        const auto cell = cell_of(tag);
        if (std::find(cell.begin(), cell.end(), r.node) == cell.end()) continue;
        // The negated test also takes back a step that gives a NaN quality. Cells without this
        // node have not changed and are skipped above.
        if (!(cell_quality(tag, points, quads, triangles) > 0.0)) {
          points[r.node] = old;
          break;
        }
      }
    }
  }
}

// A movable node used by exactly two quadrangles lies between two sides common to both. The pair
// becomes one quadrangle around it, written over the first, while the second is marked dead and
// the node is left without a cell.
std::uint64_t remove_doublets(CleanupMesh& mesh, const NodeCells& node_cells, const CancelCheck& check) {
  std::uint64_t count = 0;
  for (std::uint32_t m = 0; m < mesh.node_count(); ++m) {
    if (m % 4096 == 0) check();
    const auto& list = node_cells[m];
    if (mesh.movable[m] == 0 || list.size() != 2) continue;
    if ((list[0] & 1u) || (list[1] & 1u) || list[0] == list[1]) continue;
    const std::uint32_t a = list[0] >> 1, b = list[1] >> 1;
    // The lists are not updated during the pass, so a node may still name a quadrangle that an
    // earlier merge removed; such a node waits for the next cycle's lists.
    if (mesh.quad_alive[a] == 0 || mesh.quad_alive[b] == 0) continue;
    const Quad A = mesh.quads[a];
    const std::size_t k = corner_of(A, m);
    const std::uint32_t x = A[(k + 1) % 4], y = A[(k + 2) % 4], z = A[(k + 3) % 4];
    const Quad& B = mesh.quads[b];
    const std::size_t j = corner_of(B, m);
    // Both cells turn the same way, so B must pass the shared sides in reverse: with A = m, x, y,
    // z it has to read m, z, w, x. The merged cell is then x, y, z, w, still turning like A.
    if (B[(j + 1) % 4] != z || B[(j + 3) % 4] != x) continue;
    const std::uint32_t w = B[(j + 2) % 4];
    const auto& p = mesh.points;
    if (!quad_is_convex(p[x], p[y], p[z], p[w])) continue;
    mesh.quads[a] = {x, y, z, w};
    mesh.quad_alive[b] = 0;
    ++count;
  }
  return count;
}

namespace {

// Each node's valence and the valence its angle sum asks for; the switches keep the valences
// current.
struct Valences {
  std::vector<std::int64_t> valence, ideal;
  // Positive when the node has more cells than its angle sum asks for, negative when it has fewer.
  std::int64_t dev(std::uint32_t v) const { return valence[v] - ideal[v]; }
};

Valences node_valences(CleanupMesh& mesh, const CancelCheck& check) {
  NodeCells node_cells = std::move(mesh.spare_cells);
  rebuild_node_cells(mesh, node_cells, check);
  const std::size_t n = mesh.node_count();
  const std::vector<double> sums = node_angle_sums(mesh, node_cells, check);
  Valences out{std::vector<std::int64_t>(n), std::vector<std::int64_t>(n)};
  for (std::size_t v = 0; v < n; ++v) {
    if (v % 4096 == 0) check();
    out.valence[v] = static_cast<std::int64_t>(node_cells[v].size());
    out.ideal[v] = ideal_valence(sums[v]);
  }
  // Gives the storage back for the next pass; the contents are rebuilt there before use.
  mesh.spare_cells = std::move(node_cells);
  return out;
}

// One cell side: its edge's key (smaller node in the high half) and its quadrangle, -1 for a
// triangle.
struct EdgeEntry {
  std::uint64_t key;
  std::int64_t cell;
};

// Every live cell side, sorted as a stable sort by key would: bucketed by the smaller node in
// visit order (quadrangles, then triangles), then each small bucket put in order by insertion,
// which keeps equal keys in visit order.
std::vector<EdgeEntry> sorted_edge_table(const CleanupMesh& mesh, const CancelCheck& check) {
  const std::size_t n = mesh.node_count();
  const auto key_of = [](std::uint32_t u, std::uint32_t v) {
    return (std::uint64_t{std::min(u, v)} << 32) | std::max(u, v);
  };
  // Counting sort: the first visit counts the sides per smaller node one place ahead, so that
  // after the running sum bucket v spans start[v] to start[v + 1]. The second visit must meet the
  // same cells, so the mesh may not change in between.
  std::vector<std::size_t> start(n + 1, 0);
  const auto visit = [&](auto&& f) {
    for (std::size_t i = 0; i < mesh.quads.size(); ++i) {
      if (i % 4096 == 0) check();
      if (mesh.quad_alive[i] == 0) continue;
      const Quad& q = mesh.quads[i];
      for (std::size_t k = 0; k < 4; ++k) f(EdgeEntry{key_of(q[k], q[(k + 1) % 4]), static_cast<std::int64_t>(i)});
    }
    for (std::size_t j = 0; j < mesh.triangles.size(); ++j) {
      if (j % 4096 == 0) check();
      if (mesh.triangle_alive[j] == 0) continue;
      const Tri& t = mesh.triangles[j];
      for (std::size_t k = 0; k < 3; ++k) f(EdgeEntry{key_of(t[k], t[(k + 1) % 3]), -1});
    }
  };
  visit([&](const EdgeEntry& e) { ++start[(e.key >> 32) + 1]; });
  for (std::size_t v = 0; v < n; ++v) start[v + 1] += start[v];
  std::vector<EdgeEntry> edges(start[n]);
  {
    std::vector<std::size_t> cursor(start.begin(), start.end() - 1);
    visit([&](const EdgeEntry& e) { edges[cursor[e.key >> 32]++] = e; });
  }
  for (std::size_t v = 0; v < n; ++v) {
    if (v % 4096 == 0) check();
    for (std::size_t i = start[v] + 1; i < start[v + 1]; ++i) {
      const EdgeEntry e = edges[i];
      std::size_t j = i;
      // The strict comparison stops at an equal key, which is what keeps the order stable.
      for (; j > start[v] && edges[j - 1].key > e.key; --j) edges[j] = edges[j - 1];
      edges[j] = e;
    }
  }
  return edges;
}

// The hexagon of two quadrangles sharing the edge pp–qq, from A's side of the edge round
// counter-clockwise (h[0] and h[3] the edge's ends), or nothing when the edge is not a side of
// both turned the same way.
std::optional<std::array<std::uint32_t, 6>> shared_edge_hexagon(const Quad& A, const Quad& B, std::uint32_t pp,
                                                                 std::uint32_t qq) {
  std::size_t c = 4, d = 4;
  for (std::size_t k = 0; k < 4 && c == 4; ++k)
    if ((A[k] == pp && A[(k + 1) % 4] == qq) || (A[k] == qq && A[(k + 1) % 4] == pp)) c = k;
  if (c == 4) return std::nullopt;
  // B has to run along the edge against A's direction, as neighbouring cells of equal turning do.
  for (std::size_t k = 0; k < 4 && d == 4; ++k)
    if (B[k] == A[(c + 1) % 4] && B[(k + 1) % 4] == A[c]) d = k;
  if (d == 4) return std::nullopt;
  // For A = 0, 1, 2, 3 and B = 1, 0, 5, 4 with the edge 0–1 this gives 0, 5, 4, 1, 2, 3.
  return std::array<std::uint32_t, 6>{A[c], B[(d + 2) % 4], B[(d + 3) % 4], A[(c + 1) % 4], A[(c + 2) % 4],
                                      A[(c + 3) % 4]};
}

// The better of the hexagon's two other cuts into two convex quadrangles: one that keeps at least
// 0.7 of the old worst quality and lowers the valence deviations' sum of squares, the lower sum
// first, the first of equals; nothing when neither does.
std::optional<std::pair<Quad, Quad>> best_switch(const std::array<std::uint32_t, 6>& h, const Quad& A, const Quad& B,
                                                 std::span<const Point2> p, const Valences& val) {
  const auto dev = [&](std::uint32_t v) { return val.dev(v); };
  const auto sq = [](std::int64_t x) { return x * x; };
  std::int64_t E = 0;
  for (const std::uint32_t v : h) E += sq(dev(v));
  const double q_old = min_skip_nan(min_skip_nan(std::numeric_limits<double>::infinity(),
                                                 quad_quality(p[A[0]], p[A[1]], p[A[2]], p[A[3]])),
                                    quad_quality(p[B[0]], p[B[1]], p[B[2]], p[B[3]]));
  // A cut may cost some shape for better valences: with an old worst quality of 0.8 the new one
  // must reach 0.56.
  const double threshold = 0.7 * q_old;
  int best = 0;
  std::int64_t best_e = 0;
  Quad best_q1{}, best_q2{};
  for (int r = 1; r <= 2; ++r) {
    const auto H = [&](int i) { return h[static_cast<std::size_t>((r + i) % 6)]; };
    // The old cut joins h[0] and h[3]; r = 1 joins h[1] and h[4], r = 2 joins h[2] and h[5].
    const Quad Q1{H(0), H(1), H(2), H(3)}, Q2{H(3), H(4), H(5), H(0)};
    if (!quad_is_convex(p[Q1[0]], p[Q1[1]], p[Q1[2]], p[Q1[3]])) continue;
    if (!quad_is_convex(p[Q2[0]], p[Q2[1]], p[Q2[2]], p[Q2[3]])) continue;
    const double q_new = min_skip_nan(min_skip_nan(std::numeric_limits<double>::infinity(),
                                                   quad_quality(p[Q1[0]], p[Q1[1]], p[Q1[2]], p[Q1[3]])),
                                      quad_quality(p[Q2[0]], p[Q2[1]], p[Q2[2]], p[Q2[3]]));
    if (threshold > q_new) continue;
    // The old diagonal's ends lose a cell and the new one's gain one. With deviations +1, +1 at
    // the old ends, −1, −1 at the new and 0 elsewhere, the sum falls from 4 to 0.
    const std::int64_t e2 = E - sq(dev(h[0])) - sq(dev(h[3])) + sq(dev(h[0]) - 1) + sq(dev(h[3]) - 1) -
                            sq(dev(H(0))) - sq(dev(H(3))) + sq(dev(H(0)) + 1) + sq(dev(H(3)) + 1);
    if (e2 < E && (best == 0 || e2 < best_e)) {
      best = r;
      best_e = e2;
      best_q1 = Q1;
      best_q2 = Q2;
    }
  }
  if (best == 0) return std::nullopt;
  return std::pair{best_q1, best_q2};
}

}  // namespace

// Walks an edge table made once at the start. A switch makes some entries outdated, so the cells
// are read afresh at each edge and shared_edge_hexagon refuses an edge that is no longer a side of
// both; the next cycle sees the new edges.
std::uint64_t switch_diagonals(CleanupMesh& mesh, const CancelCheck& check) {
  Valences val = node_valences(mesh, check);
  const std::vector<EdgeEntry> edges = sorted_edge_table(mesh, check);
  std::uint64_t count = 0;
  const auto& p = mesh.points;
  std::size_t checked = 0;
  for (std::size_t s = 0; s < edges.size();) {
    if (s - checked >= 4096) {
      check();
      checked = s;
    }
    std::size_t e = s + 1;
    while (e < edges.size() && edges[e].key == edges[s].key) ++e;
    const std::size_t first = s;
    s = e;
    // An interior edge of two live quadrangles.
    if (e - first != 2 || edges[first].cell < 0 || edges[first + 1].cell < 0) continue;
    const auto a = static_cast<std::size_t>(edges[first].cell), b = static_cast<std::size_t>(edges[first + 1].cell);
    if (mesh.quad_alive[a] == 0 || mesh.quad_alive[b] == 0) continue;
    const std::uint32_t pp = static_cast<std::uint32_t>(edges[first].key >> 32);
    const std::uint32_t qq = static_cast<std::uint32_t>(edges[first].key & 0xffffffffu);
    const Quad A = mesh.quads[a], B = mesh.quads[b];
    const auto h = shared_edge_hexagon(A, B, pp, qq);
    if (!h) continue;
    const auto cut = best_switch(*h, A, B, p, val);
    if (!cut) continue;
    // Later edges of this pass are scored with these counts. The ideal valences stay valid because
    // a switch moves no node.
    val.valence[(*h)[0]] -= 1;
    val.valence[(*h)[3]] -= 1;
    val.valence[cut->first[0]] += 1;
    val.valence[cut->first[3]] += 1;
    mesh.quads[a] = cut->first;
    mesh.quads[b] = cut->second;
    ++count;
  }
  return count;
}

CleanupStats run_cleanup_passes(std::span<Point2> points, std::span<const std::uint8_t> movable,
                                std::vector<Quad>& quads, std::vector<Tri>& triangles, const CancelCheck& check) {
  CleanupMesh mesh(points, movable, quads, triangles);
  CleanupStats stats;
  NodeCells node_cells;
  for (int cycle = 0; cycle < 6; ++cycle) {
    check();
    // Compared after the four passes: an unchanged total means that another cycle would start from
    // the same mesh.
    const std::uint64_t total = stats.total();
    rebuild_node_cells(mesh, node_cells, check);
    // Merging doublets makes node_cells stale; the three passes after it build their own tables
    // from the mesh.
    stats.doublets += remove_doublets(mesh, node_cells, check);
    stats.pair_collapses += collapse_node_pairs(mesh, check);
    stats.collapses += collapse_single_nodes(mesh, check);
    stats.switches += switch_diagonals(mesh, check);
    if (stats.total() == total) break;
  }
  mesh.compact();
  return stats;
}

}  // namespace pym::paving
