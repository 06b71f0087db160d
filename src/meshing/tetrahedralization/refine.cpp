#include "meshing/tetrahedralization/refine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "base/cancel_poll.hpp"
#include "base/error.hpp"
#include "meshing/tetrahedralization/flips.hpp"
#include "meshing/tetrahedralization/poor_cells.hpp"
#include "meshing/tetrahedralization/smooth.hpp"

namespace pym::mesh_ops::internal::tet {
namespace {

constexpr double kRatioBound = 2.05;
constexpr double kSizeFactor = 0.6123724356957945;  // circumradius of the regular tetrahedron of edge 1
constexpr double kEdgeFactor = 0.25;
constexpr double kSizeDistanceFactor = 0.2;
// A cell whose circumradius is this many times the size's may have its centre inserted inside a
// facet's diametral sphere where the centre and the facet make a cell whose smallest dihedral angle
// is kApexAngle degrees or more: a coarse envelope's spheres cover the whole inside, which would
// keep every cell there as large as the facets.
constexpr double kCoarseFactor = 3.0;
constexpr double kApexAngle = 35.0;
// The same for lattice points where none stands fair at kApexAngle (an envelope whose inside
// is no thicker than its facets' fair height, as a tetrahedron's).
constexpr double kCloseApexAngle = 20.0;
// A cell is scanned for lattice points when its box holds at most this many times its own volume
// in lattice cells, plus the slack.
constexpr double kScanFactor = 64.0;
constexpr double kScanSlack = 4096.0;
// Seeding runs when refinement put in fewer than this part of the inner points the size asks for.
constexpr double kSeedBelow = 0.25;
// The seeding lattice's offset from the frame's centre, in spacings: off the planes and diagonals
// that symmetric envelopes put through the centre, where rounding would decide which points go in.
constexpr std::array<double, 3> kLatticeOffset{0.1803398874989485, 0.2360679774997897, 0.3819660112501051};
constexpr std::size_t kBudgetPerCell = 12;
constexpr std::size_t kCompactFrom = 65536;
constexpr double kSizeBudgetCap = 4194304.0;
constexpr double kRegularVolume = 0.11785113019775792;  // volume of the regular tetrahedron of edge 1

Point3 sub(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Point3 cross(const Point3& a, const Point3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Point3& a, const Point3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double distance(const Point3& a, const Point3& b) { return std::sqrt(dot(sub(a, b), sub(a, b))); }

const Point3& at(std::span<const Point3> points, std::uint32_t v) {
  PYM_ASSERT(v < points.size(), "refine: vertex id out of range");
  return points[v];
}

bool is_inside(std::span<const std::uint8_t> inside, std::uint32_t c) { return c < inside.size() && inside[c] == 1; }

// One insertion at a time, with scratch lists kept between insertions.
class Inserter {
 public:
  // With `near_facets`, a point inside an envelope facet's diametral sphere is inserted too.
  Inserter(TetMesh& mesh, std::vector<std::uint8_t>& inside, const FaceKeySet& protected_faces,
           bool near_facets = false)
      : m_(mesh), inside_(inside), protected_(protected_faces), near_facets_(near_facets) {}

  // Inserts x found from cell `start`; the new cell ids, or nothing when the insertion is given up.
  // A vertex of the cavity closer to x than `closest` gives it up too: away from a Delaunay mesh
  // the circumsphere of the refined cell need not be empty.
  // A live inside cell `keep` joins the cavity whatever its circumsphere and stays in it.
  // With `apex_angle`, a point inside a facet's diametral sphere that makes a cell with the facet
  // whose smallest dihedral angle reaches it (degrees) is inserted too.
  const std::vector<std::uint32_t>* insert(std::uint32_t start, const Point3& x, double closest,
                                           std::uint32_t keep = NO_CELL, double apex_angle = 0.0) {
    apex_angle_ = apex_angle;
    const auto t = locate(start, x);
    if (!t || !grow_cavity(*t, x, keep) || near_cavity_vertex(x, closest)) return nullptr;
    const auto b = static_cast<std::uint32_t>(m_.points.size());
    m_.points.push_back(x);
    m_.vertex_cell.push_back(NO_CELL);
    if (!make_star_shaped(*t, b, keep)) {
      m_.points.resize(b);
      m_.vertex_cell.resize(b);
      return nullptr;
    }
    fresh_.clear();
    for (const Tri& f : faces_) fresh_.push_back({f[0], f[2], f[1], b});
    removed_.clear();
    for (const std::uint32_t c : cavity_) removed_.push_back(m_.cells[c].vertices);
    ids_ = m_.replace_cells(cavity_, fresh_, "a refinement insertion", false);
    if (!ids_.empty()) m_.last_cell = ids_.back();
    return &ids_;
  }

  // The corners of the cells the last insertion replaced.
  const std::vector<Quad>& removed() const { return removed_; }

 private:
  bool is_protected(const Tri& f) const { return !protected_.empty() && protected_.contains(face_key(f)); }

  // The inside cell holding x, walked to from `start` without crossing an envelope facet or
  // leaving the inside; the first positive face is rotated with the step count so the walk
  // cannot cycle.
 public:
  std::optional<std::uint32_t> locate(std::uint32_t t, const Point3& x) const {
    const std::size_t limit = 8 * m_.cells.size() + 63;
    for (std::size_t k = 0;; ++k) {
      poll_cancel();  // a walk may cross much of the mesh before it stops
      int beyond = -1;
      for (std::size_t r = 0; r < 4 && beyond < 0; ++r) {
        const int f = static_cast<int>((k + r) % 4);
        const Tri fv = m_.face_vertices(t, f);
        if (orient3d(m_.points[fv[0]], m_.points[fv[1]], m_.points[fv[2]], x) > 0.0) beyond = f;
      }
      if (beyond < 0) return t;
      if (is_protected(m_.face_vertices(t, beyond))) return std::nullopt;
      const std::uint32_t n = m_.cells[t].neighbors[static_cast<std::size_t>(beyond)];
      if (n == NO_CELL || !m_.live(n) || !is_inside(inside_, n) || k == limit) return std::nullopt;
      t = n;
    }
  }

 private:

  // The inside cells whose circumsphere holds x, grown from t across faces that are not envelope
  // facets. False when x lies inside the diametral sphere of an envelope facet on the cavity's
  // boundary, hull facets included.
  bool grow_cavity(std::uint32_t t, const Point3& x, std::uint32_t keep) {
    m_.next_stamp();
    m_.mark(t);
    cavity_.assign(1, t);
    stack_.assign(1, t);
    if (keep != NO_CELL && keep != t) {
      m_.mark(keep);
      cavity_.push_back(keep);
      stack_.push_back(keep);
    }
    while (!stack_.empty()) {
      const std::uint32_t u = stack_.back();
      stack_.pop_back();
      for (const std::uint32_t n : m_.cells[u].neighbors)  // the four load side by side
        if (n != NO_CELL) __builtin_prefetch(&m_.cells[n]);
      for (int j = 0; j < 4; ++j) {
        const std::uint32_t n = m_.cells[u].neighbors[static_cast<std::size_t>(j)];
        if (n != NO_CELL && m_.marked(n)) continue;
        const Tri f = m_.face_vertices(u, j);
        if (is_protected(f)) {
          if (!near_facets_ && !outside_diametral_sphere(x, m_.points[f[0]], m_.points[f[1]], m_.points[f[2]]) &&
              !(apex_angle_ > 0.0 && fair_apex(f, x)))
            return false;
          continue;
        }
        if (n == NO_CELL || !is_inside(inside_, n)) continue;
        const Quad& v = m_.cells[n].vertices;
        if (insphere_sign(m_.points[v[0]], m_.points[v[1]], m_.points[v[2]], m_.points[v[3]], x) > 0) {
          m_.mark(n);
          cavity_.push_back(n);
          stack_.push_back(n);
        }
      }
    }
    return true;
  }

  // Whether x over the facet f makes a cell whose smallest dihedral angle reaches apex_angle_.
  bool fair_apex(const Tri& f, const Point3& x) const {
    const std::array<Point3, 4> p{m_.points[f[0]], m_.points[f[1]], m_.points[f[2]], x};
    return min_dihedral_angle(p, Quad{0, 1, 2, 3}) >= apex_angle_;
  }

  bool near_cavity_vertex(const Point3& x, double closest) const {
    for (const std::uint32_t c : cavity_)
      for (const std::uint32_t v : m_.cells[c].vertices)
        if (distance(m_.points[v], x) < closest) return true;
    return false;
  }

  // Drops cells from the cavity until every boundary face sees b on its inner side; false when
  // the offending face belongs to t. On success faces_ holds the cavity's boundary.
  bool make_star_shaped(std::uint32_t t, std::uint32_t b, std::uint32_t keep) {
    for (;;) {
      m_.stamped_boundary_faces(cavity_, faces_);
      const auto bad = std::find_if(faces_.begin(), faces_.end(),
                                    [&](const Tri& f) { return !(m_.cell_orient(f[0], f[2], f[1], b) > 0.0); });
      if (bad == faces_.end()) return true;
      const FaceKey key = face_key(*bad);
      const auto owner = std::find_if(cavity_.begin(), cavity_.end(),
                                      [&](std::uint32_t c) { return c != t && c != keep && m_.face_index(c, key).has_value(); });
      if (owner == cavity_.end()) return false;
      m_.stamps[*owner] = 0;
      *owner = cavity_.back();
      cavity_.pop_back();
    }
  }

  TetMesh& m_;
  std::vector<std::uint8_t>& inside_;
  const FaceKeySet& protected_;
  bool near_facets_;
  double apex_angle_ = 0.0;
  std::vector<std::uint32_t> cavity_, stack_, ids_;
  std::vector<Quad> fresh_, removed_;
  std::vector<Tri> faces_;
};

}  // namespace

std::optional<Point3> tet_circumcenter(std::span<const Point3> points, const Quad& cell) {
  const Point3& p0 = at(points, cell[0]);
  Point3 r[3];
  double rhs[3];
  for (int k = 0; k < 3; ++k) {
    const Point3& p = at(points, cell[static_cast<std::size_t>(k + 1)]);
    for (int a = 0; a < 3; ++a) r[k][a] = 2.0 * (p[a] - p0[a]);
    rhs[k] = dot(p, p) - dot(p0, p0);
  }
  const Point3 c12 = cross(r[1], r[2]), c20 = cross(r[2], r[0]), c01 = cross(r[0], r[1]);
  const double det = dot(r[0], c12);
  if (det == 0.0 || !std::isfinite(det)) return std::nullopt;
  Point3 x;
  for (int a = 0; a < 3; ++a) {
    x[a] = (rhs[0] * c12[a] + rhs[1] * c20[a] + rhs[2] * c01[a]) / det;
    if (!std::isfinite(x[a])) return std::nullopt;
  }
  return x;
}

double shortest_edge(std::span<const Point3> points, const Quad& cell) {
  double s = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = i + 1; j < 4; ++j) s = std::min(s, distance(at(points, cell[i]), at(points, cell[j])));
  return s;
}

bool outside_diametral_sphere(const Point3& x, const Point3& a, const Point3& b, const Point3& c) {
  const Point3 ab = sub(b, a), ac = sub(c, a);
  const Point3 n = cross(ab, ac);
  const double n2 = dot(n, n);
  if (n2 == 0.0) return true;
  const Point3 u = cross(ac, n), w = cross(n, ab);
  Point3 o;
  for (int k = 0; k < 3; ++k) o[k] = a[k] + (dot(ab, ab) * u[k] + dot(ac, ac) * w[k]) / (2.0 * n2);
  return !(distance(x, o) < distance(a, o));
}

std::size_t refinement_budget(std::size_t live_cells, double inside_volume, double size) {
  const std::size_t by_cells = kBudgetPerCell * std::max<std::size_t>(1, live_cells);
  if (!(size > 0.0)) return by_cells;
  const double by_size = static_cast<double>(kBudgetPerCell) * inside_volume / (kRegularVolume * size * size * size);
  // NaN, negative and infinite values fall to the bounds.
  if (!(by_size > static_cast<double>(by_cells))) return by_cells;
  return std::max(by_cells, static_cast<std::size_t>(std::min(by_size, kSizeBudgetCap)));
}

namespace {

// Marks the new cells inside.
void mark_inside(std::vector<std::uint8_t>& inside, const TetMesh& mesh, std::span<const std::uint32_t> ids) {
  if (inside.size() < mesh.cells.size()) inside.resize(mesh.cells.size(), 0);
  for (const std::uint32_t id : ids) inside[id] = 1;
}

// One Delaunay refinement over the inside cells, queued in id order and then as they are made;
// stops once `insertions` reaches `budget`.
void refine_pass(TetMesh& mesh, std::vector<std::uint8_t>& inside, Inserter& inserter, double size,
                 std::size_t budget, std::size_t& insertions, const CancelCheck& cancel) {
  std::vector<std::uint32_t> queue;
  for (std::uint32_t c = 0; c < mesh.cells.size(); ++c)
    if (mesh.live(c) && is_inside(inside, c)) queue.push_back(c);
  SortedIdSet<4> rejected;
  const auto sorted = [](Quad q) {
    std::sort(q.begin(), q.end());
    return q;
  };
  const double largest = kSizeFactor * size;
  std::size_t p = 0;
  while (p < queue.size() && insertions < budget) {
    cancel();
    // The cells a few entries ahead, then their points, load while this one is looked at.
    if (p + 16 < queue.size() && queue[p + 16] < mesh.cells.size()) __builtin_prefetch(&mesh.cells[queue[p + 16]]);
    if (p + 8 < queue.size() && queue[p + 8] < mesh.cells.size())
      for (const std::uint32_t v : mesh.cells[queue[p + 8]].vertices)
        if (v < mesh.points.size()) __builtin_prefetch(&mesh.points[v]);
    const std::uint32_t c = queue[p++];
    if (!mesh.live(c) || !is_inside(inside, c)) continue;
    const Quad cell = mesh.cells[c].vertices;
    if (rejected.contains(sorted(cell))) continue;
    const auto x = tet_circumcenter(mesh.points, cell);
    if (!x) continue;
    const double s = shortest_edge(mesh.points, cell);
    if (!(s > 0.0)) continue;
    const double radius = distance(mesh.points[cell[0]], *x);
    if (!(radius / s > kRatioBound || (0.0 < largest && largest < radius))) continue;
    const double closest = std::fmax(kEdgeFactor * s, kSizeDistanceFactor * size);
    if (std::any_of(cell.begin(), cell.end(), [&](std::uint32_t v) { return distance(mesh.points[v], *x) < closest; })) {
      rejected.insert(sorted(cell));
      continue;
    }
    const double apex_angle = radius > kCoarseFactor * largest ? kApexAngle : 0.0;
    if (const auto* ids = inserter.insert(c, *x, closest, NO_CELL, apex_angle)) {
      mark_inside(inside, mesh, *ids);
      queue.insert(queue.end(), ids->begin(), ids->end());
      ++insertions;
    } else {
      rejected.insert(sorted(cell));
    }
    if (p - 1 >= kCompactFrom && 2 * p > queue.size()) {
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(p));
      p = 0;
    }
  }
}

// Whether cell c's circumradius exceeds `radius`.
bool wider_than(const TetMesh& mesh, std::uint32_t c, double radius) {
  const Quad& v = mesh.cells[c].vertices;
  const auto x = tet_circumcenter(mesh.points, v);
  return x && distance(mesh.points[v[0]], *x) > radius;
}

// The points of a body-centred cubic lattice of spacing `size` that lie in inside cells far above
// the size (their centres beyond or too near an envelope facet) are inserted as refinement inserts
// a centre, inside a facet's diametral sphere only where they make a cell with the facet whose
// smallest dihedral angle reaches `apex_angle` (degrees). The lattice is scanned over the box of
// the cells far above the size at the start, in one order, whichever cells hold its points; a
// box holding far more lattice points than those cells (flat or slivers) is not scanned. Stops
// once `insertions` reaches `budget`. Returns whether a point went in.
bool seed_coarse_cells(TetMesh& mesh, std::vector<std::uint8_t>& inside, Inserter& inserter, double size,
                       double apex_angle, std::size_t budget, std::size_t& insertions, const CancelCheck& cancel) {
  const double wide = kCoarseFactor * kSizeFactor * size;
  if (!(wide > 0.0)) return false;
  bool any = false;
  Point3 lo{}, hi{};
  double volume = 0.0;
  for (std::uint32_t c = 0; c < mesh.cells.size(); ++c) {
    if (!mesh.live(c) || !is_inside(inside, c) || !wider_than(mesh, c, wide)) continue;
    for (const std::uint32_t v : mesh.cells[c].vertices)
      for (int a = 0; a < 3; ++a) {
        lo[a] = any ? std::fmin(lo[a], mesh.points[v][a]) : mesh.points[v][a];
        hi[a] = any ? std::fmax(hi[a], mesh.points[v][a]) : mesh.points[v][a];
      }
    any = true;
    volume += mesh.cell_orient(mesh.cells[c].vertices) / 6.0;
  }
  if (!any) return false;
  const double unit = size * size * size;
  const double in_box = (hi[0] - lo[0] + size) * (hi[1] - lo[1] + size) * (hi[2] - lo[2] + size) / unit;
  if (!(in_box <= kScanFactor * volume / unit + kScanSlack)) return false;
  const std::size_t before = insertions;
  std::uint32_t work = 0;
  // Walks start from the last cell made or found, or else from the first inside cell.
  std::uint32_t start = 0;
  for (const double shift : {0.0, 0.5}) {
    // Lattice indices over the box; the entry's cell estimate and the bound above keep them far
    // inside 2^53.
    std::array<double, 3> first, last, off;
    for (int a = 0; a < 3; ++a) {
      off[a] = shift + kLatticeOffset[static_cast<std::size_t>(a)];
      first[a] = std::ceil(lo[a] / size - off[a]);
      last[a] = std::floor(hi[a] / size - off[a]);
    }
    for (double i = first[0]; i <= last[0]; ++i)
      for (double j = first[1]; j <= last[1]; ++j)
        for (double k = first[2]; k <= last[2]; ++k) {
          poll_cancel();  // a lattice point may cost an insertion: 4096 of them outlast the bound
          if (++work % 4096 == 0) cancel();
          if (insertions >= budget) return insertions > before;
          const Point3 x{(i + off[0]) * size, (j + off[1]) * size, (k + off[2]) * size};
          while (!mesh.live(start) || !is_inside(inside, start))
            if (++start >= mesh.cells.size()) return insertions > before;
          const auto t = inserter.locate(start, x);
          if (!t) continue;
          start = *t;
          if (!wider_than(mesh, *t, wide)) continue;
          if (const auto* ids = inserter.insert(*t, x, 0.5 * size, NO_CELL, apex_angle)) {
            mark_inside(inside, mesh, *ids);
            ++insertions;
            start = mesh.last_cell;
          }
        }
  }
  return insertions > before;
}

}  // namespace

std::size_t refine_cells(TetMesh& mesh, std::vector<std::uint8_t>& inside, const FaceKeySet& protected_faces,
                         double size, const CancelCheck& cancel) {
  std::size_t live = 0;
  double volume = 0.0;
  for (std::uint32_t c = 0; c < mesh.cells.size(); ++c) {
    if (mesh.cells[c].dead) continue;
    ++live;
    if (is_inside(inside, c)) volume += mesh.cell_orient(mesh.cells[c].vertices) / 6.0;
  }
  const std::size_t budget = refinement_budget(live, volume, size);
  Inserter inserter(mesh, inside, protected_faces);
  std::size_t insertions = 0;
  refine_pass(mesh, inside, inserter, size, budget, insertions, cancel);
  // When that put in fewer than a quarter of the inner points that cells of the size would have
  // (about one per six cells; a coarse envelope's facets keep the centres out), the cells left far
  // above the size are seeded, the points near a coarse facet where they stand fair over it, or
  // else where they stand fairly close to that.
  const double points_at_size = volume / (kRegularVolume * size * size * size) / 6.0;
  if (!(static_cast<double>(insertions) < kSeedBelow * points_at_size)) return insertions;
  const bool seeded =
      seed_coarse_cells(mesh, inside, inserter, size, kApexAngle, budget, insertions, cancel) ||
      seed_coarse_cells(mesh, inside, inserter, size, kCloseApexAngle, budget, insertions, cancel);
  if (seeded) refine_pass(mesh, inside, inserter, size, budget, insertions, cancel);
  return insertions;
}

namespace {

// The unit sum of the inward unit normals of the cell's faces that are envelope facets; zero when
// it has none.
Point3 inward_of_facets(const TetMesh& mesh, std::uint32_t c, const FaceKeySet& facets) {
  Point3 sum{0, 0, 0};
  for (int f = 0; f < 4; ++f) {
    const Tri t = mesh.face_vertices(c, f);
    if (!facets.contains(face_key(t))) continue;
    // Faces are wound to look out of the cell, which for an envelope facet is out of the solid.
    const Point3 n = cross(sub(mesh.points[t[1]], mesh.points[t[0]]), sub(mesh.points[t[2]], mesh.points[t[0]]));
    const double l = std::sqrt(dot(n, n));
    if (l > 0)
      for (int a = 0; a < 3; ++a) sum[a] -= n[a] / l;
  }
  const double l = std::sqrt(dot(sum, sum));
  if (!(l > 0) || !std::isfinite(l)) return {0, 0, 0};
  return {sum[0] / l, sum[1] / l, sum[2] / l};
}

// Inserts a point at the centroid of the live inside cell c (or a little way into the solid from
// its envelope facets) by the inserter; the new cell ids, all inside, or nothing.
const std::vector<std::uint32_t>* split_with(Inserter& inserter, TetMesh& mesh, const FaceKeySet& protected_faces,
                                             std::uint32_t c) {
  const Quad v = mesh.cells[c].vertices;
  Point3 x{0, 0, 0};
  for (const std::uint32_t u : v)
    for (int a = 0; a < 3; ++a) x[a] += 0.25 * mesh.points[u][a];
  const double s = shortest_edge(mesh.points, v);
  const auto* ids = inserter.insert(c, x, 0.1 * s);
  // A cell folded between envelope facets has its centroid on them: the point goes a little
  // way into the solid instead, taking the cell with it.
  const Point3 in = inward_of_facets(mesh, c, protected_faces);
  for (const double depth : {0.2, 0.1, 0.05}) {
    if (ids || !(dot(in, in) > 0)) break;
    const Point3 y{x[0] + depth * s * in[0], x[1] + depth * s * in[1], x[2] + depth * s * in[2]};
    ids = inserter.insert(c, y, 0.5 * depth * s, c);
  }
  return ids;
}

// The inside flags as a try writes them, each slot's first value kept so that an undo puts it back.
class FlagLog {
 public:
  explicit FlagLog(std::vector<std::uint8_t>& inside) : inside_(inside) {}
  void begin() {
    size_ = inside_.size();
    log_.clear();
  }
  bool inside(std::uint32_t c) const { return is_inside(inside_, c); }
  void set(std::uint32_t c, std::uint8_t flag) {
    if (c >= inside_.size()) inside_.resize(std::size_t{c} + 1, 0);
    if (c < size_) log_.push_back({c, inside_[c]});
    inside_[c] = flag;
  }
  void undo() {
    for (auto it = log_.rbegin(); it != log_.rend(); ++it) inside_[it->first] = it->second;
    inside_.resize(size_);
  }

