/*
 * Removes interior nodes with too few cells by deleting the cells around them, the star, and
 * cutting the polygon left behind, the ring, into fewer cells. The two collapse passes find a
 * candidate node or pair, build its ring counter-clockwise and hand both to recut_star, which
 * picks the best cut, writes it into the star's own slots, relaxes the ring and undoes everything
 * if the shape got worse. On success PassTables::commit brings the node lists up to date and marks
 * the nodes done, so that a pass does not take them as centres again.
 */
#include "meshing/quad_mesh/collapse.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/error.hpp"
#include "meshing/planar.hpp"

namespace pym::paving {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

double min_skip_nan(double a, double b) { return std::isnan(b) ? a : std::min(a, b); }

// A linear search is enough here: it is used on cells, stars, rings and the cell lists around
// them, which are short.
bool contains(std::span<const std::uint32_t> list, std::uint32_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::vector<Point2> gather_points(std::span<const Point2> points, std::span<const std::uint32_t> ids) {
  std::vector<Point2> out;
  out.reserve(ids.size());
  for (const std::uint32_t v : ids) out.push_back(points[v]);
  return out;
}

// The tables a collapse pass builds at its start; the node lists go back to the mesh's spare.
struct PassTables {
  CleanupMesh& mesh_;
  NodeCells node_cells;
  std::vector<std::int64_t> valence;
  std::vector<std::int64_t> ideal;
  // Set once a node has been a centre or on the ring of a committed collapse. Its entry in
  // `valence` dates from the start of the pass, so it must not be chosen as a centre by it.
  std::vector<std::uint8_t> done;

  // Takes over the storage of the spare lists and refills it, then derives valences and ideals for
  // the whole mesh in one go.
  PassTables(CleanupMesh& mesh, const CancelCheck& check) : mesh_(mesh), node_cells(std::move(mesh.spare_cells)) {
    rebuild_node_cells(mesh, node_cells, check);
    const std::vector<double> sums = node_angle_sums(mesh, node_cells, check);
    const std::size_t n = mesh.node_count();
    valence.resize(n);
    ideal.resize(n);
    done.assign(n, 0);
    for (std::size_t v = 0; v < n; ++v) {
      if (v % 4096 == 0) check();
      valence[v] = static_cast<std::int64_t>(node_cells[v].size());
      ideal[v] = ideal_valence(sums[v]);
    }
  }
  ~PassTables() { mesh_.spare_cells = std::move(node_cells); }
  // A copy would hand its lists back to the same spare as the original when it is destroyed.
  PassTables(const PassTables&) = delete;
  PassTables& operator=(const PassTables&) = delete;

  // After a committed collapse: the ring nodes trade the star's cells for the new ones that use
  // them, the centres lose every cell; all are done for this pass.
  void commit(const CleanupMesh& mesh, std::span<const std::uint32_t> centres, std::span<const std::uint32_t> star,
              std::span<const std::uint32_t> ring, std::span<const std::uint32_t> judged) {
    for (const std::uint32_t r : ring) {
      auto& list = node_cells[r];
      // Drops every star tag first, including those reused for new cells, because a reused slot
      // may now hold corners that leave this node out.
      std::erase_if(list, [&](std::uint32_t tag) { return contains(star, tag); });
      for (const std::uint32_t tag : judged) {
        // `judged` also lists the cells outside the star; they were in the node lists before and
        // need no change.
        if (!contains(star, tag)) continue;
        if (contains(mesh.corners(tag), r) && !contains(list, tag)) list.push_back(tag);
      }
      done[r] = 1;
    }
    for (const std::uint32_t c : centres) {
      node_cells[c].clear();
      done[c] = 1;
    }
  }
};

}  // namespace

std::vector<RecutCandidate> recut_candidates(std::span<const std::uint32_t> r) {
  const std::size_t n = r.size();
  const auto at = [&](std::size_t i) { return r[i % n]; };
  std::vector<RecutCandidate> out;
  // The number of different cuts. A hexagon has three, as its diagonal from k to k + 3 is the one
  // from k + 3 to k; five and seven nodes give one per rotation. Another size gives none, which
  // recut_star treats as a refusal.
  const std::size_t count = n == 3 || n == 4 ? 1 : n == 6 ? 3 : n == 5 || n == 7 ? n : 0;
  for (std::size_t k = 0; k < count; ++k) {
    RecutCandidate c;
    if (n == 3) {
      c.triangle = Tri{at(k), at(k + 1), at(k + 2)};
    } else {
      c.quads[0] = {at(k), at(k + 1), at(k + 2), at(k + 3)};
      c.quad_count = 1;
      // For k = 0 the pentagon splits into the quadrangle 0, 1, 2, 3 and the triangle 0, 3, 4.
      if (n == 5) c.triangle = Tri{at(k), at(k + 3), at(k + 4)};
      if (n == 6) {
        c.quads[1] = {at(k + 3), at(k + 4), at(k + 5), at(k)};
        c.quad_count = 2;
      }
      if (n == 7) {
        c.quads[1] = {at(k + 3), at(k + 4), at(k + 5), at(k + 6)};
        c.quad_count = 2;
        // The triangle fills the gap between the quadrangles: for k = 0 they are 0, 1, 2, 3 and 3,
        // 4, 5, 6, and the triangle 6, 0, 3 has the ring side 6–0 and one side on each of them.
        c.triangle = Tri{at(k + 6), at(k), at(k + 3)};
      }
    }
    out.push_back(c);
  }
  return out;
}

double recut_quality(const RecutCandidate& candidate, std::span<const Point2> p) {
  double q = kInfinity;
  for (std::size_t i = 0; i < candidate.quad_count; ++i) {
    const Quad& c = candidate.quads[i];
    // Zero marks the cut as unusable, since the caller drops candidates that score 0 or less. A
    // clockwise triangle ends up there too through its negative quality.
    if (!quad_is_convex(p[c[0]], p[c[1]], p[c[2]], p[c[3]])) return 0.0;
    q = min_skip_nan(q, quad_quality(p[c[0]], p[c[1]], p[c[2]], p[c[3]]));
  }
  if (candidate.triangle) {
    const Tri& t = *candidate.triangle;
    q = min_skip_nan(q, triangle_quality(p[t[0]], p[t[1]], p[t[2]]));
  }
  return q;
}

std::optional<std::vector<std::uint32_t>> recut_star(CleanupMesh& mesh, const NodeCells& node_cells,
                                                     std::span<const std::int64_t> valence,
                                                     std::span<const std::int64_t> ideal,
                                                     std::span<const std::uint32_t> centres,
                                                     std::span<const std::uint32_t> star,
                                                     std::span<const std::uint32_t> ring) {
  // Expects live star cells and a counter-clockwise ring, which both callers check beforehand. The
  // candidates carry node numbers taken from the ring, not positions in it.
  const std::vector<RecutCandidate> candidates = recut_candidates(ring);
  if (candidates.empty()) return std::nullopt;
  const auto quality_of = [&](std::uint32_t tag) { return cell_quality(tag, mesh.points, mesh.quads, mesh.triangles); };

  std::vector<std::uint32_t> star_quads, star_tris;
  double before_star = kInfinity;
  for (const std::uint32_t tag : star) {
    before_star = min_skip_nan(before_star, quality_of(tag));
    (tag & 1u ? star_tris : star_quads).push_back(tag);
  }
  // Sorted so that the new cells go into the lowest slots, whatever order the star came in.
  std::sort(star_quads.begin(), star_quads.end());
  std::sort(star_tris.begin(), star_tris.end());

  // How many star cells each ring node has now; the score sets this against the number it would
  // have after the cut.
  std::vector<std::int64_t> old_count(ring.size(), 0);
  for (std::size_t i = 0; i < ring.size(); ++i)
    for (const std::uint32_t tag : star) old_count[i] += contains(mesh.corners(tag), ring[i]) ? 1 : 0;
  const auto sq = [](std::int64_t x) { return x * x; };

  const RecutCandidate* best = nullptr;
  std::int64_t best_score = 0;
  double best_q = 0.0;
  for (const RecutCandidate& c : candidates) {
    // A star whose cells do not border its polygon may free too few slots.
    if (c.quad_count > star_quads.size() || (c.triangle && star_tris.empty())) continue;
    const double q = recut_quality(c, mesh.points);
    if (q <= 0.0) continue;
    std::int64_t score = 0;
    // The centres vanish, so their whole squared deviation is gained: a node of valence 3 with
    // ideal 4 adds 1.
    for (const std::uint32_t v : centres) score += sq(valence[v] - ideal[v]);
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const std::uint32_t r = ring[i];
      std::int64_t fresh = 0;
      for (std::size_t k = 0; k < c.quad_count; ++k) fresh += contains(c.quads[k], r) ? 1 : 0;
      if (c.triangle) fresh += contains(*c.triangle, r) ? 1 : 0;
      // Three quadrangles around a centre give a ring 0..5 with spokes to 0, 2 and 4, whose old
      // counts are 2. The cut 0–3 leaves node 0 as it was, gives node 3 one cell more and takes
      // one from nodes 2 and 4. If node 2 had valence 5 with ideal 4, it adds 1 − 0 = 1.
      score += sq(valence[r] - ideal[r]) - sq(valence[r] + fresh - old_count[i] - ideal[r]);
    }
    if (best == nullptr || score > best_score || (score == best_score && q > best_q)) {
      best = &c;
      best_score = score;
      best_q = q;
    }
  }
  // Valences that do not improve are accepted only when the worst cell of the new cut scores above
  // the worst of the old star.
  if (best == nullptr || !(best_score > 0 || std::isnan(best_q) || before_star < best_q)) return std::nullopt;

