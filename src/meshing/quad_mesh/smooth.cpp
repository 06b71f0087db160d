/*
 * Smooths the movable nodes of a mixed mesh of quadrangles and triangles over a number of sweeps.
 * build_node_rings first lists the neighbours and cells of each node, which the target and quality
 * functions then read. In a sweep, propose_node_move judges each node against a snapshot with its
 * neighbours held still, and smooth_interior_nodes applies the accepted moves together. Since
 * neighbours that move at once can still fold a cell they share, a repair step then puts corners
 * back. A cell is named by a tag, twice its index, plus one for a triangle.
 */
#include "meshing/quad_mesh/smooth.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "meshing/planar.hpp"
#include "meshing/quad_mesh/cleanup.hpp"

namespace pym::paving {

namespace {

constexpr std::size_t kMinNodesPerJob = 256;
// Nodes (or cells) between two checks for an interrupt; the moves of a block are proposed in parallel.
constexpr std::size_t kNodesPerCheck = 16384;
// Bound on the put-back passes of one sweep, after which a sweep that still has folds is undone.
constexpr int kRepairPasses = 8;

// Goes 60 percent of the way to the mean: from 0 towards 10 the node lands at 6.
Point2 damped(const Point2& mean, const Point2& p) { return {0.6 * mean[0] + 0.4 * p[0], 0.6 * mean[1] + 0.4 * p[1]}; }

// Sorts a slice ascending, drops repeats and returns the new length.
std::size_t sort_unique(std::uint32_t* first, std::uint32_t* last) {
  std::sort(first, last);
  return static_cast<std::size_t>(std::unique(first, last) - first);
}

// Tag 6 is quadrangle 3 and tag 7 is triangle 3. A triangle of zero area counts as invalid.
bool cell_is_valid(std::uint32_t tag, std::span<const Point2> p, std::span<const Quad> quads,
                   std::span<const Tri> triangles) {
  if (tag & 1u) {
    const Tri& t = triangles[tag >> 1];
    return orient2d(p[t[0]], p[t[1]], p[t[2]]) > 0.0;
  }
  const Quad& q = quads[tag >> 1];
  return quad_is_convex(p[q[0]], p[q[1]], p[q[2]], p[q[3]]);
}

// A few items on the stack, more on the heap.
template <class T, std::size_t N>
class ScratchList {
 public:
  // The capacity is fixed here and nothing checks indices against it. data() may point into the
  // object itself, so the pointer must not outlive it.
  explicit ScratchList(std::size_t capacity) {
    if (capacity > N) heap_.resize(capacity);
  }
  T* data() { return heap_.empty() ? inline_.data() : heap_.data(); }

