#include "meshing/tetrahedralization/smooth.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <vector>

#include "base/cancel_poll.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "meshing/tetrahedralization/flips.hpp"
#include "meshing/tetrahedralization/thin_solid.hpp"

namespace pym::mesh_ops::internal::tet {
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

// The smallest dihedral angle per cell slot, kept with the vertices it was measured on: a slot
// whose vertices changed is measured again when asked. Every live inside cell is measured at
// once, on the pool. Points move only in smoothing, which measures the cells around a moved
// vertex again (moved) and forgets dead slots at its end, so a stored angle is always current.
class CellAngles {
 public:
  CellAngles(const TetMesh& mesh, std::span<const std::uint8_t> inside)
      : mesh_(mesh), cells_(mesh.cells.size()), angles_(mesh.cells.size()) {
    par::try_for_ranges(cells_.size(), 1024, [&](std::size_t first, std::size_t last, const par::FirstError& stop) {
      const CancelPoller poll;
      for (std::size_t c = first; c < last && !stop.stopped(); ++c) {
        poll();
        const bool measured = !mesh.cells[c].dead && is_inside(inside, static_cast<std::uint32_t>(c));
        cells_[c] = measured ? mesh.cells[c].vertices : kNone;
        if (measured) angles_[c] = min_dihedral_angle(mesh.points, mesh.cells[c].vertices);
      }
    });
  }
  double operator()(std::uint32_t c) { return (*this)(c, mesh_.cells[c].vertices); }
  // The same, given the slot's vertices as they are now.
  double operator()(std::uint32_t c, const Quad& v) {
    if (c < cells_.size()) {
      const Quad& w = cells_[c];
      if (w[0] == v[0] && w[1] == v[1] && w[2] == v[2] && w[3] == v[3]) return angles_[c];
    }
    if (c >= cells_.size()) {
      cells_.resize(std::size_t{c} + 1, kNone);
      angles_.resize(std::size_t{c} + 1);
    }
    cells_[c] = v;
    return angles_[c] = min_dihedral_angle(mesh_.points, v);
  }
  // Room for slots below n, so that lookups of them never grow the store (they may then run
  // on the pool, one slot per task).
  void cover(std::size_t n) {
    if (n > cells_.size()) {
      cells_.resize(n, kNone);
      angles_.resize(n);
    }
  }
  void moved(std::span<const std::uint32_t> star) {
    for (const std::uint32_t c : star)
      if (c < cells_.size()) cells_[c] = kNone;
  }
  void forget_dead() {
    for (std::size_t c = 0; c < cells_.size(); ++c) {
      poll_cancel();
      if (c >= mesh_.cells.size() || mesh_.cells[c].dead) cells_[c] = kNone;
    }
  }

 private:
  static constexpr Quad kNone{NO_CELL, NO_CELL, NO_CELL, NO_CELL};  // no live cell has these

  const TetMesh& mesh_;
  std::vector<Quad> cells_;
  std::vector<double> angles_;
};

// What smoothing saw of each vertex left where it was: its change count in the mesh (its cells),
// the moves of vertices sharing a cell with it (their positions) and the cell its star starts
// from (the order of the star). While all three stay, a visit would decide the same again, so it
// is not made.
class QuietVertices {
 public:
  explicit QuietVertices(std::size_t n) : near_moves_(n, 0), seen_(n, Seen{kNever, NO_CELL}) {}
  void left_in_place(const TetMesh& mesh, std::uint32_t v) { seen_[v] = {state(mesh, v), mesh.vertex_cell[v]}; }
  void moved_near(std::uint32_t u) { ++near_moves_[u]; }
  bool unchanged(const TetMesh& mesh, std::uint32_t v) const {
    return seen_[v].state == state(mesh, v) && v < mesh.vertex_cell.size() && seen_[v].start == mesh.vertex_cell[v];
  }

 private:
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
  struct Seen {
    std::uint64_t state;
    std::uint32_t start;
  };
  std::uint64_t state(const TetMesh& mesh, std::uint32_t v) const {
    const std::uint32_t changes = v < mesh.vertex_changes.size() ? mesh.vertex_changes[v] : 0;
    return (std::uint64_t{changes} << 32) | near_moves_[v];
  }