  std::vector<std::uint32_t> judged;
  // The live cells around the star share ring nodes, so relaxing the ring reshapes them too. They
  // enter the quality before and after, or a collapse could spoil its surroundings unnoticed.
  for (const std::uint32_t r : ring)
    for (const std::uint32_t tag : node_cells[r])
      if (!contains(star, tag) && !contains(judged, tag) && mesh.alive(tag)) judged.push_back(tag);
  double before = kInfinity;
  for (const std::uint32_t tag : judged) before = min_skip_nan(before, quality_of(tag));
  before = std::min(before, before_star);

  std::vector<Quad> saved_quads;
  std::vector<Tri> saved_tris;
  // Copied before the slots are overwritten, in the same sorted order in which the undo below
  // writes them back.
  for (const std::uint32_t tag : star_quads) saved_quads.push_back(mesh.quads[tag >> 1]);
  for (const std::uint32_t tag : star_tris) saved_tris.push_back(mesh.triangles[tag >> 1]);
  // The whole star is switched off first and the reused slots on again; what stays off are the
  // cells the collapse saves.
  for (const std::uint32_t tag : star) mesh.set_alive(tag, false);
  for (std::size_t k = 0; k < best->quad_count; ++k) {
    mesh.quads[star_quads[k] >> 1] = best->quads[k];
    mesh.set_alive(star_quads[k], true);
    judged.push_back(star_quads[k]);
  }
  if (best->triangle) {
    mesh.triangles[star_tris[0] >> 1] = *best->triangle;
    mesh.set_alive(star_tris[0], true);
    judged.push_back(star_tris[0]);
  }