 private:
  std::array<T, N> inline_{};
  std::vector<T> heap_;
};

}  // namespace

// Counts the corners at each node, turns the counts into offsets, fills raw lists in a second pass
// over the cells, then packs them without repeats.
NodeRings build_node_rings(std::span<const Quad> quads, std::span<const Tri> triangles, std::size_t node_count,
                           const CancelCheck& check) {
  NodeRings r;
  std::vector<std::uint32_t> count(node_count + 1, 0);
  for (std::size_t i = 0; i < quads.size(); ++i) {
    if (i % kNodesPerCheck == 0) check();
    for (const std::uint32_t v : quads[i]) {
      PYM_ASSERT(v < node_count, "smoothing: corner out of range");
      ++count[v + 1];
    }
  }
  for (const Tri& t : triangles)
    for (const std::uint32_t v : t) {
      PYM_ASSERT(v < node_count, "smoothing: corner out of range");
      ++count[v + 1];
    }
  // Counts were stored one place up, so the running sum makes count[v] the start of node v: corner
  // counts 2, 3, 1 become 0, 2, 5, 6, and node 1 owns slots 2 to 4.
  for (std::size_t v = 0; v < node_count; ++v) count[v + 1] += count[v];
  // Raw lists: two neighbours and one tag per corner.
  std::vector<std::uint32_t> raw_neighbours(2 * std::size_t{count[node_count]}), raw_cells(count[node_count]);
  // A write cursor for each node; count itself must stay intact for the slices read below.
  std::vector<std::uint32_t> fill(count.begin(), count.end() - 1);
  const auto add = [&](std::uint32_t v, std::uint32_t next, std::uint32_t previous, std::uint32_t tag) {
    const std::uint32_t at = fill[v]++;
    raw_neighbours[2 * std::size_t{at}] = next;
    raw_neighbours[2 * std::size_t{at} + 1] = previous;
    raw_cells[at] = tag;
  };
  for (std::size_t i = 0; i < quads.size(); ++i) {
    if (i % kNodesPerCheck == 0) check();
    for (std::size_t k = 0; k < 4; ++k)
      add(quads[i][k], quads[i][(k + 1) % 4], quads[i][(k + 3) % 4], static_cast<std::uint32_t>(2 * i));
  }
  for (std::size_t j = 0; j < triangles.size(); ++j)
    for (std::size_t k = 0; k < 3; ++k)
      add(triangles[j][k], triangles[j][(k + 1) % 3], triangles[j][(k + 2) % 3], static_cast<std::uint32_t>(2 * j + 1));
  r.neighbour_offsets.assign(node_count + 1, 0);
  r.cell_offsets.assign(node_count + 1, 0);
  r.neighbours.reserve(raw_neighbours.size());
  r.cells.reserve(raw_cells.size());
  for (std::size_t v = 0; v < node_count; ++v) {
    if (v % kNodesPerCheck == 0) check();
    std::uint32_t* n0 = raw_neighbours.data() + 2 * std::size_t{count[v]};
    // Two cells sharing an edge both name its far node, so an interior node of four quadrangles
    // has eight raw neighbours and four after this.
    const std::size_t nn = sort_unique(n0, raw_neighbours.data() + 2 * std::size_t{count[v + 1]});
    r.neighbours.insert(r.neighbours.end(), n0, n0 + nn);
    std::uint32_t* c0 = raw_cells.data() + count[v];
    const std::size_t nc = sort_unique(c0, raw_cells.data() + count[v + 1]);
    r.cells.insert(r.cells.end(), c0, c0 + nc);
    r.neighbour_offsets[v + 1] = static_cast<std::uint32_t>(r.neighbours.size());
    r.cell_offsets[v + 1] = static_cast<std::uint32_t>(r.cells.size());
  }
  return r;
}

// Averages the nodes joined to v by an edge; the opposite corner of a quadrangle is not among
// them.
std::optional<Point2> laplacian_target(const SmoothingMesh& mesh, std::span<const Point2> p, std::uint32_t v) {
  const auto nb = mesh.rings.neighbours_of(v);
  if (nb.empty()) return std::nullopt;
  double sx = 0.0, sy = 0.0;
  for (const std::uint32_t w : nb) {
    sx += p[w][0];
    sy += p[w][1];
  }
  const double n = static_cast<double>(nb.size());
  return damped({sx / n, sy / n}, p[v]);
}

// Chains the cells of v into a closed ring of neighbours, then averages one suggested position per
// neighbour. It gives none when the ring does not close through every cell, as at a node on the
// mesh boundary.
std::optional<Point2> angle_based_target(const SmoothingMesh& mesh, std::span<const Point2> p, std::uint32_t v) {
  const auto cells = mesh.rings.cells_of(v);
  const std::size_t nc = cells.size();
  if (nc == 0) return std::nullopt;
  ScratchList<std::array<std::uint32_t, 2>, 24> pair_store(nc);
  ScratchList<std::uint32_t, 24> ring_store(nc);
  auto* pairs = pair_store.data();
  auto* ring = ring_store.data();
  for (std::size_t i = 0; i < nc; ++i) {
    const std::uint32_t tag = cells[i];
    const std::span<const std::uint32_t> cell =
        tag & 1u ? std::span<const std::uint32_t>(mesh.triangles[tag >> 1]) : std::span<const std::uint32_t>(mesh.quads[tag >> 1]);
    const std::size_t m = cell.size();
    const auto it = std::find(cell.begin(), cell.end(), v);
    if (it == cell.end()) return std::nullopt;
    const std::size_t k = static_cast<std::size_t>(it - cell.begin());
    // The corners before and after v in the cell; the next cell of the ring is the one whose first
    // entry equals this second entry.
    pairs[i] = {cell[(k + m - 1) % m], cell[(k + 1) % m]};
  }
  std::size_t n = 0;
  ring[n++] = pairs[0][0];
  std::uint32_t current = pairs[0][0];
  // Pairs (4, 2), (2, 9), (9, 4) give the ring 4, 2, 9 and stop when 4 comes up again.
  for (;;) {
    std::size_t j = 0;
    while (j < nc && pairs[j][0] != current) ++j;
    if (j == nc) return std::nullopt;
    const std::uint32_t next = pairs[j][1];
    if (next == ring[0]) break;
    // Keeps the ring within its storage and ends a chain that circles without coming back to its
    // start.
    if (n >= nc) return std::nullopt;
    ring[n++] = next;
    current = next;
  }
  // A ring shorter than the cell count means that some cells form a separate fan at v.
  if (n != nc || n < 3) return std::nullopt;
  const Point2& P = p[v];
  double sx = 0.0, sy = 0.0;
  std::size_t counted = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const Point2& Q = p[ring[k]];
    const Point2& A = p[ring[(k + n - 1) % n]];
    const Point2& B = p[ring[(k + 1) % n]];
    // Turns v about neighbour Q, at its present distance, onto the bisector of the angle A-Q-B.
    // With Q = (0, 0), A = (1, 0), B = (0, 1) and P = (2, 0) the suggestion is about (1.41, 1.41).
    const double ox = P[0] - Q[0], oy = P[1] - Q[1];
    const double oo = ox * ox + oy * oy;
    if (oo == 0.0) continue;
    const double fx = A[0] - Q[0], fy = A[1] - Q[1], ex = B[0] - Q[0], ey = B[1] - Q[1];
    const double ff = fx * fx + fy * fy, ee = ex * ex + ey * ey;
    if (ff == 0.0 || ee == 0.0) continue;
    const double fl = std::sqrt(ff), el = std::sqrt(ee);
    double bx = ex / el + fx / fl, by = ey / el + fy / fl;
    const double bb = bx * bx + by * by;
    // The two unit directions cancel when A, Q and B lie straight with Q between them, which
    // leaves no bisector to normalize.
    if (bb == 0.0) continue;
    const double bl = std::sqrt(bb);
    bx /= bl;
    by /= bl;
    // The sum of the directions points into the smaller angle; when v lies on the other side of Q
    // the bisector is reversed.
    if (ox * bx + oy * by < 0.0) {
      bx = -bx;
      by = -by;
    }
    const double ol = std::sqrt(oo);
    sx += Q[0] + ol * bx;
    sy += Q[1] + ol * by;
    ++counted;
  }
  if (counted == 0) return std::nullopt;
  const double c = static_cast<double>(counted);
  return damped({sx / c, sy / c}, P);
}

