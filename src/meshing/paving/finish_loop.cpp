#include "meshing/paving/finish_loop.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"
#include "meshing/paving/close.hpp"
#include "meshing/paving/fill_loop.hpp"
#include "meshing/paving/pairs_by_distance.hpp"
#include "meshing/planar.hpp"

namespace pym::paving::internal {

namespace {

double distance(const Point2& a, const Point2& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

// Adds the closed cells' new points, then (after `before_cells`) its quadrangles and triangles.
template <class F>
void commit(PavingMesh& mesh, const ClosedCells& cells, F&& before_cells) {
  for (const Point2& p : cells.new_points) mesh.add_node(p, 1, 0);
  before_cells();
  for (const Quad& q : cells.quads) mesh.add_quad(q);
  for (const Tri& t : cells.triangles) mesh.add_triangle(t);
}

void close_and_commit(PavingMesh& mesh, const std::vector<std::uint32_t>& ids) {
  ClosedCells cells;
  close_loop(mesh.points, ids, static_cast<std::uint32_t>(mesh.node_count()), cells, mesh.round_ranks);
  commit(mesh, cells, [] {});
}

// Chords longer than this many sizes, or a corner sharper than kNeedle (at a fixed node off the
// contour, a grid-core node, a quadrangle corner as near π too: the repair after paving cannot
// move it), make the closing of a simple loop give way to a fill at the size.
constexpr double kLongChord = 1.5;
constexpr double kNeedle = 0.1;  // radians, about 5.7°

double sharpest_corner(const PavingMesh& mesh, const ClosedCells& cells, std::uint32_t first) {
  double least = smallest_angle(mesh.points, cells, first);
  for (const Quad& q : cells.quads)
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint32_t v = q[k];
      if (v >= first || mesh.movable[v] || mesh.on_contour[v]) continue;
      const auto at = [&](std::uint32_t id) -> const Point2& {
        return id >= first ? cells.new_points[id - first] : mesh.points[id];
      };
      least = std::min(least, std::numbers::pi - corner_angle(at(q[(k + 3) % 4]), at(v), at(q[(k + 1) % 4])));
    }
  return least;
}

}  // namespace

void close_at_size(PavingMesh& mesh, const std::vector<std::uint32_t>& ids, double s) {
  const auto first = static_cast<std::uint32_t>(mesh.node_count());
  ClosedCells cells;
  close_loop(mesh.points, ids, first, cells, mesh.round_ranks);
  const bool coarse = longest_chord(mesh.points, ids, cells, first) > kLongChord * s;
  const double sharpest = sharpest_corner(mesh, cells, first);
  if (coarse || sharpest < kNeedle) {
    std::optional<ClosedCells> filled = fill_at_size(mesh.points, ids, first, s);
    if (filled && (coarse || sharpest_corner(mesh, *filled, first) > sharpest)) cells = std::move(*filled);
  }
  commit(mesh, cells, [] {});
}

namespace {

const Point2& closed_position(const PavingMesh& mesh, const ClosedCells& c, std::uint32_t id) {
  const auto big_n = static_cast<std::uint32_t>(mesh.node_count());
  return id >= big_n ? c.new_points[id - big_n] : mesh.points[id];
}

// Every quadrangle convex and every triangle counter-clockwise; `area` adds up what they cover.
bool cells_valid(const PavingMesh& mesh, const ClosedCells& out, double* area = nullptr) {
  const auto pos = [&](std::uint32_t id) -> const Point2& { return closed_position(mesh, out, id); };
  double sum = 0;
  for (const Quad& c : out.quads) {
    const std::array<Point2, 4> p{pos(c[0]), pos(c[1]), pos(c[2]), pos(c[3])};
    if (!quad_is_convex(p[0], p[1], p[2], p[3])) return false;
    sum += polygon_signed_area(p);
  }
  for (const Tri& c : out.triangles) {
    const std::array<Point2, 3> p{pos(c[0]), pos(c[1]), pos(c[2])};
    if (!(orient2d(p[0], p[1], p[2]) > 0)) return false;
    sum += polygon_signed_area(p);
  }
  if (area) *area = sum;
  return true;
}

// Closes a counter-clockwise loop that is not simple (it may pass a link both ways) when its
// cells come out valid and cover exactly its area; false with nothing changed otherwise.
bool close_checked(PavingMesh& mesh, const std::vector<std::uint32_t>& ids, double area, double s) {
  const auto first = static_cast<std::uint32_t>(mesh.node_count());
  ClosedCells cells;
  close_loop(mesh.points, ids, first, cells, mesh.round_ranks);
  double covered = 0;
  const bool sound = cells_valid(mesh, cells, &covered) && std::abs(covered - area) <= 1e-9 * area;
  const bool coarse = sound && longest_chord(mesh.points, ids, cells, first) > kLongChord * s;
  const double sharpest = sound ? sharpest_corner(mesh, cells, first) : 0.0;
  if (!sound || coarse || sharpest < kNeedle) {
    std::optional<ClosedCells> filled = fill_bridged_at_size(mesh.points, ids, first, s);
    if (filled && (!sound || coarse || sharpest_corner(mesh, *filled, first) > sharpest)) {
      commit(mesh, *filled, [] {});
      return true;
    }
  }
  if (!sound) return false;
  commit(mesh, cells, [] {});
  return true;
}

// Deletes the merged-away node's entry: position j when `keep_first`, else i.
void drop_position(std::vector<std::uint32_t>& ids, std::size_t i, std::size_t j, bool keep_first) {
  ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(keep_first ? j : i));
}

bool try_merge(PavingMesh& mesh, std::vector<std::uint32_t>& ids, std::size_t i, std::size_t j, bool collapse) {
  if (mesh.merge_nodes(ids[i], ids[j], collapse)) {
    drop_position(ids, i, j, true);
    return true;
  }
  if (mesh.merge_nodes(ids[j], ids[i], collapse)) {
    drop_position(ids, i, j, false);
    return true;
  }
  return false;
}

// Stage two: the loop closed together with the one cell on one of its edges.
bool absorb_neighbour(PavingMesh& mesh, const std::vector<std::uint32_t>& ids) {
  const std::size_t n = ids.size();
  const auto big_n = static_cast<std::uint32_t>(mesh.node_count());
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t u = ids[k], v = ids[(k + 1) % n];
    if (mesh.edge_cell_count(u, v) != 1) continue;
    std::vector<std::uint32_t> cell;
    std::optional<std::uint32_t> quad, tri;
    for (const std::uint32_t q : mesh.node_quads[u]) {
      const Quad& c = mesh.quads[q];
      if (std::find(c.begin(), c.end(), v) != c.end()) {
        quad = q;
        cell.assign(c.begin(), c.end());
        break;
      }
    }
    if (!quad) {
      for (const std::uint32_t t : mesh.node_triangles(u)) {
        const Tri& c = mesh.triangles()[t];
        if (std::find(c.begin(), c.end(), v) != c.end()) {
          tri = t;
          cell.assign(c.begin(), c.end());
          break;
        }
      }
    }
    if (cell.empty()) continue;
    std::vector<std::uint32_t> rest;
    for (std::size_t r = 2; r <= n; ++r) rest.push_back(ids[(k + r) % n]);
    if (mesh.edge_is_full(v, rest[0]) || mesh.path_has_full_edge(rest)) continue;
    const std::size_t m = cell.size();
    std::optional<std::size_t> p;
    for (std::size_t c = 0; c < m && !p; ++c) {
      const std::uint32_t x = cell[c], y = cell[(c + 1) % m];
      if ((x == u && y == v) || (x == v && y == u)) p = c;
    }
    if (!p) continue;
    std::vector<std::uint32_t> q;
    for (std::size_t c = 1; c <= m; ++c) q.push_back(cell[(*p + c) % m]);
    if (cell[*p] == v) {
      q.insert(q.end(), rest.begin(), rest.end() - 1);
    } else {
      q.insert(q.end(), rest.rbegin() + 1, rest.rend());
    }
    const std::vector<Point2> qp = node_positions(mesh.points, q);
    if (!(polygon_signed_area(qp) > 0) || !polygon_is_simple(qp)) continue;
    ClosedCells out;
    close_loop(mesh.points, q, big_n, out, mesh.round_ranks);
    if (!cells_valid(mesh, out)) continue;
    commit(mesh, out, [&] {
      if (quad) {
        mesh.remove_quad(*quad);
      } else {
        mesh.delete_triangle(*tri);
      }
    });
    return true;
  }
  return false;
}