 private:
  std::vector<std::uint8_t>& inside_;
  std::size_t size_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> log_;
};

// The flag of each new cell: that of a cell across one of its faces that is no envelope facet,
// carried on through the new cells; not inside where none is found.
void flag_new_cells(const TetMesh& mesh, FlagLog& flags, const FaceKeySet& keys, std::span<const std::uint32_t> made) {
  std::vector<int> flag(made.size(), -1);
  for (bool found = true; found;) {
    found = false;
    for (std::size_t i = 0; i < made.size(); ++i)
      for (int f = 0; f < 4 && flag[i] < 0; ++f) {
        const std::uint32_t n = mesh.cells[made[i]].neighbors[static_cast<std::size_t>(f)];
        if (n == NO_CELL || keys.contains(face_key(mesh.face_vertices(made[i], f)))) continue;
        const auto j = static_cast<std::size_t>(std::find(made.begin(), made.end(), n) - made.begin());
        const int across = j < made.size() ? flag[j] : static_cast<int>(flags.inside(n));
        if (across >= 0) {
          flag[i] = across;
          found = true;
        }
      }
  }
  for (std::size_t i = 0; i < made.size(); ++i) flags.set(made[i], flag[i] == 1 ? 1 : 0);
}

// The 2-3 flip of inside cell t (smallest angle q) across one of its faces that raises the
// smallest angle of the two cells, when there is one: the new cells, or nothing.
std::vector<std::uint32_t> flip_up(TetMesh& mesh, const FlagLog& flags, const FaceKeySet& keys, std::uint32_t t,
                                   double q) {
  for (int i = 0; i < 4; ++i) {
    const auto [b, c, d] = mesh.face_vertices(t, i);
    if (keys.contains(face_key(b, c, d))) continue;
    const std::uint32_t nb = mesh.cells[t].neighbors[static_cast<std::size_t>(i)];
    if (nb == NO_CELL || !mesh.live(nb) || !flags.inside(nb)) continue;
    const auto f = opposite_vertex(mesh.cells, nb, b, c, d);
    if (!f) continue;
    const std::uint32_t e = mesh.cells[t].vertices[static_cast<std::size_t>(i)];
    const double q_old = std::fmin(q, min_dihedral_angle(mesh.points, mesh.cells[nb].vertices));
    const Quad fresh[3] = {{b, c, e, *f}, {c, d, e, *f}, {d, b, e, *f}};
    double q_new = std::numeric_limits<double>::infinity();
    for (const Quad& n : fresh)
      q_new = mesh.cell_orient(n) > 0 ? std::fmin(q_new, min_dihedral_angle(mesh.points, n)) : -1.0;
    if (!(q_old < q_new)) continue;
    if (EdgeRemovalOutcome flip = flip_2_3(mesh, t, i); flip.done) return std::move(flip.cells);
  }
  return {};
}

// The removal of an edge of cell t that no envelope facet holds, re-filling the cells around it
// alone, when that raises their smallest angle: the new cells. `known` holds the removals that
// failed.
std::vector<std::uint32_t> remove_an_edge(TetMesh& mesh, const EnvelopeTables& tables, FailedEdges& known,
                                          std::uint32_t t) {
  constexpr int kEdges[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  // The re-fill is asked to beat the shell's worst cell.
  const std::function<double(std::span<const std::uint32_t>)> floor = [&](std::span<const std::uint32_t> shell) {
    double q = std::numeric_limits<double>::infinity();
    for (const std::uint32_t c : shell)
      if (mesh.live(c)) q = std::fmin(q, min_dihedral_angle(mesh.points, mesh.cells[c].vertices));
    return q;
  };
  const Quad v = mesh.cells[t].vertices;
  for (const auto& [i, j] : kEdges) {
    const std::uint32_t a = v[static_cast<std::size_t>(i)], b = v[static_cast<std::size_t>(j)];
    if (const auto it = tables.edge_facets.find(EdgeKey{std::min(a, b), std::max(a, b)});
        it != tables.edge_facets.end() && !it->second.empty())
      continue;
    const auto shell = mesh.edge_shell(a, b);
    if (!shell || known.known(mesh, a, b, shell->cells.size(), floor)) continue;
    EdgeRemovalOutcome removal = remove_edge(mesh, *shell, a, b, tables, shell->cells.size(), floor(shell->cells));
    if (removal.done) return std::move(removal.cells);
    known.remember(mesh, a, b, shell->cells.size(), removal);
  }
  return {};
}

// 2-3 flips over the inside cells `near` below `angle` and the cells they make, each taken where
// it raises the smallest angle of the two cells it replaces, in a few rounds.
void flip_near(TetMesh& mesh, FlagLog& flags, const FaceKeySet& keys, std::vector<std::uint32_t>& near,
               double angle) {
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    bool any = false;
    const std::size_t n = near.size();
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t t = near[k];
      if (!mesh.live(t) || !flags.inside(t)) continue;
      const double q = min_dihedral_angle(mesh.points, mesh.cells[t].vertices);
      if (!(q < angle)) continue;
      const std::vector<std::uint32_t> made = flip_up(mesh, flags, keys, t, q);
      for (const std::uint32_t id : made) flags.set(id, 1);
      near.insert(near.end(), made.begin(), made.end());
      any = any || !made.empty();
    }
    if (!any) break;
  }
}

// A sliver split on trial: the point goes in, takes its place, and the cells around it are
// mended; the mesh and the flags come back as they were unless the cells made beat those gone.
class SliverSplit {
 public:
  SliverSplit(TetMesh& mesh, std::vector<std::uint8_t>& inside, const FaceKeySet& keys, const EnvelopeTables& tables,
              std::size_t fixed, double angle)
      : mesh_(mesh),
        keys_(keys),
        tables_(tables),
        angle_(angle),
        fixed_(fixed),
        inserter_(mesh, inside, keys, true),
        flags_(inside) {}