  const std::vector<Point2> saved_points = gather_points(mesh.points, ring);
  // `judged` now holds the outer cells and the new ones, so a ring node is drawn towards its
  // neighbours on both sides of the ring.
  relax_ring(mesh.points, mesh.movable, ring, judged, mesh.quads, mesh.triangles);
  double after = kInfinity;
  for (const std::uint32_t tag : judged) after = min_skip_nan(after, quality_of(tag));
  // Equal quality keeps the collapse. Otherwise points, corners and flags return to their former
  // state; setting the whole star alive is right because it was alive on entry.
  if (before > after) {
    for (std::size_t i = 0; i < ring.size(); ++i) mesh.points[ring[i]] = saved_points[i];
    for (std::size_t k = 0; k < star_quads.size(); ++k) mesh.quads[star_quads[k] >> 1] = saved_quads[k];
    for (std::size_t k = 0; k < star_tris.size(); ++k) mesh.triangles[star_tris[k] >> 1] = saved_tris[k];
    for (const std::uint32_t tag : star) mesh.set_alive(tag, true);
    return std::nullopt;
  }
  return judged;
}

// Finds the outline of the star: a side that occurs once among its cells lies on the boundary, one
// that occurs twice is inside. The sides are then walked from the smallest node. The walk may go
// either way round, so the caller has to fix the direction.
std::optional<std::vector<std::uint32_t>> pair_star_ring(const CleanupMesh& mesh, std::span<const std::uint32_t> star) {
  std::vector<std::uint64_t> keys;
  for (const std::uint32_t tag : star) {
    const auto cell = mesh.corners(tag);
    for (std::size_t k = 0; k < cell.size(); ++k) {
      const std::uint32_t u = cell[k], v = cell[(k + 1) % cell.size()];
      keys.push_back((std::uint64_t{std::min(u, v)} << 32) | std::max(u, v));
    }
  }
  std::sort(keys.begin(), keys.end());
  struct Links {
    std::uint32_t node;
    std::vector<std::uint32_t> next;
  };
  std::vector<Links> links;
  const auto link = [&](std::uint32_t u, std::uint32_t v) {
    auto it = std::find_if(links.begin(), links.end(), [&](const Links& l) { return l.node == u; });
    if (it == links.end()) {
      links.push_back({u, {}});
      it = links.end() - 1;
    }
    it->next.push_back(v);
  };
  std::size_t boundary = 0;
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i + 1;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    if (j - i == 1) {
      const auto u = static_cast<std::uint32_t>(keys[i] >> 32), v = static_cast<std::uint32_t>(keys[i] & 0xffffffffu);
      link(u, v);
      link(v, u);
      ++boundary;
    }
    i = j;
  }
  if (links.empty()) return std::nullopt;
  // On a simple closed outline each node has two boundary sides; four would mean that the star
  // touches itself there.
  for (const Links& l : links)
    if (l.next.size() != 2) return std::nullopt;
  const auto next_of = [&](std::uint32_t u) -> const std::vector<std::uint32_t>& {
    const auto it = std::find_if(links.begin(), links.end(), [&](const Links& l) { return l.node == u; });
    PYM_ASSERT(it != links.end(), "cleanup: ring node missing from the star boundary");
    return it->next;
  };
  const std::uint32_t start =
      std::min_element(links.begin(), links.end(), [](const Links& a, const Links& b) { return a.node < b.node; })->node;
  std::vector<std::uint32_t> ring{start};
  std::uint32_t previous = start, current = next_of(start)[0];
  while (current != start) {
    if (ring.size() >= boundary) return std::nullopt;
    ring.push_back(current);
    const auto& next = next_of(current);
    // Goes on to the neighbour it did not just come from.
    const std::uint32_t step = next[0] != previous ? next[0] : next[1];
    previous = current;
    current = step;
  }
  // The walk closed before using up the boundary, so there is a second loop, for instance around a
  // hole in the star.
  if (ring.size() < boundary) return std::nullopt;
  return ring;
}