// A thin loop the merges left open, of distinct nodes and with room on every edge, is closed all
// the same; the mending of the finished mesh re-cuts its flat cells with their neighbours.
void close_thin_rest(PavingMesh& mesh, const std::vector<std::uint32_t>& ids) {
  const std::size_t n = ids.size();
  if (n < 3) return;
  std::vector<std::uint32_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return;
  for (std::size_t k = 0; k < n; ++k)
    if (mesh.edge_is_full(ids[k], ids[(k + 1) % n])) return;
  close_and_commit(mesh, ids);
}

}  // namespace

std::string format_place(const Point2& p) {
  return "(" + format_fixed(p[0], 6) + ", " + format_fixed(p[1], 6) + ")";
}

Point2 mean_point(std::span<const Point2> pts) {
  double x = 0, y = 0;
  for (const Point2& p : pts) {
    x += p[0];
    y += p[1];
  }
  const auto n = static_cast<double>(std::max<std::size_t>(pts.size(), 1));
  return {x / n, y / n};
}

void finish_loop(PavingMesh& mesh, FrontStore& store, std::uint32_t head, double s, std::string_view name) {
  std::vector<std::uint32_t> ids = store.loop_nodes(store.walk(head));
  store.remove_loop(head);
  const std::size_t n = ids.size();
  const std::vector<Point2> pts = node_positions(mesh.points, ids);
  const double area = n >= 3 ? polygon_signed_area(pts) : 0.0;
  if (n >= 3 && area > 0 && polygon_is_simple(pts)) return close_at_size(mesh, ids, s);
  if (n >= 3 && area > 0 && close_checked(mesh, ids, area, s)) return;
  const double a = std::abs(area);
  double perimeter = 0;
  for (std::size_t k = 0; k < n; ++k) perimeter += distance(pts[k], pts[(k + 1) % n]);
  if (!(a <= s * 0.5 * 0.5 * perimeter)) {
    // A wide counter-clockwise loop whose closing is not sound is refused like a folded one.
    fail(std::string(name) + ": the advancing front folded onto itself near " +
         format_place(mesh.place(mean_point(pts))) +
         " in the meshing plane, leaving a region that cannot be filled. The contour there is too coarse or too "
         "uneven for the element size asked of it: discretise it closer to the target size, or ask for a larger "
         "one.");
  }
  // Stage one: pinch the closest non-neighbouring nodes together.
  while (ids.size() >= 4) {
    const std::size_t len = ids.size();
    std::uint32_t bi = 0, bj = 0;
    const bool found = visit_pairs_by_distance(
        node_positions(mesh.points, ids), 0.5 * s,
        [&](std::uint32_t i, std::uint32_t j) { return j >= i + 2 && !(i == 0 && j == len - 1); }, by_position,
        [&](std::uint32_t i, std::uint32_t j) {
          bi = i;
          bj = j;
          return true;
        });
    if (!found || !try_merge(mesh, ids, bi, bj, false)) break;
  }
  if (ids.size() < 3) return;
  if (absorb_neighbour(mesh, ids)) return;
  if (ids.size() == n && !(a > 0)) return close_thin_rest(mesh, ids);
  // Stage three: collapse the closest pairs while a loop edge carries one cell.
  const std::size_t rounds = ids.size();
  for (std::size_t round = 0; round < rounds && ids.size() > 2; ++round) {
    const std::size_t len = ids.size();
    bool open_edge = false;
    for (std::size_t k = 0; k < len && !open_edge; ++k) {
      const std::uint32_t u = ids[k], v = ids[(k + 1) % len];
      if (mesh.on_contour[u] && mesh.on_contour[v]) continue;
      open_edge = mesh.edge_cell_count(u, v) == 1;
    }
    if (!open_edge) return close_thin_rest(mesh, ids);
    const bool merged = visit_pairs_by_distance(
        node_positions(mesh.points, ids), 0.5 * s, [](std::uint32_t, std::uint32_t) { return true; }, by_position,
        [&](std::uint32_t i, std::uint32_t j) { return try_merge(mesh, ids, i, j, true); });
    if (!merged) return close_thin_rest(mesh, ids);
  }
}

}  // namespace pym::paving::internal