  std::vector<std::uint32_t> near_moves_;
  std::vector<Seen> seen_;
};

// True only where orient3d of the cell is surely below zero: its determinant in plain floating
// point, trusted far beyond its rounding.
bool surely_inverted(std::span<const Point3> points, const Quad& q) {
  const Point3 &a = points[q[0]], &b = points[q[1]], &c = points[q[2]], &d = points[q[3]];
  const double adx = a[0] - d[0], ady = a[1] - d[1], adz = a[2] - d[2];
  const double bdx = b[0] - d[0], bdy = b[1] - d[1], bdz = b[2] - d[2];
  const double cdx = c[0] - d[0], cdy = c[1] - d[1], cdz = c[2] - d[2];
  const double bc = bdx * cdy - bdy * cdx, ca = cdx * ady - cdy * adx, ab = adx * bdy - bdx * ady;
  const double det = adz * bc + bdz * ca + cdz * ab;
  const double permanent = std::fabs(adz) * (std::fabs(bdx * cdy) + std::fabs(bdy * cdx)) +
                           std::fabs(bdz) * (std::fabs(cdx * ady) + std::fabs(cdy * adx)) +
                           std::fabs(cdz) * (std::fabs(adx * bdy) + std::fabs(bdx * ady));
  return det > 1e-12 * permanent;  // orient3d is -det
}

// h with the words a and b taken in: the halves of a 128-bit product, folded.
std::uint64_t absorb(std::uint64_t h, std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 p =
      static_cast<unsigned __int128>(a ^ 0xa0761d6478bd642fu) * (b ^ h ^ 0xe7037ed1a0b428dbu);
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

std::uint64_t absorb(std::uint64_t h, const Quad& q) {
  return absorb(h, (std::uint64_t{q[0]} << 32) | q[1], (std::uint64_t{q[2]} << 32) | q[3]);
}

// The fingerprints of what the flip sweeps read of each slot the last time none of its faces
// flipped, and those of the points as the current sweep reads them. The envelope keys do not
// change over the calls that share `seen`, so a visit that would read the same flips nothing again.
class FlipMemo {
 public:
  explicit FlipMemo(std::vector<std::uint64_t>& seen) : seen_(seen) {}
  // The points' fingerprints as they are now; they do not move during a sweep.
  void start_sweep(std::span<const Point3> points) { point_fingerprints(points, points_); }
  std::uint64_t fingerprint(const TetMesh& mesh, std::uint32_t t) const {
    return flip_visit_fingerprint(mesh, points_, t);
  }
  bool known(std::uint32_t t, std::uint64_t print) const { return t < seen_.size() && seen_[t] == print; }
  void remember(std::uint32_t t, std::uint64_t print) {
    if (t >= seen_.size()) seen_.resize(std::size_t{t} + 1, kNever);
    seen_[t] = print;
  }

 private:
  static constexpr std::uint64_t kNever = 0;  // no fingerprint
  std::vector<std::uint64_t>& seen_;
  std::vector<std::uint64_t> points_;
};

// One sweep of 2-3 flips over the cells below the flip threshold; true when one was done.
// The slots are screened on the pool first: a slot that is not a poor inside cell now and that no
// flip of this sweep rewrites would be passed over, so only the others are visited, in slot order;
// a visit `memo` knows to flip nothing is not made.
bool flip_pass(TetMesh& mesh, std::span<const std::uint8_t> inside, const FaceKeySet& keys, CellAngles& angle,
               FlipMemo& memo) {
  bool changed = false;
  const std::size_t n = mesh.cells.size();
  angle.cover(n);
  std::vector<std::uint32_t> poor = par::collect_ranges<std::uint32_t>(
      n, 4096, [&](std::size_t first, std::size_t last, std::vector<std::uint32_t>& out, const par::FirstError& stop) {
        const CancelPoller poll;
        for (std::size_t c = first; c < last && !stop.stopped(); ++c) {
          poll();
          const auto t = static_cast<std::uint32_t>(c);
          if (mesh.live(t) && is_inside(inside, t) && angle(t) < kFlipBelow) out.push_back(t);
        }
      });
  memo.start_sweep(mesh.points);
  std::vector<std::uint32_t> rewritten;  // slots above the sweep's position that flips rewrote, a heap
  std::size_t next = 0;
  for (std::uint32_t t = 0;;) {
    poll_cancel();
    // The next slot to visit: the lower of the screened list's and the rewritten ones'.
    std::uint32_t u = NO_CELL;
    if (next < poor.size()) u = poor[next];
    if (!rewritten.empty()) u = std::min(u, rewritten.front());
    if (u == NO_CELL) break;
    if (next < poor.size() && poor[next] == u) ++next;
    while (!rewritten.empty() && rewritten.front() == u) {
      std::pop_heap(rewritten.begin(), rewritten.end(), std::greater<>());
      rewritten.pop_back();
    }
    t = u;
    if (!mesh.live(t) || !is_inside(inside, t)) continue;
    const double qt = angle(t);
    if (!(qt < kFlipBelow)) continue;
    const std::uint64_t print = memo.fingerprint(mesh, t);
    if (memo.known(t, print)) continue;
    bool flipped = false;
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
      // Cells surely inverted first, then the angles: most flips lose there. flip_2_3 refuses
      // the cells that are not positive by the exact test.
      if (std::any_of(std::begin(fresh), std::end(fresh), [&](const Quad& q) { return surely_inverted(mesh.points, q); }))
        continue;
      double q_new = std::numeric_limits<double>::infinity();
      for (const Quad& q : fresh) {
        q_new = lesser(q_new, min_dihedral_angle(mesh.points, q));
        if (!(q_old < q_new)) break;  // it only falls from here
      }
      if (!(q_old < q_new)) continue;
      const EdgeRemovalOutcome flip = flip_2_3(mesh, t, i);
      if (flip.done) {
        for (const std::uint32_t c : flip.cells)
          if (c > t && c < n) {
            rewritten.push_back(c);
            std::push_heap(rewritten.begin(), rewritten.end(), std::greater<>());
          }
        changed = flipped = true;
        break;
      }
    }
    if (!flipped) memo.remember(t, print);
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
class SmoothPass {
 public:
  SmoothPass(TetMesh& mesh, std::span<const std::uint8_t> inside, std::span<const std::uint8_t> free,
             CellAngles& angle, QuietVertices& quiet)
      : mesh_(mesh), inside_(inside), free_(free), angle_(angle), quiet_(quiet),
        m_(std::min(mesh.points.size(), free.size())), poor_(m_, 0), stars_(kBlock), star_cells_(kBlock),
        gathered_(kBlock) {
    for (std::uint32_t c = 0; c < mesh_.cells.size(); ++c) {
      poll_cancel();
      if (mesh_.live(c) && is_inside(inside_, c)) mark_poor(c);
    }
  }

  bool run() {
    for (std::uint32_t v = 0; v < m_; ++v) {
      poll_cancel();
      if (v % kBlock == 0) gather_block(v);
      if (free_[v] != 1) continue;
      const bool has_hint = hinted(v);
      if (!poor_[v] || (has_hint && quiet_.unchanged(mesh_, v))) {
        // Nothing to do here; star() is still called where it would repair the vertex's hint.
        if (!has_hint) mesh_.star(v, star_);
        continue;
      }
      const double q0 = read_star(v);
      if (all_.empty() || in_.empty()) continue;
      if (!(q0 < kFlipBelow)) continue;
      move(v, q0);
    }
    angle_.forget_dead();
    return changed_;
  }

 private:
  // The cells do not change here, nor the cells the stars start from: the stars of a block of
  // vertices about to be visited are gathered on the pool first, in star's own order.
  static constexpr std::uint32_t kBlock = 2048;

  void mark_poor(std::uint32_t c) {
    if (angle_(c) < kFlipBelow)
      for (const std::uint32_t u : mesh_.cells[c].vertices)
        if (u < m_) poor_[u] = 1;
  }

  bool hinted(std::uint32_t v) const {
    const std::uint32_t h = v < mesh_.vertex_cell.size() ? mesh_.vertex_cell[v] : NO_CELL;
    return mesh_.live(h) && mesh_.cells[h].holds(v);
  }

  // The stars of the block from v on whose vertices will be moved, as things stand.
  void gather_block(std::uint32_t v) {
    wanted_.clear();
    for (std::uint32_t u = v; u < m_ && u < v + kBlock; ++u) {
      gathered_[u - v] = free_[u] == 1 && poor_[u] && hinted(u) && !quiet_.unchanged(mesh_, u);
      if (gathered_[u - v]) wanted_.push_back(u);
    }
    par::try_for_ranges(wanted_.size(), 64, [&](std::size_t first, std::size_t last, const par::FirstError&) {
      for (std::size_t k = first; k < last; ++k) {
        const std::uint32_t u = wanted_[k];
        mesh_.star_from(u, mesh_.vertex_cell[u], stars_[u - v]);
        star_cells_[u - v].clear();
        for (const std::uint32_t c : stars_[u - v]) star_cells_[u - v].push_back(mesh_.cells[c].vertices);
      }
    });
  }

  // v's star and its cells, its inside cells with their angles; the smallest of these.
  double read_star(std::uint32_t v) {
    all_.clear();
    in_.clear();
    worst_first_.clear();
    if (gathered_[v % kBlock]) {
      std::swap(star_, stars_[v % kBlock]);
      std::swap(all_, star_cells_[v % kBlock]);
    } else {
      mesh_.star(v, star_);
      for (const std::uint32_t c : star_) all_.push_back(mesh_.cells[c].vertices);
    }
    double q0 = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < star_.size(); ++k) {
      const std::uint32_t c = star_[k];
      if (is_inside(inside_, c)) {
        in_.push_back(all_[k]);
        worst_first_.push_back({angle_(c, all_[k]), all_[k]});
        q0 = lesser(q0, worst_first_.back().first);
      }
    }
    return q0;
  }

  // The step towards the centroid that best raises the star's smallest angle above q0, if any.
  void move(std::uint32_t v, double q0) {
    // A step is kept only when every cell beats the best angle so far, so the worst cell is tried
    // first: a losing step mostly stops there. Neither the smallest angle nor whether a step
    // loses depends on the order of the others.
    const auto before = [](double a, double b) { return a < b || (a == a && b != b); };  // NaN last
    std::size_t worst = 0;
    for (std::size_t i = 1; i < worst_first_.size(); ++i)
      if (before(worst_first_[i].first, worst_first_[worst].first)) worst = i;
    trial_.clear();
    for (const auto& [a, q] : worst_first_) trial_.push_back(q);
    if (!trial_.empty()) std::swap(trial_[0], trial_[worst]);
    const Point3 p = mesh_.points[v];
    Point3 g{0, 0, 0};
    for (const Quad& q : in_)
      for (const std::uint32_t u : q)
        if (u != v)
          for (int a = 0; a < 3; ++a) g[a] += mesh_.points[u][a];
    const double count = 3.0 * static_cast<double>(in_.size());
    const Point3 d{g[0] / count - p[0], g[1] / count - p[1], g[2] / count - p[2]};
    double best = q0;
    Point3 best_at = p;
    bool moved = false;
    for (const double lambda : kSteps) {
      mesh_.points[v] = {p[0] + lambda * d[0], p[1] + lambda * d[1], p[2] + lambda * d[2]};
      // The angles first: most steps lose on the worst cell, before any orientation is needed.
      const double q = smallest_angle(mesh_, trial_, best);
      if (!(q > best)) continue;
      if (!std::all_of(all_.begin(), all_.end(), [&](const Quad& c) { return mesh_.cell_orient(c) > 0; })) continue;
      best = q;
      best_at = mesh_.points[v];
      moved = true;
    }
    mesh_.points[v] = best_at;
    if (best_at != p) changed_ = true;
    if (!moved) quiet_.left_in_place(mesh_, v);
    if (moved) {
      for (const std::uint32_t c : star_)
        for (const std::uint32_t u : mesh_.cells[c].vertices)
          if (u < m_) quiet_.moved_near(u);
      angle_.moved(star_);
      for (const std::uint32_t c : star_)
        if (is_inside(inside_, c)) mark_poor(c);
    }
  }

  TetMesh& mesh_;
  std::span<const std::uint8_t> inside_, free_;
  CellAngles& angle_;
  QuietVertices& quiet_;
  const std::size_t m_;
  std::vector<std::uint8_t> poor_;
  std::vector<std::vector<std::uint32_t>> stars_;
  std::vector<std::vector<Quad>> star_cells_;  // the vertices of each gathered star's cells
  std::vector<std::uint8_t> gathered_;
  std::vector<std::uint32_t> wanted_;
  std::vector<Quad> all_, in_, trial_;
  std::vector<std::pair<double, Quad>> worst_first_;
  std::vector<std::uint32_t> star_;
  bool changed_ = false;
};

bool smooth_pass(TetMesh& mesh, std::span<const std::uint8_t> inside, std::span<const std::uint8_t> free,
                 CellAngles& angle, QuietVertices& quiet) {
  return SmoothPass(mesh, inside, free, angle, quiet).run();
}

// The change counts of a cell's corners.
Quad change_counts(const TetMesh& mesh, const Quad& q) {
  Quad out;
  for (std::size_t i = 0; i < 4; ++i) out[i] = q[i] < mesh.vertex_changes.size() ? mesh.vertex_changes[q[i]] : 0;
  return out;
}

// Edge removal around the cells below `below` degrees; cells whose six edges all failed
// go into `tried` and are not tried again in this call, nor, while their corners' change counts
// stay, in later ones (`carried`).
bool removal_pass(TetMesh& mesh, std::span<const std::uint8_t> inside, const EnvelopeTables& tables,
                  std::set<Quad>& tried, CellAngles& angle, FailedEdges& known, const CancelCheck& cancel,
                  std::map<Quad, Quad>* carried, double below) {
  constexpr int kEdges[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  // A removal over an edge's shell is asked to beat the shell's worst cell.
  const std::function<double(std::span<const std::uint32_t>)> floor = [&](std::span<const std::uint32_t> shell) {
    double q = std::numeric_limits<double>::infinity();
    for (const std::uint32_t c : shell)
      if (mesh.live(c)) q = lesser(q, angle(c));
    return q;
  };
  bool changed = false;
  const std::size_t n = mesh.cells.size();
  for (std::uint32_t t = 0; t < n; ++t) {
    cancel();
    if (!mesh.live(t) || !is_inside(inside, t)) continue;
    if (!(angle(t) < below)) continue;
    const Quad key = sorted(mesh.cells[t].vertices);
    if (tried.contains(key)) continue;
    const Quad counts = change_counts(mesh, key);
    if (carried) {
      const auto it = carried->find(key);
      if (it != carried->end() && it->second == counts) continue;
    }
    const Quad v = mesh.cells[t].vertices;
    bool done = false;
    for (const auto& [i, j] : kEdges) {
      const std::uint32_t a = v[static_cast<std::size_t>(i)], b = v[static_cast<std::size_t>(j)];
      if (const auto it = tables.edge_facets.find(EdgeKey{std::min(a, b), std::max(a, b)});
          it != tables.edge_facets.end() && !it->second.empty())
        continue;
      if (known.known(mesh, a, b, kRegionCells, floor)) continue;
      const auto shell = mesh.edge_shell(a, b);
      if (!shell) continue;
      const EdgeRemovalOutcome removal = remove_edge(mesh, *shell, a, b, tables, kRegionCells, floor(shell->cells));
      if (removal.done) {
        done = true;
        break;
      }
      known.remember(mesh, a, b, kRegionCells, removal);
    }
    if (done) {
      changed = true;
    } else {
      tried.insert(key);
      if (carried) (*carried)[key] = counts;
    }
  }
  return changed;
}

// The inside cells around a vertex being polished, and the same with the worst first (`trial`,
// where a losing step mostly stops), with the angles of trial's last measure.
struct PolishedCells {
  std::vector<Quad> in, trial;
  std::vector<double> trial_angles;
  std::size_t wi = 0;  // the worst cell's place in `in`, first in `trial`

  void start() {
    trial_angles.resize(in.size());
    wi = 0;
  }
  // The smallest angle of `trial` as smallest_angle finds it, each kept in `trial_angles`.
  double smallest(std::span<const Point3> points, double floor) {
    double least = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < trial.size(); ++k) {
      trial_angles[k] = min_dihedral_angle(points, trial[k]);
      least = lesser(least, trial_angles[k]);
      if (least <= floor) break;
    }
    return least;
  }
  // Set by worst(): two unit directions in the plane of the worst cell's far face, square to each
  // other and to its normal (zero where that face is degenerate).
  Point3 along{0, 0, 0}, across{0, 0, 0};
  // The worst cell's angle and the unit normal of its face away from v, pointing at v, from the
  // angles of `in` (`measured`: all in `trial_angles` already, else measured here); then `trial`
  // is put in that order.
  Point3 worst(std::span<const Point3> points, std::uint32_t v, double& angle, bool measured) {
    const Quad* w = nullptr;
    angle = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < in.size(); ++i) {
      const double a = measured ? trial_angles[i == 0 ? wi : i == wi ? 0 : i] : min_dihedral_angle(points, in[i]);
      if (w == nullptr || a < angle) {
        angle = a;
        w = &in[i];
      }
    }
    wi = static_cast<std::size_t>(w - in.data());
    trial.assign(in.begin(), in.end());
    std::swap(trial[0], trial[wi]);
    Point3 far[3];
    int k = 0;
    for (const std::uint32_t u : *w)
      if (u != v && k < 3) far[k++] = points[u];
    const Point3 a = sub(far[1], far[0]), b = sub(far[2], far[0]);
    Point3 n{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    const double l = std::sqrt(dot(n, n));
    along = across = Point3{0, 0, 0};
    if (!(l > 0)) return Point3{0, 0, 0};
    const double toward = dot(n, sub(points[v], far[0])) < 0 ? -1.0 : 1.0;
    const Point3 unit{toward * n[0] / l, toward * n[1] / l, toward * n[2] / l};
    // In the face's plane: from its centroid towards v's foot, else along its first edge; neither
    // depends on the axes.
    Point3 g{0, 0, 0};
    for (const Point3& f : far)
      for (int c = 0; c < 3; ++c) g[c] += f[c] / 3.0;
    Point3 off = sub(points[v], g);
    const double up = dot(off, unit);
    for (int c = 0; c < 3; ++c) off[c] -= up * unit[c];
    if (!(dot(off, off) > 0)) off = a;
    const double la = std::sqrt(dot(off, off));
    along = {off[0] / la, off[1] / la, off[2] / la};
    across = {unit[1] * along[2] - unit[2] * along[1], unit[2] * along[0] - unit[0] * along[2],
              unit[0] * along[1] - unit[1] * along[0]};
    return unit;
  }
};

}  // namespace

std::optional<std::uint32_t> opposite_vertex(std::span<const TetCell> cells, std::uint32_t cell, std::uint32_t a,
                                             std::uint32_t b, std::uint32_t c) {
  if (cell >= cells.size() || cells[cell].dead) return std::nullopt;
  for (const std::uint32_t v : cells[cell].vertices)
    if (v != a && v != b && v != c) return v;
  return std::nullopt;
}

void point_fingerprints(std::span<const Point3> points, std::vector<std::uint64_t>& out) {
  out.resize(points.size());
  par::try_for_ranges(points.size(), 4096, [&](std::size_t first, std::size_t last, const par::FirstError&) {
    for (std::size_t u = first; u < last; ++u) {
      const auto bits = [&](std::size_t k) { return std::bit_cast<std::uint64_t>(points[u][k]); };
      out[u] = absorb(absorb(0xbb67ae8584caa73bu, bits(0), bits(1)), bits(2), 0);
    }
  });
}

std::uint64_t flip_visit_fingerprint(const TetMesh& mesh, std::span<const std::uint64_t> points, std::uint32_t t) {
  PYM_ASSERT(mesh.live(t), "flip_visit_fingerprint: dead cell");
  const auto point = [&](std::uint32_t u) {
    PYM_ASSERT(u < points.size(), "flip_visit_fingerprint: vertex id out of range");
    return points[u];
  };
  const Quad& v = mesh.cells[t].vertices;
  std::uint64_t h = absorb(0x6a09e667f3bcc909u, v);
  h = absorb(h, point(v[0]), point(v[1]));
  h = absorb(h, point(v[2]), point(v[3]));
  for (const std::uint32_t nb : mesh.cells[t].neighbors) {
    if (!mesh.live(nb)) {
      h = absorb(h, ~std::uint64_t{0}, ~std::uint64_t{0});
      continue;
    }
    // Its angle is measured on its own vertex order.
    const Quad& w = mesh.cells[nb].vertices;
    h = absorb(h, w);
    for (const std::uint32_t u : w)
      if (u != v[0] && u != v[1] && u != v[2] && u != v[3]) h = absorb(h, point(u), 0);
  }
  return h == 0 ? 1 : h;
}

double improve_quality(TetMesh& mesh, std::span<const std::uint8_t> inside, std::span<const std::uint8_t> free,
                       const FaceKeySet& keys, const EnvelopeTables& tables, const CancelCheck& cancel,
                       FailedRemovals* failed) {
  std::set<Quad> tried;
  std::map<Quad, Quad>* carried = failed ? &failed->cells : nullptr;
  CellAngles angle(mesh, inside);
  QuietVertices quiet(std::min(mesh.points.size(), free.size()));
  FailedEdges here;
  FailedEdges& known = failed ? failed->edges : here;
  std::vector<double> angles;
  for (std::uint32_t c = 0; c < mesh.cells.size(); ++c) {
    poll_cancel();
    if (mesh.live(c) && is_inside(inside, c)) angles.push_back(angle(c));
  }
  const double below = poor_bar(angles, kRemoveBelow, kThinRemovalShare);
  std::vector<std::uint64_t> visits_here;
  FlipMemo memo(failed ? failed->flip_visits : visits_here);
  for (int pass = 0; pass < kPasses; ++pass) {
    cancel();
    bool changed = flip_pass(mesh, inside, keys, angle, memo);
    changed = smooth_pass(mesh, inside, free, angle, quiet) || changed;
    changed = removal_pass(mesh, inside, tables, tried, angle, known, cancel, carried, below) || changed;
    if (!changed) break;
  }
  double m = std::numeric_limits<double>::infinity();
  for (std::uint32_t c = 0; c < mesh.cells.size(); ++c) {
    poll_cancel();
    if (mesh.live(c) && is_inside(inside, c)) m = lesser(m, angle(c));
  }
  return m;
}

namespace {

// The search of search_vertex_place over `cells.in`, with the buffers of `cells` reused.
double search_place(TetMesh& mesh, std::uint32_t v, std::span<const Quad> all, PolishedCells& cells, double below) {
  constexpr int kMoves = 200;
  constexpr double kFirstStep = 0.25, kLastStep = 1.0 / 1024;
  if (cells.in.empty()) return std::numeric_limits<double>::infinity();
  const Point3 start = mesh.points[v];
  double shortest = std::numeric_limits<double>::infinity();
  for (const Quad& q : all)
    for (const std::uint32_t u : q)
      if (u != v) {
        const Point3 e = sub(mesh.points[u], start);
        shortest = std::fmin(shortest, std::sqrt(dot(e, e)));
      }
  if (!(shortest > 0) || !std::isfinite(shortest)) return smallest_angle(mesh, cells.in);
  cells.start();
  double best = 0;
  Point3 normal = cells.worst(mesh.points, v, best, false);
  if (!(best < below)) return best;
  double step = kFirstStep;
  for (int k = 0; k < kMoves && step >= kLastStep;) {
    const Point3 here = mesh.points[v];
    // The worst cell's own frame, not the axes': a turned solid is searched alike.
    const Point3 &u = cells.along, &w = cells.across;
    constexpr double r = 0.7071067811865476;
    const Point3 p{r * (u[0] + w[0]), r * (u[1] + w[1]), r * (u[2] + w[2])};
    const Point3 m{r * (u[0] - w[0]), r * (u[1] - w[1]), r * (u[2] - w[2])};
    const Point3 dirs[10] = {normal, {-normal[0], -normal[1], -normal[2]}, u, {-u[0], -u[1], -u[2]}, w,
                             {-w[0], -w[1], -w[2]}, p, {-p[0], -p[1], -p[2]}, m, {-m[0], -m[1], -m[2]}};
    bool gained = false;
    for (const Point3& d : dirs) {
      const double s = step * shortest;
      mesh.points[v] = {here[0] + s * d[0], here[1] + s * d[1], here[2] + s * d[2]};
      ++k;
      // The angles first: most steps lose on the worst cell, before any orientation is needed.
      if (!(cells.smallest(mesh.points, best) > best)) continue;
      if (std::all_of(all.begin(), all.end(), [&](const Quad& q) { return mesh.cell_orient(q) > 0; })) {
        gained = true;
        break;
      }
    }
    if (!gained) {
      mesh.points[v] = here;
      step *= 0.5;
      continue;
    }
    normal = cells.worst(mesh.points, v, best, true);  // the gaining step measured every cell
  }
  return best;
}

}  // namespace

double search_vertex_place(TetMesh& mesh, std::uint32_t v, std::span<const Quad> all, std::span<const Quad> in,
                           double below) {
  PolishedCells cells;
  cells.in.assign(in.begin(), in.end());
  return search_place(mesh, v, all, cells, below);
}

std::size_t polish_poor_vertices(TetMesh& mesh, std::span<const std::uint8_t> inside, std::span<const std::uint8_t> free,
                                 double below, const CancelCheck& cancel) {
  // Few vertices qualify: one pass over the cells marks them, then they are moved one after the other.
  const std::size_t m = std::min(mesh.points.size(), free.size());
  std::vector<std::uint8_t> poor(m, 0);
  for (std::uint32_t c = 0; c < mesh.cells.size(); ++c) {
    poll_cancel();
    if (mesh.live(c) && is_inside(inside, c) && min_dihedral_angle(mesh.points, mesh.cells[c].vertices) < below)
      for (const std::uint32_t u : mesh.cells[c].vertices)
        if (u < m && free[u] == 1) poor[u] = 1;
  }
  std::size_t moved = 0;
  std::vector<std::uint32_t> star;
  std::vector<Quad> all;
  PolishedCells cells;
  std::vector<Quad>& in = cells.in;
  for (std::uint32_t v = 0; v < m; ++v) {
    if (!poor[v]) continue;
    cancel();
    mesh.star(v, star);
    all.clear();
    in.clear();
    for (const std::uint32_t c : star) {
      all.push_back(mesh.cells[c].vertices);
      if (is_inside(inside, c)) in.push_back(mesh.cells[c].vertices);
    }
    const Point3 start = mesh.points[v];
    (void)search_place(mesh, v, all, cells, below);
    if (mesh.points[v] != start) ++moved;
  }
  return moved;
}

std::vector<double> inside_angles(const TetMesh& mesh, std::span<const std::uint8_t> inside) {
  std::vector<double> all(mesh.cells.size(), std::numeric_limits<double>::quiet_NaN());
  par::try_for_ranges(all.size(), 1024, [&](std::size_t first, std::size_t last, const par::FirstError&) {
    for (std::size_t c = first; c < last; ++c)
      if (mesh.live(static_cast<std::uint32_t>(c)) && is_inside(inside, static_cast<std::uint32_t>(c)))
        all[c] = min_dihedral_angle(mesh.points, mesh.cells[c].vertices);
  });
  std::erase_if(all, [](double a) { return std::isnan(a); });
  return all;
}

double min_dihedral_angle(std::span<const Point3> points, const Quad& cell) {
  const Point3 &q0 = at(points, cell[0]), &q1 = at(points, cell[1]), &q2 = at(points, cell[2]), &q3 = at(points, cell[3]);
  const auto cross = [](const Point3& a, const Point3& b) {
    return Point3{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  };
  // The area vectors of the faces opposite each corner, all outward (or all inward): the angle at
  // the edge two faces share has the cosine of minus their normals' product.
  const Point3 n[4] = {cross(sub(q2, q1), sub(q3, q1)), cross(sub(q3, q0), sub(q2, q0)), cross(sub(q1, q0), sub(q3, q0)),
                       cross(sub(q2, q0), sub(q1, q0))};
  double len[4];
  for (int k = 0; k < 4; ++k) {
    const double l = dot(n[k], n[k]);
    if (l == 0) return 0.0;
    len[k] = std::sqrt(l);
  }
  // The smallest angle has the largest cosine: one acos per cell.
  double widest = -2.0;
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 4; ++j) {
      const double c = std::clamp(-dot(n[i], n[j]) / (len[i] * len[j]), -1.0, 1.0);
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

}  // namespace pym::mesh_ops::internal::tet
