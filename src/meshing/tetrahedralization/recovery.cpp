/*
 * Forces envelope edges and facets into a tetrahedral mesh without adding points, and lists those
 * that would not go in. Each pass works through the sorted envelope edges first and the facets
 * second. An edge or facet is tried with cheap local flips and edge removals before a pocket of
 * cells around it is emptied and filled again, the pocket growing until a fill is accepted or a
 * size limit is passed. Envelope facets that are already faces are kept out of the flips and
 * handed to each fill as required faces. Failed re-fills are remembered across passes by a picture
 * of the cells they read, so they are tried again only once those cells differ.
 */
#include "meshing/tetrahedralization/recovery.hpp"

#include <algorithm>
#include <optional>

#include "base/error.hpp"
#include "meshing/tetrahedralization/fill.hpp"
#include "meshing/tetrahedralization/flips.hpp"
#include "meshing/tetrahedralization/intersect.hpp"
#include "meshing/tetrahedralization/surface.hpp"

namespace pym::mesh_ops::internal::tet {

namespace {

// Cells reached from `start` through cells that `keep` accepts; the accepted ones, ascending.
template <class Keep>
std::vector<std::uint32_t> corridor(TetMesh& mesh, std::vector<std::uint32_t> stack, Keep&& keep) {
  // Cells seen in this call carry its generation; reused between calls on this thread.
  thread_local std::vector<std::uint32_t> seen_in;
  thread_local std::uint32_t generation = 0;
  // The stamps only grow and are shared by every mesh used on this thread. New slots get 0, which
  // is never a current generation, so they read as unseen.
  if (seen_in.size() < mesh.cells.size()) seen_in.resize(mesh.cells.size(), 0);
  // When the counter wraps to 0, stamps from old calls could match again, so all are cleared and
  // counting restarts at 1.
  if (++generation == 0) {
    std::fill(seen_in.begin(), seen_in.end(), 0);
    generation = 1;
  }
  const auto first_seen = [&](std::uint32_t c) {
    if (seen_in[c] == generation) return false;
    seen_in[c] = generation;
    return true;
  };
  // Stamping the start cells keeps neighbours from pushing them again. It does not drop repeats
  // within the start list itself, so callers must pass each cell once.
  for (const std::uint32_t c : stack) (void)first_seen(c);
  std::vector<std::uint32_t> kept;
  while (!stack.empty()) {
    const std::uint32_t c = stack.back();
    stack.pop_back();
    PYM_ASSERT(mesh.live(c), "live cell");
    // A rejected cell keeps its stamp, so `keep` runs once for it, and the walk does not go on
    // through it.
    if (!keep(c)) continue;
    kept.push_back(c);
    for (const std::uint32_t n : mesh.cells[c].neighbors)
      if (n != NO_CELL && first_seen(n)) stack.push_back(n);
  }
  // Ascending ids make the result independent of the order of the walk.
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace

std::vector<std::uint32_t> edge_corridor(TetMesh& mesh, std::uint32_t a, std::uint32_t b) {
  PYM_ASSERT(a < mesh.points.size() && b < mesh.points.size(), "edge_corridor: vertex id out of range");
  const Point3 &pa = mesh.points[a], &pb = mesh.points[b];
  // The whole star of a is accepted without a geometric test, and so is a cell of b's star once
  // reached. Elsewhere testing the four faces is enough: both ends are mesh vertices, so the
  // segment cannot enter such a cell without meeting a face.
  return corridor(mesh, mesh.star(a), [&](std::uint32_t c) {
    if (mesh.cells[c].holds(a) || mesh.cells[c].holds(b)) return true;
    for (int f = 0; f < 4; ++f) {
      const Tri t = mesh.face_vertices(c, f);
      if (segment_meets_triangle(pa, pb, Triangle{mesh.points[t[0]], mesh.points[t[1]], mesh.points[t[2]]})) return true;
    }
    return false;
  });
}

bool crosses_facet_interior(std::span<const Point3> points, std::uint32_t t, std::uint32_t u, const Tri& f) {
  PYM_ASSERT(t < points.size() && u < points.size() && f[0] < points.size() && f[1] < points.size() && f[2] < points.size(),
             "crosses_facet_interior: vertex id out of range");
  return segment_crosses_triangle(points[t], points[u], points[f[0]], points[f[1]], points[f[2]]);
}

std::vector<std::uint32_t> grow_cavity(std::span<const TetCell> cells, std::span<const std::uint32_t> list) {
  // `known` is a sorted copy for the binary search below, while `out` starts as the list itself.
  // With list {7, 3} and neighbours 3, 7, 9 and 12 the result is {3, 7, 9, 12}.
  std::vector<std::uint32_t> out(list.begin(), list.end()), known(list.begin(), list.end()), next;
  std::sort(known.begin(), known.end());
  next.reserve(4 * list.size());
  for (const std::uint32_t c : list) {
    PYM_ASSERT(c < cells.size(), "grow_cavity: cell id out of range");
    for (const std::uint32_t n : cells[c].neighbors)
      if (n != NO_CELL) next.push_back(n);
  }
  std::sort(next.begin(), next.end());
  next.erase(std::unique(next.begin(), next.end()), next.end());
  for (const std::uint32_t n : next)
    if (!std::binary_search(known.begin(), known.end(), n)) out.push_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

// Returns the first region past the limit, not the last one within it. With a limit of 16 and
// sizes 10, 15, 23 it gives the 23 cells: a re-fill tries 10 and 15, but must also build the 23 to
// learn that it has to stop.
std::vector<std::uint32_t> last_growth(std::span<const TetCell> cells, std::span<const std::uint32_t> start,
                                       std::size_t max_cells) {
  std::vector<std::uint32_t> region(start.begin(), start.end());
  for (;;) {
    std::vector<std::uint32_t> next = grow_cavity(cells, region);
    // Growth only adds cells, so an equal size means nothing is left to reach. The test comes
    // before the move, which empties `next`.
    const bool end = next.size() > max_cells || next.size() == region.size();
    region = std::move(next);
    if (end) return region;
  }
}

bool try_remove_edge(TetMesh& mesh, std::uint32_t vi, std::uint32_t vj, const EnvelopeTables& tables,
                     std::size_t max_cavity_cells, FailedRemovals* failed) {
  // Only facets that are faces of the mesh right now protect the edge; a facet still to be
  // recovered does not. The table is keyed with the smaller vertex first.
  if (const auto it = tables.edge_facets.find(EdgeKey{std::min(vi, vj), std::max(vi, vj)}); it != tables.edge_facets.end())
    for (const Tri& f : it->second)
      if (!cells_on_face(mesh, f[0], f[1], f[2]).empty()) return false;
  if (remove_edge(mesh, vi, vj, tables, max_cavity_cells, std::nullopt, failed).done) return true;
  std::vector<std::uint32_t> fan;
  for (const std::uint32_t c : mesh.star(vi))
    if (mesh.cells[c].holds(vj)) fan.push_back(c);
  std::sort(fan.begin(), fan.end());
  // When the edge cannot be removed outright, a face holding it is flipped. The two cells on that
  // face become three, of which one holds the edge, so a fan of 5 cells drops to 4. The edge
  // itself is still there although true is returned; callers loop and try the removal again on the
  // smaller fan.
  for (const std::uint32_t c : fan) {
    PYM_ASSERT(mesh.live(c), "live fan cell");
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t opposite = mesh.cells[c].vertices[static_cast<std::size_t>(i)];
      // Face i lies opposite vertex i, so it holds the edge only when that vertex is neither end.
      // Two faces of each fan cell pass.
      if (opposite == vi || opposite == vj) continue;
      if (tables.facet_keys.contains(face_key(mesh.face_vertices(c, i)))) continue;
      if (flip_2_3(mesh, c, i).done) return true;
    }
  }
  return false;
}

namespace {

// What the repair steps of an edge read besides the mesh watched: the points and the failed
// re-fills (a set that only grows, so its size tells it).
class StepState {
 public:
  void take(TetMesh& mesh, const FailedRemovals* failed) {
    watch_.begin(mesh);
    points_ = mesh.points.size();
    failed_ = failed ? failed->size() : 0;
  }
  bool same(const TetMesh& mesh, const FailedRemovals* failed) const {
    // The plain counts are compared first, so the watch is asked only when they agree. No failure
    // set counts as size 0 here and in `take`.
    return points_ == mesh.points.size() && failed_ == (failed ? failed->size() : 0) && watch_.unchanged();
  }

 private:
  TetWatch watch_;
  std::size_t points_ = 0, failed_ = 0;
};

// The flips that may open the way for edge ab through its corridor: a 2-3 flip of a face the edge
// crosses, else the removal of an edge it crosses in one plane. True when one applied.
bool flip_in_corridor(TetMesh& mesh, std::uint32_t a, std::uint32_t b, std::span<const std::uint32_t> corridor,
                      const EnvelopeTables& tables, std::size_t max_cavity_cells, FailedRemovals* failed) {
  const auto& p = mesh.points;
  // Returns at the first change, because the corridor's cell ids may be gone after it. The caller
  // works out a new corridor at its next step.
  for (const std::uint32_t c : corridor)
    for (int f = 0; f < 4; ++f) {
      const Tri t = mesh.face_vertices(c, f);
      // A face with a or b as a corner is touched by the segment at that corner, so it is no face
      // to flip out of the way.
      if (t[0] == a || t[1] == a || t[2] == a || t[0] == b || t[1] == b || t[2] == b) continue;
      if (tables.facet_keys.contains(face_key(t))) continue;
      if (crosses_facet_interior(p, a, b, t) && flip_2_3(mesh, c, f).done) return true;
    }
  constexpr int kPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  // Where ab passes exactly through a mesh edge it meets the faces there on their border, which
  // the strict test above does not count. Those edges are looked for here.
  for (const std::uint32_t c : corridor) {
    PYM_ASSERT(mesh.live(c), "live corridor cell");
    for (const auto& [i, j] : kPairs) {
      const std::uint32_t vi = mesh.cells[c].vertices[i], vj = mesh.cells[c].vertices[j];
      if (vi == a || vi == b || vj == a || vj == b) continue;
      if (!coplanar_segments_cross(p[a], p[b], p[vi], p[vj])) continue;
      if (try_remove_edge(mesh, vi, vj, tables, max_cavity_cells, failed)) return true;
    }
  }
  return false;
}

// The corridor of edge ab, grown until a fill of it holds the edge and goes in. The cavities tried
// grow from the corridor whatever the fills find: the last one fixes them, and a failure is kept
// under its picture.
bool refill_with_edge(TetMesh& mesh, std::uint32_t a, std::uint32_t b, std::vector<std::uint32_t> cavity,
                      const EnvelopeTables& tables, std::size_t max_cavity_cells, FailedRemovals* failed) {
  std::vector<std::uint32_t> picture;
  if (failed) {
    // The leading NO_CELL sets edge pictures apart from facet pictures, which start with NO_CELL -
    // 1 in the same set. The cell limit is part of the key, since a failure under a small limit
    // says nothing about a larger one.
    const std::uint32_t head[4] = {NO_CELL, a, b, static_cast<std::uint32_t>(std::min<std::size_t>(max_cavity_cells, NO_CELL))};
    picture = FailedRemovals::picture(mesh, head, last_growth(mesh.cells, cavity, max_cavity_cells));
    if (failed->contains(picture)) return false;
  }
  FillConstraints constraints;
  constraints.required_edges = {{a, b}};
  for (;;) {
    const std::vector<Tri> faces = mesh.region_boundary_faces(cavity);
    // Worked out again for each cavity, since a larger one may take in more envelope facets that
    // the fill has to keep.
    constraints.required_faces = cavity_envelope_facets(mesh, cavity, tables);
    std::uint32_t budget = 3000;
    // A fill without the edge repairs nothing: the same cavity would be filled the same way at
    // every later step.
    const auto cells = fill_by_search(mesh.points, faces, constraints, budget);
    if (cells && std::any_of(cells->begin(), cells->end(), [&](const Quad& q) {
          return std::find(q.begin(), q.end(), a) != q.end() && std::find(q.begin(), q.end(), b) != q.end();
        })) {
      // After a refusal the loop goes on with the same cell ids, so it relies on a refused
      // replacement leaving the mesh as it was. The last argument forbids a change of the hull.
      try {
        (void)mesh.replace_cells(cavity, *cells, "an edge recovery", false);
        return true;
      } catch (const Error&) {
        // refused: grow and try again
      }
    }
    std::vector<std::uint32_t> grown = grow_cavity(mesh.cells, cavity);
    // The limit is tested on the grown cavity only. A corridor of 20 cells under a limit of 16 is
    // still filled once, and then given up.
    if (grown.size() > max_cavity_cells || grown.size() == cavity.size()) {
      if (failed) failed->insert(std::move(picture));
      return false;
    }
    cavity = std::move(grown);
  }
}

// One repair of edge ab; false when none applies. Kept out of line: inlined into the loop of
// recover_edge, GCC 12 takes a vector's release in it for a free of a non-heap pointer
// (-Wfree-nonheap-object).
[[gnu::noinline]] bool repair_step(TetMesh& mesh, std::uint32_t a, std::uint32_t b, const EnvelopeTables& tables,
                                   std::size_t max_cavity_cells, FailedRemovals* failed) {
  // The corridor is taken once and handed on from step to step, which holds only because each
  // repair that reports false has left the mesh unchanged. The re-fill comes last, and a limit of
  // 0 turns it off.
  std::vector<std::uint32_t> corridor = edge_corridor(mesh, a, b);
  if (flip_in_corridor(mesh, a, b, corridor, tables, max_cavity_cells, failed)) return true;
  if (surface_recut(mesh, a, b, tables, max_cavity_cells)) return true;
  // Every repair above left the mesh as it was: the corridor is still the same.
  if (max_cavity_cells == 0 || corridor.empty()) return false;
  return refill_with_edge(mesh, a, b, std::move(corridor), tables, max_cavity_cells, failed);
}

}  // namespace

void recover_edge(TetMesh& mesh, std::uint32_t a, std::uint32_t b, const EnvelopeTables& tables,
                  std::size_t max_cavity_cells, std::size_t max_edge_steps, FailedRemovals* failed,
                  const CancelCheck& cancel) {
  // Each step is a function of the state it starts from, so a state met again starts a cycle
  // that never gives the edge. The state is kept at steps 8, 16, 32, ...; once one comes back the
  // steps end where the whole budget would have left the cycle.
  constexpr std::size_t kFirstKept = 8;
  StepState kept;
  std::size_t kept_at = 0, limit = max_edge_steps;
  for (std::size_t steps = 0; steps < limit && !mesh.has_edge(a, b); ++steps) {
    // Looks for a cycle only while the limit is still the full budget; once it has been cut, the
    // remaining steps simply run out.
    if (limit == max_edge_steps && steps >= kFirstKept) {
      if (kept_at != 0 && kept.same(mesh, failed)) {
        const std::size_t period = steps - kept_at;
        // Example: with 512 steps, a state kept at step 8 and met again at step 13 has period 5.
        // Of the 499 steps left, 499 % 5 = 4 matter, so the limit becomes 17 and the mesh ends as
        // it would have after step 512. A remainder of 0 means it is already in that state.
        limit = steps + (max_edge_steps - steps) % period;
        if (steps == limit) return;
      } else if ((steps & (steps - 1)) == 0) {
        // Taken when the step count is a power of two. The state kept at 16 is compared at steps
        // 17 to 32, so the gap doubles each time and longer cycles are found later.
        kept.take(mesh, failed);
        kept_at = steps;
      }
    }
    cancel();
    // False means that nothing changed, so another step would fail in the same way.
    if (!repair_step(mesh, a, b, tables, max_cavity_cells, failed)) return;
  }
}

std::vector<std::uint32_t> grow_through_faces(TetMesh& mesh, std::span<const std::uint32_t> region,
                                              std::span<const Tri> missing) {
  std::vector<std::uint32_t> grown(region.begin(), region.end());
  for (const Tri& f : missing)
    for (const auto& [c, position] : cells_on_face(mesh, f[0], f[1], f[2]))
      if (std::find(grown.begin(), grown.end(), c) == grown.end()) grown.push_back(c);
  // No missing face led outside the region, or none was given, so a whole layer is added instead.
  // Without this the callers would see an unchanged size and give up.
  if (grown.size() == region.size()) return grow_cavity(mesh.cells, region);
  return grown;
}

bool refill_region(TetMesh& mesh, std::span<const std::uint32_t> region, std::span<const Tri> delaunay_faces,
                   const std::vector<Tri>* search_faces, const FillConstraints& constraints, std::string_view label,
                   bool allow_hull_change, std::vector<Tri>& missing) {
  // The Delaunay fill goes first. The search runs only when that fails, on its own set of faces,
  // which may differ from the Delaunay ones.
  FillOutcome d = fill_by_delaunay(mesh.points, delaunay_faces, constraints);
  std::vector<Quad> cells;
  missing.clear();
  if (d.filled) {
    cells = std::move(d.cells);
  } else {
    missing = std::move(d.missing);
    std::uint32_t budget = 3000;
    if (search_faces)
      if (auto s = fill_by_search(mesh.points, *search_faces, constraints, budget)) cells = std::move(*s);
  }
  if (cells.empty()) return false;
  try {
    (void)mesh.replace_cells(region, cells, label, allow_hull_change);
    return true;
  } catch (const Error&) {
    // The missing faces belong to a fill that was not the obstacle here. Cleared, they make
    // grow_through_faces add a full layer.
    missing.clear();
    return false;
  }
}

std::vector<std::uint32_t> facet_star_cells(TetMesh& mesh, const Tri& f) {
  std::vector<std::uint32_t> out;
  for (const std::uint32_t v : f)
    for (const std::uint32_t c : mesh.star(v))
      if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  return out;
}

bool is_unrecovered_facet(TetMesh& mesh, const Tri& f) {
  // A facet lacking one of its edges is not counted here: that edge is reported in its place.
  return cells_on_face(mesh, f[0], f[1], f[2]).empty() && mesh.has_edge(f[0], f[1]) && mesh.has_edge(f[1], f[2]) &&
         mesh.has_edge(f[2], f[0]);
}

namespace {

// The most cells a facet's failed re-fills are remembered by.
constexpr std::size_t kMostPictured = 4096;

// A segment between two cell vertices that keeps facet f out of the mesh, or none.
std::optional<EdgePair> facet_blocker(TetMesh& mesh, const Tri& f, std::span<const std::uint32_t> cells) {
  constexpr int kPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  const auto& p = mesh.points;
  const auto in_f = [&](std::uint32_t v) { return v == f[0] || v == f[1] || v == f[2]; };
  // First the edges that pierce the facet. One that shares a corner with it cannot cross its
  // inside strictly, so it is skipped.
  for (const std::uint32_t c : cells)
    for (const auto& [k, l] : kPairs) {
      const std::uint32_t t = mesh.cells[c].vertices[k], u = mesh.cells[c].vertices[l];
      if (in_f(t) || in_f(u)) continue;
      if (crosses_facet_interior(p, t, u, f)) return EdgePair{t, u};
    }
  // The second search is for edges lying in the facet's plane, which the piercing test does not
  // find. It works in two coordinates chosen for this facet.
  const auto axes = projection_axes(p[f[0]], p[f[1]], p[f[2]]);
  const auto pr = [&](std::uint32_t v) { return Point2{p[v][axes[0]], p[v][axes[1]]}; };
  const Point2 A = pr(f[0]), B = pr(f[1]), C = pr(f[2]);
  const auto strictly_inside = [&](const Point2& x) {
    const double o1 = orient2d(A, B, x), o2 = orient2d(B, C, x), o3 = orient2d(C, A, x);
    // Both signs are accepted, because the projection may turn the facet's winding round.
    return (o1 > 0 && o2 > 0 && o3 > 0) || (o1 < 0 && o2 < 0 && o3 < 0);
  };
  for (const std::uint32_t c : cells)
    for (const auto& [k, l] : kPairs) {
      const std::uint32_t t = mesh.cells[c].vertices[k], u = mesh.cells[c].vertices[l];
      // Only the facet's own edges are skipped. An edge with one corner in common may still run
      // through the facet, as one from C out across AB does.
      if (in_f(t) && in_f(u)) continue;
      if (orient3d(p[f[0]], p[f[1]], p[f[2]], p[t]) != 0 || orient3d(p[f[0]], p[f[1]], p[f[2]], p[u]) != 0) continue;
      const Point2 T = pr(t), U = pr(u);
      if (strictly_inside(T) || strictly_inside(U)) return EdgePair{t, u};
      // Both products must be negative, so each segment separates the other's ends. Segments that
      // merely touch at an end give 0 and do not block.
      for (const auto& [P, Q] : {std::pair{A, B}, std::pair{B, C}, std::pair{C, A}})
        if (orient2d(P, Q, T) * orient2d(P, Q, U) < 0 && orient2d(T, U, P) * orient2d(T, U, Q) < 0) return EdgePair{t, u};
    }
  return std::nullopt;
}

void recover_facet(TetMesh& mesh, const Tri& f, const EnvelopeTables& tables, const RecoveryEffort& effort,
                   FailedRemovals& failed, const CancelCheck& cancel) {
  const auto present = [&] { return !cells_on_face(mesh, f[0], f[1], f[2]).empty(); };
  if (present()) return;
  // The stars are read again at every attempt, since a removal changes the cells around the facet.
  // Leaving the loop by break is no failure yet: the re-fill below still gets its turn.
  for (std::size_t attempt = 0; attempt < effort.max_edge_steps; ++attempt) {
    if (present()) return;
    // The caller has just run `cancel` before the first attempt.
    if (attempt > 0) cancel();
    const auto blocker = facet_blocker(mesh, f, facet_star_cells(mesh, f));
    if (!blocker || !try_remove_edge(mesh, (*blocker)[0], (*blocker)[1], tables, effort.max_cavity_cells, &failed)) break;
  }
  if (present() || effort.max_cavity_cells == 0) return;
  const auto& p = mesh.points;
  std::vector<std::uint32_t> cells = corridor(mesh, facet_star_cells(mesh, f), [&](std::uint32_t c) {
    const TetCell& cell = mesh.cells[c];
    if (cell.holds(f[0]) || cell.holds(f[1]) || cell.holds(f[2])) return true;
    const Triangle facet{p[f[0]], p[f[1]], p[f[2]]};
    for (int k = 0; k < 4; ++k) {
      const Tri t = mesh.face_vertices(c, k);
      if (triangles_meet(facet, Triangle{p[t[0]], p[t[1]], p[t[2]]})) return true;
    }
    return false;
  });
  if (cells.empty()) return;
  // Each region tried takes cells next to the one before and stops past the limit, so the
  // corridor's neighbours to that depth fix what the re-fills read (when they are not too many).
  std::vector<std::uint32_t> picture;
  {
    // Each growth adds at least one cell, so with 10 cells and a limit of 16, 16 - 10 + 1 = 7
    // layers are enough to pass the limit. A corridor already over it is grown once.
    const std::size_t depth = effort.max_cavity_cells >= cells.size() ? effort.max_cavity_cells - cells.size() + 1 : 1;
    std::vector<std::uint32_t> ball = cells;
    for (std::size_t d = 0; d < depth && ball.size() <= kMostPictured; ++d) {
      std::vector<std::uint32_t> next = grow_cavity(mesh.cells, ball);
      if (next.size() == ball.size()) break;
      ball = std::move(next);
    }
    // Past this size no picture is made: the re-fills still run, but their failure is not
    // remembered.
    if (ball.size() <= kMostPictured) {
      const std::uint32_t head[5] = {NO_CELL - 1, f[0], f[1], f[2],
                                     static_cast<std::uint32_t>(std::min<std::size_t>(effort.max_cavity_cells, NO_CELL))};
      picture = FailedRemovals::picture(mesh, head, ball);
      if (failed.contains(picture)) return;
    }
  }
  const auto give_up = [&] {
    if (!picture.empty()) failed.insert(std::move(picture));
  };
  for (;;) {
    cancel();
    const std::vector<Tri> faces = mesh.region_boundary_faces(cells);
    FillConstraints constraints;
    constraints.required_faces = cavity_envelope_facets(mesh, cells, tables);
    constraints.required_faces.push_back(f);
    // The Delaunay fill gets the facet as a wall inside the cavity, once in each winding so that
    // it bounds the cells on both sides. The search gets the plain boundary and knows the facet
    // only as a required face.
    std::vector<Tri> walled = faces;
    walled.push_back(f);
    walled.push_back({f[0], f[2], f[1]});
    std::vector<Tri> missing;
    if (refill_region(mesh, cells, walled, &faces, constraints, "a facet recovery", false, missing)) return;
    std::vector<std::uint32_t> grown = grow_through_faces(mesh, cells, missing);
    // As for edges, the first region is tried whatever its size, and the limit applies to the
    // grown ones.
    if (grown.size() > effort.max_cavity_cells || grown.size() == cells.size()) return give_up();
    cells = std::move(grown);
  }
}

}  // namespace

namespace {

std::vector<SurfaceSplit> recover(TetMesh& mesh, const Envelope& envelope, const RecoveryEffort& effort,
                                  const CancelCheck& cancel) {
  std::vector<EdgeKey> edges;
  edges.reserve(3 * envelope.facets.size());
  // Each edge is stored with its smaller vertex first, so the two facets sharing it give equal
  // keys and the duplicate is dropped below.
  for (const Tri& f : envelope.facets)
    for (int k = 0; k < 3; ++k) edges.push_back({std::min(f[k], f[(k + 1) % 3]), std::max(f[k], f[(k + 1) % 3])});
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  const EnvelopeTables tables(envelope.facets);
  FailedRemovals failed;  // points do not move here
  // The largest value, so that the first pass always counts as progress.
  std::size_t previous = static_cast<std::size_t>(-1);
  for (std::size_t pass = 0; pass < effort.passes; ++pass) {
    for (const EdgeKey& e : edges) {
      cancel();
      if (!mesh.has_edge(e[0], e[1]))
        recover_edge(mesh, e[0], e[1], tables, effort.max_cavity_cells, effort.max_edge_steps, &failed, cancel);
    }
    for (const Tri& f : envelope.facets) {
      cancel();
      recover_facet(mesh, f, tables, effort, failed, cancel);
    }
    // Counted afresh over all facets after the pass. Passes go on only while the count falls: 9,
    // 4, 4 missing ends after the third.
    std::size_t missing = 0;
    for (const Tri& f : envelope.facets) missing += cells_on_face(mesh, f[0], f[1], f[2]).empty();
    if (missing == 0) return {};
    if (missing >= previous) break;
    previous = missing;
  }
  std::vector<SurfaceSplit> out;
  // Every missing facet is covered by this list, either by itself or through a missing edge of its
  // own, so the list is not empty when a facet is missing.
  for (const EdgeKey& e : edges)
    if (!mesh.has_edge(e[0], e[1])) out.push_back({SurfaceSplit::Edge, {e[0], e[1], 0}});
  for (const Tri& f : envelope.facets)
    if (is_unrecovered_facet(mesh, f)) out.push_back({SurfaceSplit::Facet, f});
  return out;
}

}  // namespace

std::vector<SurfaceSplit> recover_boundary(TetMesh& mesh, const Envelope& envelope, const RecoveryEffort& effort,
                                           const CancelCheck& cancel) {
  std::vector<SurfaceSplit> out = recover(mesh, envelope, effort, cancel);
#ifdef PYM_TEST_HOOKS
  if (force_missing) force_missing(envelope, out);
#endif
  return out;
}

}  // namespace pym::mesh_ops::internal::tet