std::uint64_t collapse_node_pairs(CleanupMesh& mesh, const CancelCheck& check) {
  PassTables t(mesh, check);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::size_t i = 0; i < mesh.quads.size(); ++i) {
    if (i % 4096 == 0) check();
    if (mesh.quad_alive[i] != 1) continue;
    const Quad& q = mesh.quads[i];
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint32_t a = q[k], b = q[(k + 1) % 4];
      // Keeping the spelling a < b gives a pair a single form, so that the sort and unique below
      // can remove repeats.
      if (a >= b || mesh.movable[a] == 0 || mesh.movable[b] == 0) continue;
      const std::int64_t va = t.valence[a], vb = t.valence[b];
      // Leaves valences 3 and 3 or 3 and 4, both short of a regular interior pair in total. Four
      // quadrangles around a 3–3 pair have a ring of 6 nodes.
      if (va < 3 || va > 4 || vb < 3 || vb > 4 || va + vb > 7) continue;
      if (t.ideal[a] != 4 || t.ideal[b] != 4) continue;
      pairs.emplace_back(a, b);
    }
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

  std::uint64_t count = 0;
  std::vector<std::uint32_t> star;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i % 4096 == 0) check();
    const auto [a, b] = pairs[i];
    // An earlier collapse of this pass may have removed or touched one of the two.
    if (t.done[a] != 0 || t.done[b] != 0) continue;
    star.clear();
    for (const std::uint32_t v : {a, b})
      for (const std::uint32_t tag : t.node_cells[v])
        if (mesh.alive(tag) && !contains(star, tag)) star.push_back(tag);
    std::sort(star.begin(), star.end());
    // The two cells on the edge a–b belong to both nodes: valences 3 and 3 must give four
    // different cells. Another number means that the pair does not share exactly two.
    if (t.valence[a] + t.valence[b] != static_cast<std::int64_t>(star.size()) + 2) continue;
    auto ring = pair_star_ring(mesh, star);
    // recut_candidates has cuts for 3 to 7 nodes. Five quadrangles around a 3–4 pair have a ring
    // of 8 and are refused here, while one triangle among them brings it down to 7.
    if (!ring || ring->size() < 3 || ring->size() > 7) continue;
    // A third node inside the star would vanish with it, fixed or not.
    bool enclosed = false;
    for (const std::uint32_t tag : star)
      for (const std::uint32_t v : mesh.corners(tag))
        enclosed = enclosed || (v != a && v != b && !contains(*ring, v));
    if (enclosed) continue;
    std::vector<Point2> p = gather_points(mesh.points, *ring);
    double area = polygon_signed_area(p);
    if (area < 0.0) {
      std::reverse(ring->begin(), ring->end());
      // The points turn with the ring so that both keep the same order.
      std::reverse(p.begin(), p.end());
      area = polygon_signed_area(p);
    }
    // The negated comparison refuses a NaN area along with a zero one.
    if (!polygon_is_simple(p) || !(area > 0.0)) continue;
    const std::array<std::uint32_t, 2> centres{a, b};
    const auto judged = recut_star(mesh, t.node_cells, t.valence, t.ideal, centres, star, *ring);
    if (!judged) continue;
    // The lists follow the commit, so a later pair judges the cells this one wrote.
    t.commit(mesh, centres, star, *ring, *judged);
    ++count;
  }
  return count;
}

