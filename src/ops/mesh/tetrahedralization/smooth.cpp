#include "ops/mesh/tetrahedralization/smooth.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "ops/mesh/tetrahedralization/flips.hpp"

namespace pym::mesh_ops::tet {
namespace {

Point3 sub(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Point3& a, const Point3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

const Point3& at(std::span<const Point3> points, std::uint32_t v) {
  PYM_ASSERT(v < points.size(), "quality: vertex id out of range");
  return points[v];
}

constexpr double kFlipBelow = 25.0;
constexpr double kRemoveBelow = 12.0;
constexpr double kSteps[] = {1.0, 0.6, 0.3, 0.1};
constexpr int kPasses = 6;
constexpr std::size_t kRegionCells = 8;

bool is_inside(std::span<const std::uint8_t> inside, std::uint32_t c) { return c < inside.size() && inside[c] == 1; }

// The smaller of two angles, a NaN on one side giving the other.
double lesser(double a, double b) { return std::fmin(a, b); }

Quad sorted(Quad q) {
  std::sort(q.begin(), q.end());
  return q;
}

// The smallest dihedral angle of every live inside cell, measured at once on the pool. A slot
// whose vertices are no longer those measured is measured again when asked; a caller that moves
// a point measures the cells around it again itself (remeasure).
class CellAngles {
 public:
  CellAngles(const TetMesh& mesh, std::span<const std::uint8_t> inside)
      : mesh_(mesh), cells_(mesh.cells.size()), angles_(mesh.cells.size()) {
    constexpr Quad kNone{NO_CELL, NO_CELL, NO_CELL, NO_CELL};  // no live cell has these
    par::try_for_ranges(cells_.size(), 1024, [&](std::size_t first, std::size_t last, const par::FirstError&) {
      for (std::size_t c = first; c < last; ++c) {
        const bool measured = !mesh.cells[c].dead && is_inside(inside, static_cast<std::uint32_t>(c));
        cells_[c] = measured ? mesh.cells[c].vertices : kNone;
        angles_[c] = measured ? min_dihedral_angle(mesh.points, mesh.cells[c].vertices)
                              : std::numeric_limits<double>::quiet_NaN();
      }
    });
  }
  double operator()(std::uint32_t c) const {
    const Quad& v = mesh_.cells[c].vertices;
    if (c < cells_.size() && cells_[c] == v) return angles_[c];
    return min_dihedral_angle(mesh_.points, v);
  }
  // The stored angle: NaN for a cell not measured.
  double stored(std::uint32_t c) const { return angles_[c]; }
  std::size_t size() const { return angles_.size(); }
  void remeasure(std::uint32_t c) {
    if (c >= cells_.size()) return;
    cells_[c] = mesh_.cells[c].vertices;
    angles_[c] = min_dihedral_angle(mesh_.points, cells_[c]);
  }

 private:
  const TetMesh& mesh_;
  std::vector<Quad> cells_;
  std::vector<double> angles_;
};

// One sweep of 2-3 flips over the cells below the flip threshold; true when one was done.
bool flip_pass(TetMesh& mesh, std::span<const std::uint8_t> inside, const FaceKeySet& keys) {
  bool changed = false;
  const CellAngles angle(mesh, inside);
  const std::size_t n = mesh.cells.size();
  for (std::uint32_t t = 0; t < n; ++t) {
    if (!mesh.live(t) || !is_inside(inside, t)) continue;
    const double qt = angle(t);
    if (!(qt < kFlipBelow)) continue;
    for (int i = 0; i < 4; ++i) {
      const auto [b, c, d] = mesh.face_vertices(t, i);
      if (keys.contains(face_key(b, c, d))) continue;
      const std::uint32_t nb = mesh.cells[t].neighbors[static_cast<std::size_t>(i)];
      if (nb == NO_CELL || !mesh.live(nb)) continue;
      const auto f = opposite_vertex(mesh.cells, nb, b, c, d);
      if (!f) continue;
      const std::uint32_t e = mesh.cells[t].vertices[static_cast<std::size_t>(i)];
      const double q_old = lesser(qt, angle(nb));
      const Quad fresh[3] = {{b, c, e, *f}, {c, d, e, *f}, {d, b, e, *f}};
      double q_new = std::numeric_limits<double>::infinity();
      bool positive = true;
      for (const Quad& q : fresh) {
        if (!(mesh.cell_orient(q) > 0)) {
          positive = false;
          break;
        }
        q_new = lesser(q_new, min_dihedral_angle(mesh.points, q));
      }
      if (!positive || !(q_old < q_new)) continue;
      if (flip_2_3(mesh, t, i).done) {
        changed = true;
        break;
      }
    }
  }
  return changed;
}

// The smallest angle over the cells; once it is not above `floor` the rest are not measured.
double smallest_angle(const TetMesh& mesh, std::span<const Quad> cells,
                      double floor = -std::numeric_limits<double>::infinity()) {
  double m = std::numeric_limits<double>::infinity();
  for (const Quad& q : cells) {
    m = lesser(m, min_dihedral_angle(mesh.points, q));
    if (m <= floor) break;
  }
  return m;
}

// Moves each free vertex with poor inside cells towards the centroid of their other corners,
// keeping the best of a few step lengths that leave every cell around it positive. The angles of
// the inside cells are measured once, on the pool, and a vertex is looked at only when one of its
// inside cells is below the threshold; a move measures the cells around it again.
bool smooth_pass(TetMesh& mesh, std::span<const std::uint8_t> inside, std::span<const std::uint8_t> free) {
  bool changed = false;
  std::vector<Quad> all, in, trial;
  std::vector<std::pair<double, Quad>> worst_first;
  std::vector<std::uint32_t> star;
  const std::size_t m = std::min(mesh.points.size(), free.size());
  CellAngles angle(mesh, inside);
  const std::size_t n = angle.size();
  std::vector<std::uint8_t> poor(m, 0);
  const auto mark_poor = [&](std::uint32_t c) {
    if (angle.stored(c) < kFlipBelow)
      for (const std::uint32_t u : mesh.cells[c].vertices)
        if (u < m) poor[u] = 1;
  };
  for (std::uint32_t c = 0; c < n; ++c) mark_poor(c);
  for (std::uint32_t v = 0; v < m; ++v) {
    if (free[v] != 1) continue;
    if (!poor[v]) {
      // Nothing to do here; star() is still called where it would repair the vertex's hint.
      const std::uint32_t h = v < mesh.vertex_cell.size() ? mesh.vertex_cell[v] : NO_CELL;
      if (!(mesh.live(h) && mesh.cells[h].holds(v))) mesh.star(v, star);
      continue;
    }
    all.clear();
    in.clear();
    worst_first.clear();
    mesh.star(v, star);
    double q0 = std::numeric_limits<double>::infinity();
    for (const std::uint32_t c : star) {
      all.push_back(mesh.cells[c].vertices);
      if (is_inside(inside, c)) {
        in.push_back(mesh.cells[c].vertices);
        worst_first.push_back({angle.stored(c), mesh.cells[c].vertices});
        q0 = lesser(q0, angle.stored(c));
      }
    }
    if (all.empty() || in.empty()) continue;
    if (!(q0 < kFlipBelow)) continue;
    // A step is kept only when every cell beats the best angle so far, so the cells are tried
    // worst first: a losing step stops early. The smallest angle does not depend on the order.
    std::stable_sort(worst_first.begin(), worst_first.end(), [](const auto& a, const auto& b) {
      return a.first < b.first || (a.first == a.first && b.first != b.first);
    });
    trial.clear();
    for (const auto& [a, q] : worst_first) trial.push_back(q);
    const Point3 p = mesh.points[v];
    Point3 g{0, 0, 0};
    for (const Quad& q : in)
      for (const std::uint32_t u : q)
        if (u != v)
          for (int a = 0; a < 3; ++a) g[a] += mesh.points[u][a];
    const double count = 3.0 * static_cast<double>(in.size());
    const Point3 d{g[0] / count - p[0], g[1] / count - p[1], g[2] / count - p[2]};
    double best = q0;
    Point3 best_at = p;
    bool moved = false;
    for (const double lambda : kSteps) {
      mesh.points[v] = {p[0] + lambda * d[0], p[1] + lambda * d[1], p[2] + lambda * d[2]};
      if (!std::all_of(all.begin(), all.end(), [&](const Quad& q) { return mesh.cell_orient(q) > 0; })) continue;
      const double q = smallest_angle(mesh, trial, best);
      if (q > best) {
        best = q;
        best_at = mesh.points[v];
        moved = true;
      }
    }
    mesh.points[v] = best_at;
    if (best_at != p) changed = true;
    if (moved)
      for (const std::uint32_t c : star)
        if (is_inside(inside, c) && c < n) {
          angle.remeasure(c);
          mark_poor(c);
        }
  }
  return changed;
}

// Edge removal around the cells below the removal threshold; cells whose six edges all failed
// go into `tried` and are not tried again.
bool removal_pass(TetMesh& mesh, std::span<const std::uint8_t> inside, const EnvelopeTables& tables,
                  std::set<Quad>& tried, const CancelCheck& cancel) {
  constexpr int kEdges[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  bool changed = false;
  const CellAngles angle(mesh, inside);
  const std::size_t n = mesh.cells.size();
  for (std::uint32_t t = 0; t < n; ++t) {
    cancel();
    if (!mesh.live(t) || !is_inside(inside, t)) continue;
    if (!(angle(t) < kRemoveBelow)) continue;
    const Quad key = sorted(mesh.cells[t].vertices);
    if (tried.contains(key)) continue;
    const Quad v = mesh.cells[t].vertices;
    bool done = false;
    for (const auto& [i, j] : kEdges) {
      const std::uint32_t a = v[static_cast<std::size_t>(i)], b = v[static_cast<std::size_t>(j)];
      if (const auto it = tables.edge_facets.find(EdgeKey{std::min(a, b), std::max(a, b)});
          it != tables.edge_facets.end() && !it->second.empty())
        continue;
      const auto shell = mesh.edge_shell(a, b);
      if (!shell) continue;
      double q_ring = std::numeric_limits<double>::infinity();
      for (const std::uint32_t c : shell->cells)
        if (mesh.live(c)) q_ring = lesser(q_ring, angle(c));
      if (remove_edge(mesh, a, b, tables, kRegionCells, q_ring).done) {
        done = true;
        break;
      }
    }
    if (done)
      changed = true;
    else
      tried.insert(key);
  }
  return changed;
}

}  // namespace

std::optional<std::uint32_t> opposite_vertex(std::span<const TetCell> cells, std::uint32_t cell, std::uint32_t a,
                                             std::uint32_t b, std::uint32_t c) {
  if (cell >= cells.size() || cells[cell].dead) return std::nullopt;
  for (const std::uint32_t v : cells[cell].vertices)
    if (v != a && v != b && v != c) return v;
  return std::nullopt;
}

double improve_quality(TetMesh& mesh, std::span<const std::uint8_t> inside, std::span<const std::uint8_t> free,
                       const FaceKeySet& keys, const EnvelopeTables& tables, const CancelCheck& cancel) {
  std::set<Quad> tried;
  for (int pass = 0; pass < kPasses; ++pass) {
    cancel();
    bool changed = flip_pass(mesh, inside, keys);
    changed = smooth_pass(mesh, inside, free) || changed;
    changed = removal_pass(mesh, inside, tables, tried, cancel) || changed;
    if (!changed) break;
  }
  const CellAngles angle(mesh, inside);
  double m = std::numeric_limits<double>::infinity();
  for (std::uint32_t c = 0; c < angle.size(); ++c)
    if (mesh.live(c) && is_inside(inside, c)) m = lesser(m, angle.stored(c));
  return m;
}

double min_dihedral_angle(std::span<const Point3> points, const Quad& cell) {
  const std::array<Point3, 4> q{at(points, cell[0]), at(points, cell[1]), at(points, cell[2]), at(points, cell[3])};
  constexpr int kEdges[6][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2}, {1, 2, 0, 3}, {1, 3, 0, 2}, {2, 3, 0, 1}};
  // The smallest angle has the largest cosine: one acos per cell.
  double widest = -2.0;
  for (const auto& [i, j, k, l] : kEdges) {
    const Point3 e = sub(q[j], q[i]);
    const double ee = dot(e, e);
    if (ee == 0) return 0.0;
    const double len = std::sqrt(ee);
    const Point3 u{e[0] / len, e[1] / len, e[2] / len};
    Point3 x = sub(q[k], q[i]), y = sub(q[l], q[i]);
    const double xu = dot(x, u), yu = dot(y, u);
    for (int a = 0; a < 3; ++a) {
      x[a] -= xu * u[a];
      y[a] -= yu * u[a];
    }
    const double xx = dot(x, x), yy = dot(y, y);
    if (xx == 0 || yy == 0) return 0.0;
    const double c = std::clamp(dot(x, y) / (std::sqrt(xx) * std::sqrt(yy)), -1.0, 1.0);
    if (c > widest) widest = c;  // NaN ignored
  }
  return widest < -1.0 ? std::numeric_limits<double>::infinity() : std::acos(widest) * 57.29577951308232;
}

double mean_ratio_quality(std::span<const Point3> points, const Quad& cell) {
  const Point3 &a = at(points, cell[0]), &b = at(points, cell[1]), &c = at(points, cell[2]), &d = at(points, cell[3]);
  const double v = std::fabs(orient3d(a, b, c, d)) / 6.0;
  double s = 0.0;
  for (const auto& [p, q] : {std::pair{&a, &b}, std::pair{&a, &c}, std::pair{&a, &d}, std::pair{&b, &c}, std::pair{&b, &d},
                             std::pair{&c, &d}}) {
    const Point3 e = sub(*q, *p);
    s += dot(e, e);
  }
  if (s == 0) return 0.0;
  return 12.0 * std::cbrt((3.0 * v) * (3.0 * v)) / s;
}

}  // namespace pym::mesh_ops::tet