// Rates the cells of v as if it stood at `at`, without writing any position. With no cells the
// result is infinity.
double worst_incident_quality(const SmoothingMesh& mesh, std::span<const Point2> p, std::uint32_t v,
                              const Point2& at) {
  const auto point = [&](std::uint32_t w) -> const Point2& { return w == v ? at : p[w]; };
  double worst = std::numeric_limits<double>::infinity();
  for (const std::uint32_t tag : mesh.rings.cells_of(v)) {
    double q;
    if (tag & 1u) {
      const Tri& t = mesh.triangles[tag >> 1];
      q = triangle_quality(point(t[0]), point(t[1]), point(t[2]));
    } else {
      const Quad& c = mesh.quads[tag >> 1];
      q = quad_quality(point(c[0]), point(c[1]), point(c[2]), point(c[3]));
    }
    if (!std::isnan(q)) worst = std::min(worst, q);
  }
  return worst;
}

std::optional<Point2> propose_node_move(const SmoothingMesh& mesh, std::span<const Point2> p, std::uint32_t v,
                                        bool angular) {
  if (mesh.movable[v] == 0) return std::nullopt;
  std::optional<Point2> target;
  if (angular) target = angle_based_target(mesh, p, v);
  // Also the fallback when the ring of an angular request cannot be used.
  if (!target) target = laplacian_target(mesh, p, v);
  if (!target) return std::nullopt;
  const double before = worst_incident_quality(mesh, p, v, p[v]);
  const double after = worst_incident_quality(mesh, p, v, *target);
  // A tie is accepted, a loss is not: going from 0.4 to 0.4 moves the node, from 0.4 to 0.35 does
  // not.
  if (after > 0.0 && after >= before) return target;
  return std::nullopt;
}