  // Splits the live inside cell c; true when the split stays.
  bool operator()(std::uint32_t c) {
    const std::uint32_t last_cell = mesh_.last_cell;
    watch_.begin(mesh_);
    flags_.begin();
    const auto* ids = split_with(inserter_, mesh_, keys_, c);
    if (!ids) {
      watch_.stop();
      return false;
    }
    near_.assign(ids->begin(), ids->end());
    for (const std::uint32_t id : near_) flags_.set(id, 1);
    const auto b = static_cast<std::uint32_t>(mesh_.points.size() - 1);
    star_.clear();
    for (const std::uint32_t id : near_) star_.push_back(mesh_.cells[id].vertices);
    (void)search_vertex_place(mesh_, b, star_, star_, std::numeric_limits<double>::infinity());
    // The star and the inside cells beside it get flips; then the cell that decides against the
    // split, while there is one, a flip or an edge removal, as long as one is taken.
    for (std::size_t i = 0, n = near_.size(); i < n; ++i)
      for (const std::uint32_t nb : mesh_.cells[near_[i]].neighbors)
        if (nb != NO_CELL && flags_.inside(nb)) near_.push_back(nb);
    std::sort(near_.begin() + static_cast<std::ptrdiff_t>(star_.size()), near_.end());
    near_.erase(std::unique(near_.begin() + static_cast<std::ptrdiff_t>(star_.size()), near_.end()), near_.end());
    flip_near(mesh_, flags_, keys_, near_, angle_);
    bool kept = false;
    for (std::size_t steps = 0; steps <= near_.size(); ++steps) {
      const std::uint32_t t = deciding_cell(kept);
      if (kept || t == NO_CELL) break;
      const double q = min_dihedral_angle(mesh_.points, mesh_.cells[t].vertices);
      std::vector<std::uint32_t> made = flip_up(mesh_, flags_, keys_, t, q);
      if (!made.empty()) {
        for (const std::uint32_t id : made) flags_.set(id, 1);
      } else {
        made = remove_an_edge(mesh_, tables_, known_, t);
        if (made.empty()) break;
        flag_new_cells(mesh_, flags_, keys_, made);
      }
    }
    if (!kept) {
      watch_.restore();
      flags_.undo();
      // The failed removals read around the point by its change count: it must not match again.
      ++mesh_.vertex_changes[b];
      mesh_.points.resize(b);
      mesh_.last_cell = last_cell;
    }
    watch_.stop();
    return kept;
  }

