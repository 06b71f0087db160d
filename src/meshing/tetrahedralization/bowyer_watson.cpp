// TetMesh::bowyer_watson: Delaunay insertion from a bootstrap tetrahedron, points taken in a
// biased randomized order along a Morton curve, cavities marked with the stamp protocol.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/saturate.hpp"
#include "meshing/tetrahedralization/delaunay.hpp"

namespace pym::mesh_ops::internal::tet {
namespace {

struct InsertionKey {
  std::uint64_t key;
  std::uint8_t level;
  std::uint32_t index;
};

std::uint64_t splitmix64(std::uint64_t i) {
  std::uint64_t z = i + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Bits 0..20 of q spread to every third bit.
std::uint64_t spread3(std::uint64_t q) {
  std::uint64_t out = 0;
  for (unsigned k = 0; k < 21; ++k) out |= ((q >> k) & 1u) << (3 * k);
  return out;
}

std::vector<InsertionKey> insertion_order(std::span<const Point3> points, const Point3& lo, const Point3& hi) {
  std::array<double, 3> scale{};
  for (std::size_t a = 0; a < 3; ++a) scale[a] = hi[a] - lo[a] > 0.0 ? 2097151.0 / (hi[a] - lo[a]) : 0.0;
  std::vector<InsertionKey> keys(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::uint64_t key = 0;
    for (std::size_t a = 0; a < 3; ++a) {
      const std::uint64_t q = std::uint64_t{saturating_cast<std::uint32_t>((points[i][a] - lo[a]) * scale[a])} & 0x1FFFFFu;
      key |= spread3(q) << a;
    }
    const auto t = static_cast<unsigned>(std::countr_zero(splitmix64(i) | (std::uint64_t{1} << 20)));
    keys[i] = {key, static_cast<std::uint8_t>(255 - t), static_cast<std::uint32_t>(i)};
  }
  std::sort(keys.begin(), keys.end(), [](const InsertionKey& a, const InsertionKey& b) {
    if (a.level != b.level) return a.level < b.level;
    if (a.key != b.key) return a.key < b.key;
    return a.index < b.index;
  });
  return keys;
}

// The input's bounding box corners.
std::pair<Point3, Point3> bounding_box(std::span<const Point3> input) {
  Point3 lo = input[0], hi = input[0];
  for (const Point3& p : input)
    for (std::size_t a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  return {lo, hi};
}

// The input's points, then the four corners of a bootstrap tetrahedron far around the box, and
// that one cell.
void bootstrap(TetMesh& m, std::span<const Point3> input, const Point3& lo, const Point3& hi) {
  const std::size_t n = input.size();
  m.points.reserve(n + 4);
  m.points.assign(input.begin(), input.end());
  Point3 c{};
  for (std::size_t a = 0; a < 3; ++a) c[a] = (lo[a] + hi[a]) * 0.5;
  const double dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
  const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
  const double s = std::max(d, DBL_MIN) * 3000.0 / 1.7320508075688772;
  m.points.push_back({c[0] + s, c[1] + s, c[2] + s});
  m.points.push_back({c[0] - s, c[1] + s, c[2] - s});
  m.points.push_back({c[0] + s, c[1] - s, c[2] - s});
  m.points.push_back({c[0] - s, c[1] - s, c[2] + s});
  const auto b = static_cast<std::uint32_t>(n);
  m.cells.push_back(TetCell{{b, b + 1, b + 2, b + 3}, {NO_CELL, NO_CELL, NO_CELL, NO_CELL}, false});
  m.stamps.assign(1, 0);
  m.vertex_cell.assign(n + 4, 0);
  m.last_cell = 0;
  m.stamp = 0;
}

// The cell holding p, walked to from the last cell made (or the first live one).
std::uint32_t locate(const TetMesh& m, const Point3& p) {
  std::uint32_t cur = m.last_cell;
  if (!m.live(cur)) {
    cur = NO_CELL;
    for (std::uint32_t id = 0; id < m.cells.size(); ++id)
      if (!m.cells[id].dead) {
        cur = id;
        break;
      }
    if (cur == NO_CELL) fail("triangulate_volume: the triangulation is empty");
  }
  // Walk towards p, rotating the first face tested so that the walk cannot cycle.
  const std::size_t limit = 8 * m.cells.size() + 63;
  for (std::size_t t = 0;; ++t) {
    std::uint32_t next = NO_CELL;
    bool crossed = false;
    for (std::size_t r = 0; r < 4; ++r) {
      const int f = static_cast<int>((t + r) % 4);
      const Tri fv = m.face_vertices(cur, f);
      if (orient3d(m.points[fv[0]], m.points[fv[1]], m.points[fv[2]], p) > 0.0) {
        crossed = true;
        next = m.cells[cur].neighbors[static_cast<std::size_t>(f)];
        break;
      }
    }
    if (!crossed) return cur;
    if (next == NO_CELL) fail("triangulate_volume: a point fell outside the bootstrap tetrahedron");
    if (t == limit) fail("triangulate_volume: point location did not converge (internal error)");
    cur = next;
  }
}

// The cavity: cells whose circumsphere holds p, grown across faces from the cell found.
void grow_cavity(TetMesh& m, std::uint32_t cur, const Point3& p, std::vector<std::uint32_t>& cavity,
                 std::vector<std::uint32_t>& stack) {
  m.next_stamp();
  m.mark(cur);
  cavity.assign(1, cur);
  stack.assign(1, cur);
  while (!stack.empty()) {
    const std::uint32_t a = stack.back();
    stack.pop_back();
    for (const std::uint32_t nb : m.cells[a].neighbors)  // the four load side by side
      if (nb != NO_CELL) __builtin_prefetch(&m.cells[nb]);
    for (std::size_t j = 0; j < 4; ++j) {
      const std::uint32_t nb = m.cells[a].neighbors[j];
      if (nb == NO_CELL || m.marked(nb)) continue;
      const Quad& v = m.cells[nb].vertices;
      if (insphere_sign(m.points[v[0]], m.points[v[1]], m.points[v[2]], m.points[v[3]], p) > 0) {
        m.mark(nb);
        cavity.push_back(nb);
        stack.push_back(nb);
      }
    }
  }
}

// Strips every cell with a bootstrap vertex (from id b on) and the bootstrap points, and hints
// each vertex at its last live cell.
void strip_bootstrap(TetMesh& m, std::size_t n) {
  const auto b = static_cast<std::uint32_t>(n);
  for (std::uint32_t id = 0; id < m.cells.size(); ++id) {
    TetCell& cell = m.cells[id];
    if (cell.dead) continue;
    if (std::none_of(cell.vertices.begin(), cell.vertices.end(), [&](std::uint32_t v) { return v >= b; })) continue;
    for (const std::uint32_t nb : cell.neighbors) {
      if (nb == NO_CELL) continue;
      for (std::uint32_t& back : m.cells[nb].neighbors)
        if (back == id) back = NO_CELL;
    }
    cell.dead = true;
    m.free_cells.push_back(id);
  }
  m.points.resize(n);
  m.vertex_cell.assign(n, NO_CELL);
  m.last_cell = NO_CELL;
  for (std::uint32_t id = 0; id < m.cells.size(); ++id) {
    if (m.cells[id].dead) continue;
    if (m.last_cell == NO_CELL) m.last_cell = id;
    for (const std::uint32_t v : m.cells[id].vertices) m.vertex_cell[v] = id;
  }
  if (m.last_cell == NO_CELL) m.last_cell = 0;
}

}  // namespace

TetMesh TetMesh::bowyer_watson(std::span<const Point3> input, const CancelCheck& check) {
  const std::size_t n = input.size();
  if (n < 4) fail("triangulate_volume: a tetrahedralization needs at least 4 points, got " + std::to_string(n));
  PYM_ASSERT(n < NO_CELL - 4, "bowyer_watson: too many points");
  const auto [lo, hi] = bounding_box(input);
  TetMesh m;
  bootstrap(m, input, lo, hi);
  std::vector<std::uint32_t> cavity, stack;
  for (const InsertionKey& k : insertion_order(input, lo, hi)) {
    check();
    const std::uint32_t i = k.index;
    const Point3& p = m.points[i];
    grow_cavity(m, locate(m, p), p, cavity, stack);
    const auto ids = m.replace_by_cone(cavity, i, "the Bowyer-Watson cavity");
    if (!ids.empty()) m.last_cell = ids.back();
  }
  strip_bootstrap(m, n);
  return m;
}

}  // namespace pym::mesh_ops::internal::tet