void smooth_interior_nodes(std::span<Point2> positions, std::span<const Quad> quads, std::span<const Tri> triangles,
                           std::span<const std::uint8_t> movable, const NodeRings& rings, std::size_t sweeps,
                           bool angular, const CancelCheck& check) {
  const std::size_t n = positions.size();
  PYM_ASSERT(movable.size() >= n, "smoothing: movable flags shorter than the node count");
  PYM_ASSERT(rings.neighbour_offsets.size() == n + 1 && rings.cell_offsets.size() == n + 1,
             "smoothing: rings of another node count");
  const SmoothingMesh mesh{quads, triangles, movable, rings};
  std::vector<Point2> snapshot(n);
  std::vector<Point2> target(n);
  std::vector<std::uint8_t> accepted(n, 0), moved(n, 0);
  std::vector<std::uint32_t> moved_nodes;
  std::vector<std::uint8_t> listed(quads.size() + triangles.size(), 0);
  std::vector<std::uint64_t> repair;  // cells with a moved corner, quadrangles then triangles
  // Puts the triangle bit on top so that sorting places quadrangles first: tag 7 becomes 1 in the
  // high half and 3 in the low half, and tag_of turns it back into 7.
  const auto list_key = [](std::uint32_t tag) { return (std::uint64_t{tag & 1u} << 32) | (tag >> 1); };
  const auto tag_of = [](std::uint64_t key) { return static_cast<std::uint32_t>(((key & 0xffffffffu) << 1) | (key >> 32)); };
  const auto slot_of = [&](std::uint32_t tag) { return tag & 1u ? quads.size() + (tag >> 1) : std::size_t{tag >> 1}; };

  for (std::size_t sweep = 0; sweep < sweeps; ++sweep) {
    check();
    // The snapshot is both what the proposals read and what the repair restores from.
    std::copy(positions.begin(), positions.end(), snapshot.begin());
    const std::span<const Point2> snap(snapshot);
    // Each move reads the snapshot alone, so the blocks give the moves of one loop over all nodes;
    // an interrupt between them leaves the positions of the last whole sweep.
    for (std::size_t block = 0; block < n; block += kNodesPerCheck) {
      if (block > 0) check();
      const std::size_t end = std::min(n, block + kNodesPerCheck);
      // Each job writes only the entries of its own nodes, in vectors with one element per node,
      // so the jobs need no lock.
      par::for_ranges(end - block, kMinNodesPerJob, [&](std::size_t first, std::size_t last) {
        for (std::size_t v = block + first; v < block + last; ++v) {
          const auto t = propose_node_move(mesh, snap, static_cast<std::uint32_t>(v), angular);
          accepted[v] = t ? 1 : 0;
          if (t) target[v] = *t;
        }
      });
    }
    moved_nodes.clear();
    for (std::size_t v = 0; v < n; ++v)
      if (accepted[v]) moved_nodes.push_back(static_cast<std::uint32_t>(v));
    // The next sweep would start from the same positions and again move nothing.
    if (moved_nodes.empty()) return;

    repair.clear();
    for (const std::uint32_t v : moved_nodes) {
      positions[v] = target[v];
      moved[v] = 1;
      for (const std::uint32_t tag : rings.cells_of(v)) {
        std::uint8_t& seen = listed[slot_of(tag)];
        if (!seen) {
          seen = 1;
          repair.push_back(list_key(tag));
        }
      }
    }
    // A fixed order matters because putting a corner back changes what the later cells see.
    std::sort(repair.begin(), repair.end());
    for (const std::uint64_t key : repair) listed[slot_of(tag_of(key))] = 0;

    // Put back the moved corners of folded cells; a corner put back counts at once.
    const auto corners = [&](std::uint32_t tag) -> std::span<const std::uint32_t> {
      if (tag & 1u) return triangles[tag >> 1];
      return quads[tag >> 1];
    };
    // A cell without a moved corner is passed over even when folded, since there is nothing left
    // in it to put back.
    const auto folded_with_moved_corner = [&](std::uint32_t tag) {
      const auto c = corners(tag);
      return std::any_of(c.begin(), c.end(), [&](std::uint32_t w) { return moved[w] != 0; }) &&
             !cell_is_valid(tag, positions, quads, triangles);
    };
    bool settled = false;
    for (int pass = 0; pass < kRepairPasses && !settled; ++pass) {
      // Putting a corner back may fold a cell already checked in this pass, so only a pass that
      // changes nothing counts as settled.
      settled = true;
      for (const std::uint64_t key : repair) {
        const std::uint32_t tag = tag_of(key);
        if (!folded_with_moved_corner(tag)) continue;
        for (const std::uint32_t w : corners(tag)) {
          if (!moved[w]) continue;
          positions[w] = snapshot[w];
          moved[w] = 0;
          settled = false;
        }
      }
    }
    // Still folded after the last pass: the whole sweep goes back.
    if (!settled && std::any_of(repair.begin(), repair.end(), [&](std::uint64_t key) { return folded_with_moved_corner(tag_of(key)); })) {
      for (const std::uint32_t v : moved_nodes) {
        positions[v] = snapshot[v];
        moved[v] = 0;
      }
    }
    bool kept = false;
    for (const std::uint32_t v : moved_nodes) {
      // Read before the flag is cleared; the flags must all be zero when the next sweep starts.
      kept = kept || moved[v] != 0;
      moved[v] = 0;
    }
    // Every move put back: the next sweep would repeat this one.
    if (!kept) return;
  }
}

}  // namespace pym::paving