 private:
  // The made cell at the first rank where the angles below `angle` of the cells made fall below
  // those of the cells gone (better_poor_angles' order), or their worst when all ranks tie;
  // NO_CELL, with `wins` set, when the made ones are better. The cells out of smoothing's reach
  // are weighed first, all of them only when those tie: a poor cell a later smoothing may mend
  // counts for less than one it never will.
  std::uint32_t deciding_cell(bool& wins) {
    watch_.changes(gone_, made_);
    // Out of smoothing's reach: a cell of fixed points alone, or whose only free corner is the
    // new point when no other corner of the cells made is free (it was placed as well as it goes).
    const auto b = static_cast<std::uint32_t>(mesh_.points.size() - 1);
    bool others_free = false;
    for (const std::uint32_t id : made_)
      for (const std::uint32_t u : mesh_.cells[id].vertices) others_free = others_free || (u >= fixed_ && u != b);
    const auto stuck = [&](const Quad& q) {
      return std::all_of(q.begin(), q.end(), [&](std::uint32_t u) { return u < fixed_ || (u == b && !others_free); });
    };
    made_poor_.clear();
    for (const std::uint32_t id : made_)
      if (const double a = min_dihedral_angle(mesh_.points, mesh_.cells[id].vertices); a < angle_)
        made_poor_.push_back({a, id, stuck(mesh_.cells[id].vertices)});
    std::sort(made_poor_.begin(), made_poor_.end());
    gone_poor_.clear();
    for (const Quad& q : gone_)
      if (const double a = min_dihedral_angle(mesh_.points, q); a < angle_) gone_poor_.push_back({a, 0, stuck(q)});
    std::sort(gone_poor_.begin(), gone_poor_.end());
    for (const bool only_stuck : {true, false}) {
      const std::uint32_t t = first_loss(only_stuck, wins);
      if (wins || t != NO_CELL) return t;
    }
    return made_poor_.empty() ? NO_CELL : made_poor_.front().id;
  }