// Handles a movable node with three cells. From each cell it takes the corners after the centre as
// a chain and joins the chains end to start into the ring; a ring has 6 nodes for three
// quadrangles and one fewer for each triangle.
std::uint64_t collapse_single_nodes(CleanupMesh& mesh, const CancelCheck& check) {
  PassTables t(mesh, check);
  std::uint64_t count = 0;
  std::vector<std::vector<std::uint32_t>> chains(3);
  std::vector<std::uint32_t> ring;
  for (std::uint32_t c = 0; c < mesh.node_count(); ++c) {
    if (c % 4096 == 0) check();
    PYM_ASSERT(c < mesh.movable.size(), "cleanup: movable flags shorter than the node count");
    if (mesh.movable[c] == 0 || t.node_cells[c].size() != 3 || t.done[c] != 0) continue;
    const std::array<std::uint32_t, 3> star{t.node_cells[c][0], t.node_cells[c][1], t.node_cells[c][2]};
    if (!mesh.alive(star[0]) || !mesh.alive(star[1]) || !mesh.alive(star[2])) continue;
    if (star[0] == star[1] || star[0] == star[2] || star[1] == star[2]) continue;
    for (std::size_t s = 0; s < 3; ++s) {
      const auto cell = mesh.corners(star[s]);
      const std::size_t m = cell.size();
      const auto it = std::find(cell.begin(), cell.end(), c);
      PYM_ASSERT(it != cell.end(), "cleanup: a star cell does not contain its centre");
      const std::size_t k = static_cast<std::size_t>(it - cell.begin());
      chains[s].clear();
      // For a quadrangle c, x, y, z the chain is x, y, z; its two ends are the nodes joined to the
      // centre.
      for (std::size_t i = 1; i < m; ++i) chains[s].push_back(cell[(k + i) % m]);
    }
    std::array<std::size_t, 3> order{0, 0, 0};
    std::array<bool, 3> taken{true, false, false};
    bool linked = true;
    // Chains 1 2 3, 5 6 1 and 3 4 5 are taken in the order 0, 2, 1, since 3 leads to the third and
    // 5 to the second.
    for (std::size_t step = 1; step < 3 && linked; ++step) {
      const std::uint32_t last = chains[order[step - 1]].back();
      linked = false;
      for (std::size_t s = 0; s < 3; ++s) {
        if (!taken[s] && chains[s].front() == last) {
          order[step] = s;
          taken[s] = true;
          linked = true;
          break;
        }
      }
    }
    // The last chain must lead back to the first. At a node on the mesh boundary the cells leave a
    // gap, so no ring closes.
    if (!linked || chains[order[2]].back() != chains[order[0]].front()) continue;
    ring.clear();
    ring.push_back(chains[order[0]].front());
    for (const std::size_t s : order) ring.insert(ring.end(), chains[s].begin() + 1, chains[s].end());
    // Each chain was added without its first node, the end of the chain before. The last one ends
    // on the starting node again, which goes: 1 2 3 4 5 6 1 becomes 1 2 3 4 5 6.
    ring.pop_back();
    bool distinct = true;
    for (std::size_t i = 0; i < ring.size() && distinct; ++i)
      for (std::size_t j = i + 1; j < ring.size() && distinct; ++j) distinct = ring[i] != ring[j];
    if (!distinct || ring.size() < 3) continue;
    const std::vector<Point2> p = gather_points(mesh.points, ring);
    // The chains follow the cells' own turning, so no reversal is tried here; a ring that comes
    // out clockwise or crosses itself is passed over.
    if (!polygon_is_simple(p) || !(polygon_signed_area(p) > 0.0)) continue;
    const std::array<std::uint32_t, 1> centres{c};
    const auto judged = recut_star(mesh, t.node_cells, t.valence, t.ideal, centres, star, ring);
    if (!judged) continue;
    t.commit(mesh, centres, star, ring, *judged);
    ++count;
  }
  return count;
}

}  // namespace pym::paving