  // Compares the poor angles (of the stuck cells alone, or of all) rank by rank: the made cell
  // where they first fall below those gone, or NO_CELL with `wins` set where they first rise.
  std::uint32_t first_loss(bool only_stuck, bool& wins) {
    wins = false;
    std::size_t i = 0, j = 0;
    while (true) {
      while (i < made_poor_.size() && only_stuck && !made_poor_[i].stuck) ++i;
      while (j < gone_poor_.size() && only_stuck && !gone_poor_[j].stuck) ++j;
      if (i == made_poor_.size() && j == gone_poor_.size()) return NO_CELL;
      const double x = i < made_poor_.size() ? made_poor_[i].angle : angle_;
      const double y = j < gone_poor_.size() ? gone_poor_[j].angle : angle_;
      if (x != y) {
        wins = x > y;
        return wins ? NO_CELL : made_poor_[i].id;
      }
      ++i;
      ++j;
    }
  }

  struct Poor {
    double angle;
    std::uint32_t id;
    bool stuck;
    bool operator<(const Poor& o) const { return angle < o.angle || (angle == o.angle && id < o.id); }
  };

  TetMesh& mesh_;
  const FaceKeySet& keys_;
  const EnvelopeTables& tables_;
  const double angle_;
  const std::size_t fixed_;
  Inserter inserter_;
  FlagLog flags_;
  TetWatch watch_;
  FailedEdges known_;
  std::vector<std::uint32_t> near_, made_;
  std::vector<Quad> star_, gone_;
  std::vector<Poor> made_poor_, gone_poor_;
};

}  // namespace

std::size_t split_envelope_slivers(TetMesh& mesh, std::vector<std::uint8_t>& inside, const FaceKeySet& protected_faces,
                                   const EnvelopeTables& tables, std::size_t fixed, double angle,
                                   const CancelCheck& cancel) {
  // Worst first, by the angle in millionths of a degree (congruent cells of a turned solid differ
  // in the last bits only), then by the sorted corners, envelope points all: the order of the
  // input, not that of the cell slots, which the history of insertions and flips gives (another
  // for the solid turned).
  std::vector<std::pair<std::pair<double, Quad>, std::uint32_t>> ranked;
  for (std::uint32_t c = 0; c < mesh.cells.size(); ++c) {
    if (!mesh.live(c) || !is_inside(inside, c)) continue;
    const Quad& v = mesh.cells[c].vertices;
    if (!std::all_of(v.begin(), v.end(), [&](std::uint32_t u) { return u < fixed; })) continue;
    const double a = min_dihedral_angle(mesh.points, v);
    if (!(a < angle)) continue;
    Quad q = v;
    std::sort(q.begin(), q.end());
    ranked.push_back({{std::round(a * 1e6), q}, c});
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::uint32_t> poor;
  for (const auto& r : ranked) poor.push_back(r.second);
  std::vector<Quad> cells;
  for (const std::uint32_t c : poor) cells.push_back(mesh.cells[c].vertices);
  SliverSplit split(mesh, inside, protected_faces, tables, fixed, angle);
  std::size_t insertions = 0;
  for (std::size_t k = 0; k < poor.size(); ++k) {
    cancel();
    const std::uint32_t c = poor[k];
    if (!mesh.live(c) || mesh.cells[c].vertices != cells[k] || !is_inside(inside, c)) continue;
    if (split(c)) ++insertions;
  }
  return insertions;
}

bool split_cell(TetMesh& mesh, std::vector<std::uint8_t>& inside, const FaceKeySet& protected_faces, std::uint32_t c) {
  Inserter inserter(mesh, inside, protected_faces, true);
  const auto* ids = split_with(inserter, mesh, protected_faces, c);
  if (!ids) return false;
  if (inside.size() < mesh.cells.size()) inside.resize(mesh.cells.size(), 0);
  for (const std::uint32_t id : *ids) inside[id] = 1;
  return true;
}

}  // namespace pym::mesh_ops::internal::tet
