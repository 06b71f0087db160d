#include "meshing/tetrahedralization/flips.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/error.hpp"
#include "meshing/tetrahedralization/fill.hpp"
#include "meshing/tetrahedralization/recovery.hpp"
#include "meshing/tetrahedralization/smooth.hpp"

namespace pym::mesh_ops::internal::tet {

EdgeRemovalOutcome flip_2_3(TetMesh& mesh, std::uint32_t t, int i) {
  PYM_ASSERT(t < mesh.cells.size() && i >= 0 && i < 4, "flip_2_3: cell or face out of range");
  const std::uint32_t n = mesh.cells[t].neighbors[static_cast<std::size_t>(i)];
  if (n == NO_CELL) return {};
  PYM_ASSERT(!mesh.cells[t].dead, "live cell");
  const auto [b, c, d] = mesh.face_vertices(t, i);
  const std::uint32_t e = mesh.cells[t].vertices[static_cast<std::size_t>(i)];
  if (!mesh.live(n)) return {};
  std::uint32_t f = NO_CELL;
  for (const std::uint32_t v : mesh.cells[n].vertices)
    if (v != b && v != c && v != d) {
      f = v;
      break;
    }
  if (f == NO_CELL) return {};
  const std::vector<Quad> fresh{{b, c, e, f}, {c, d, e, f}, {d, b, e, f}};
  for (const Quad& q : fresh)
    if (!(mesh.cell_orient(q) > 0)) return {};
  return {true, mesh.replace_cells(std::vector<std::uint32_t>{t, n}, fresh, "a 2-3 flip", false), {}, {}, {}};
}

std::vector<Tri> cavity_envelope_facets(TetMesh& mesh, std::span<const std::uint32_t> region, const EnvelopeTables& tables) {
  // A facet of a cell outside the region stays as it is; a re-fill could never make it a face of
  // its own cells. So the facets kept are those with the key of a face of the region's cells.
  std::vector<Tri> kept;
  if (tables.facet_keys.empty()) return kept;
  for (const std::uint32_t c : region) {
    if (!mesh.live(c)) continue;
    for (int f = 0; f < 4; ++f) {
      const FaceKey k = face_key(mesh.face_vertices(c, f));
      if (!tables.facet_keys.contains(k)) continue;
      // Through the facets of one of its edges: a few, where a vertex may hold many.
      if (const auto it = tables.edge_facets.find(EdgeKey{k[0], k[1]}); it != tables.edge_facets.end())
        for (const Tri& t : it->second)
          if (face_key(t) == k) kept.push_back(t);
    }
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

namespace {

// True when fill_by_delaunay over `faces` must keep edge ab: a cell of the region holding it,
// over vertices of the faces alone, has every other such vertex strictly outside its circumsphere
// (exact signs) and the far corners of the fill's bootstrap tetrahedron, 3000 box diagonals out,
// too. Such a cell is in every Delaunay tetrahedralization of those vertices.
bool delaunay_keeps_edge(const TetMesh& mesh, std::span<const std::uint32_t> region, std::span<const Tri> faces,
                         std::uint32_t a, std::uint32_t b, std::vector<std::uint32_t>& v) {
  v.clear();
  for (const Tri& f : faces) v.insert(v.end(), f.begin(), f.end());
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  const auto& p = mesh.points;
  Point3 lo = p[v.front()], hi = lo;
  for (const std::uint32_t x : v)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[x][k]);
      hi[k] = std::max(hi[k], p[x][k]);
    }
  Point3 mid{};
  double d2 = 0;
  for (int k = 0; k < 3; ++k) {
    mid[k] = 0.5 * (lo[k] + hi[k]);
    d2 += (hi[k] - lo[k]) * (hi[k] - lo[k]);
  }
  const double d = std::sqrt(d2);
  for (const std::uint32_t c : region) {
    if (!mesh.live(c)) continue;
    const Quad& q = mesh.cells[c].vertices;
    if (!mesh.cells[c].holds(a) || !mesh.cells[c].holds(b)) continue;
    if (!std::all_of(q.begin(), q.end(), [&](std::uint32_t x) { return std::binary_search(v.begin(), v.end(), x); }))
      continue;
    // The circumsphere, in plain floating point: only whether it stays well clear of the
    // bootstrap corners is read from it.
    const Point3& o = p[q[0]];
    double e[3][3], n[3];
    for (int r = 0; r < 3; ++r) {
      n[r] = 0;
      for (int k = 0; k < 3; ++k) {
        e[r][k] = p[q[r + 1]][k] - o[k];
        n[r] += e[r][k] * e[r][k];
      }
    }
    const double det = e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) - e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
                       e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0]);
    if (!(det != 0)) continue;
    Point3 centre{};
    for (int k = 0; k < 3; ++k) {
      double m[3][3];
      for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 3; ++j) m[r][j] = j == k ? n[r] : e[r][j];
      centre[k] = 0.5 *
                  (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                   m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0])) /
                  det;
    }
    const double r = std::sqrt(centre[0] * centre[0] + centre[1] * centre[1] + centre[2] * centre[2]);
    double away = 0;
    for (int k = 0; k < 3; ++k) away += (o[k] + centre[k] - mid[k]) * (o[k] + centre[k] - mid[k]);
    if (!(std::sqrt(away) + r < 300.0 * d)) continue;
    const bool empty = std::all_of(v.begin(), v.end(), [&](std::uint32_t x) {
      return x == q[0] || x == q[1] || x == q[2] || x == q[3] || insphere_sign(p[q[0]], p[q[1]], p[q[2]], p[q[3]], p[x]) < 0;
    });
    if (empty) return true;
  }
  return false;
}

// The faces closing the cavity of an open shell (an edge on the hull) where its two hull faces
// lie in one plane: those two faces give way to the two faces across the link's ends. False where
// the shell cannot be closed so.
bool close_open_shell(const TetMesh& mesh, const EdgeShell& shell, std::uint32_t a, std::uint32_t b,
                      const EnvelopeTables& tables, std::vector<Tri>& faces) {
  PYM_ASSERT(!shell.cells.empty(), "non-empty fan");
  PYM_ASSERT(!shell.link.empty(), "remove_edge: empty link");
  const std::uint32_t u = shell.link.front(), w = shell.link.back();
  const std::uint32_t c0 = shell.cells.front(), ck = shell.cells.back();
  if (!mesh.is_hull_face(c0, {a, b, u}) || !mesh.is_hull_face(ck, {a, b, w})) return false;
  const auto& pts = mesh.points;
  if (orient3d(pts[a], pts[b], pts[u], pts[w]) != 0) return false;
  if (!tables.facet_keys.empty() &&
      (tables.facet_keys.contains(face_key(a, b, u)) || tables.facet_keys.contains(face_key(a, b, w))))
    return false;
  if (!mesh.live(c0)) return false;
  std::uint32_t r = NO_CELL;
  for (const std::uint32_t x : mesh.cells[c0].vertices)
    if (x != u && x != a && x != b) {
      r = x;
      break;
    }
  if (r == NO_CELL) return false;
  const FaceKey abu = face_key(a, b, u), abw = face_key(a, b, w);
  std::erase_if(faces, [&](const Tri& f) {
    const FaceKey k = face_key(f);
    return k == abu || k == abw;
  });
  faces.push_back(orient3d(pts[u], pts[w], pts[a], pts[r]) < 0 ? Tri{u, w, a} : Tri{u, a, w});
  faces.push_back(orient3d(pts[u], pts[w], pts[b], pts[r]) < 0 ? Tri{u, w, b} : Tri{u, b, w});
  return true;
}

// Whether every cell's smallest dihedral angle is above floor, NaN ignored.
bool all_above(const TetMesh& mesh, std::span<const Quad> cells, double floor) {
  double m = std::numeric_limits<double>::infinity();
  for (const Quad& q : cells) {
    const double angle = min_dihedral_angle(mesh.points, q);
    if (angle < m) m = angle;
    if (!(m > floor)) return false;
  }
  return m > floor;
}

// Rounding moves an angle by far less than this, so no answer of the no-fill test turns on it.
constexpr double kFloorMargin = 1e-4;

// Whether some cell on face f (wound outward) over an apex among v, holding no edge ab, can have
// all its angles at `angle` or above. The apex is not on f's outer side, and not a or b when f
// holds the other. Plain floating point: an apex too near f's plane to tell is counted.
template <class Vertices>
bool face_reaches(std::span<const Point3> points, const Tri& f, const Vertices& v, std::uint32_t a, std::uint32_t b,
                  double angle) {
  const bool has_a = f[0] == a || f[1] == a || f[2] == a, has_b = f[0] == b || f[1] == b || f[2] == b;
  if (has_a && has_b) return false;
  const auto sub = [](const Point3& p, const Point3& q) { return Point3{p[0] - q[0], p[1] - q[1], p[2] - q[2]}; };
  const auto l1 = [](const Point3& x) { return std::fabs(x[0]) + std::fabs(x[1]) + std::fabs(x[2]); };
  const auto dot = [](const Point3& p, const Point3& q) { return p[0] * q[0] + p[1] * q[1] + p[2] * q[2]; };
  // Below 0 or NaN: no apex is passed over unmeasured.
  const double tan_angle = angle > 0 && angle < 90 ? std::tan(angle / 57.29577951308232) * (1 - 1e-9) : 0.0;
  const Point3 &p0 = points[f[0]], &p1 = points[f[1]], &p2 = points[f[2]];
  const Point3 u = sub(p1, p0), w = sub(p2, p0);
  const Point3 n{u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
  const double scale = l1(u) * l1(w);
  // A cell of apex height h has at one of f's edges an angle of at most atan(h / r), r the
  // inradius |n| / perimeter: apexes too low by that are passed over without measuring.
  const double perimeter = std::sqrt(dot(u, u)) + std::sqrt(dot(w, w)) + std::sqrt(dot(sub(p2, p1), sub(p2, p1)));
  const double low = tan_angle * dot(n, n) / perimeter;
  for (const std::uint32_t x : v) {
    if (x == f[0] || x == f[1] || x == f[2] || (has_a && x == b) || (has_b && x == a)) continue;
    const Point3 d = sub(points[x], p0);
    const double below = -dot(n, d), doubt = 1e-12 * scale * l1(d);
    if (below < -doubt || below + doubt < low) continue;
    if (!(min_dihedral_angle(points, Quad{f[0], f[2], f[1], x}) < angle)) return true;
  }
  return false;
}

// A face of `faces` (wound outward) on which no cell over their corners holding no edge ab can
// have all its angles at `angle` or above, so that no fill of them by such cells can; the first.
std::optional<Tri> no_fill_reaches(std::span<const Point3> points, std::span<const Tri> faces, std::uint32_t a,
                                   std::uint32_t b, double angle, std::vector<std::uint32_t>& v) {
  v.clear();
  for (const Tri& f : faces) v.insert(v.end(), f.begin(), f.end());
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  for (const Tri& f : faces)
    if (!face_reaches(points, f, v, a, b, angle)) return f;
  return std::nullopt;
}

}  // namespace

namespace {

std::uint64_t edge_key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b); }

std::uint32_t changes(const TetMesh& mesh, std::uint32_t v) {
  return v < mesh.vertex_changes.size() ? mesh.vertex_changes[v] : 0;
}

}  // namespace

// Whether the shell kept in `run` is still the edge's (each cell as it was) and its growth by one
// layer of neighbours still stops there, as grow_cavity would find; its cells into shell_.
bool FailedEdges::shell_stops(const TetMesh& mesh, const Run& run) {
  std::vector<std::uint32_t>& shell = shell_;
  shell.clear();
  for (std::size_t k = run.cells_first; k < run.cells_last; ++k) {
    const Cell& c = cells_[k];
    if (!mesh.live(c.id) || mesh.cells[c.id].vertices != c.vertices) return false;
    shell.push_back(c.id);
  }
  next_.clear();
  for (const std::uint32_t c : shell)
    for (const std::uint32_t n : mesh.cells[c].neighbors)
      if (n != NO_CELL && std::find(shell.begin(), shell.end(), n) == shell.end()) next_.push_back(n);
  std::sort(next_.begin(), next_.end());
  const auto grown = shell.size() + static_cast<std::size_t>(std::unique(next_.begin(), next_.end()) - next_.begin());
  return grown > run.max_cells || grown == shell.size();
}

bool FailedEdges::known(TetMesh& mesh, std::uint32_t a, std::uint32_t b, std::size_t max_cells,
                        const std::function<double(std::span<const std::uint32_t>)>& floor) {
  const auto it = failed_.find(edge_key(a, b));
  if (it == failed_.end() || it->second.max_cells != max_cells) return false;
  const Run& run = it->second;
  if (run.unreached) {
    // The removal would try the shell alone and ask the face again, with the points and the
    // floor of now, over the shell's vertices; those the face last failed with are kept.
    if (!shell_stops(mesh, run)) return false;
    const std::span<Seen> apexes = std::span(seen_).subspan(run.first, run.tried - run.first);
    if (std::all_of(apexes.begin(), apexes.end(), [&](const Seen& s) { return mesh.points[s.vertex] == s.at; }))
      return true;
    next_.clear();  // shell_stops is done with it
    for (const Seen& s : apexes) next_.push_back(s.vertex);
    if (face_reaches(mesh.points, *run.unreached, next_, a, b, floor(shell_) - kFloorMargin))
      return false;
    for (Seen& s : apexes) s.at = mesh.points[s.vertex];
    return true;
  }
  const bool same_end = a == run.from;
  for (std::size_t k = run.first; k < (same_end ? run.tried : run.last); ++k)
    if (mesh.points[seen_[k].vertex] != seen_[k].at) return false;
  bool same_counts = true;
  for (std::size_t k = run.first; k < run.last && same_counts; ++k)
    same_counts = changes(mesh, seen_[k].vertex) == seen_[k].changes;
  if (same_counts) return true;
  // The shell alone was tried: the same again, in the same order, fails the same way.
  if (!same_end || run.cells_first == run.cells_last || !shell_stops(mesh, run)) return false;
  const auto shell = mesh.edge_shell(a, b);
  return shell && shell->cells == shell_;
}

void FailedEdges::remember(const TetMesh& mesh, std::uint32_t a, std::uint32_t b, std::size_t max_cells,
                           const EdgeRemovalOutcome& failure) {
  // Each vertex once, marked by this call's stamp; the tried region's first.
  if (stamp_.size() < mesh.points.size()) stamp_.resize(mesh.points.size(), 0);
  if (++epoch_ == 0) {
    std::fill(stamp_.begin(), stamp_.end(), 0);
    epoch_ = 1;
  }
  const auto take = [&](std::span<const std::uint32_t> region) {
    for (const std::uint32_t c : region)
      for (const std::uint32_t v : mesh.cells[c].vertices)
        if (stamp_[v] != epoch_) {
          stamp_[v] = epoch_;
          seen_.push_back({v, changes(mesh, v), mesh.points[v]});
        }
  };
  Run run{seen_.size(), 0, 0, cells_.size(), cells_.size(), max_cells, a, failure.unreached};
  take(failure.tried);
  run.tried = seen_.size();
  // The shell alone was tried when every cell tried holds the edge.
  if (std::all_of(failure.tried.begin(), failure.tried.end(),
                  [&](std::uint32_t c) { return mesh.cells[c].holds(a) && mesh.cells[c].holds(b); })) {
    for (const std::uint32_t c : failure.tried) cells_.push_back({c, mesh.cells[c].vertices});
    run.cells_last = cells_.size();
  }
  if (!run.unreached) take(failure.reached);
  run.last = seen_.size();
  const auto [it, fresh] = failed_.try_emplace(edge_key(a, b), run);
  if (!fresh) {
    stale_ += it->second.last - it->second.first;
    it->second = run;
  }
  if (stale_ > 4096 && 2 * stale_ > seen_.size()) {
    // Runs of edges remembered again since are dropped.
    std::vector<Seen> kept;
    std::vector<Cell> kept_cells;
    kept.reserve(seen_.size() - stale_);
    for (auto& [edge, r] : failed_) {
      const std::size_t at = kept.size(), cells_at = kept_cells.size();
      kept.insert(kept.end(), seen_.begin() + static_cast<std::ptrdiff_t>(r.first),
                  seen_.begin() + static_cast<std::ptrdiff_t>(r.last));
      kept_cells.insert(kept_cells.end(), cells_.begin() + static_cast<std::ptrdiff_t>(r.cells_first),
                        cells_.begin() + static_cast<std::ptrdiff_t>(r.cells_last));
      r.tried = at + (r.tried - r.first);
      r.first = at;
      r.last = kept.size();
      r.cells_first = cells_at;
      r.cells_last = kept_cells.size();
    }
    seen_ = std::move(kept);
    cells_ = std::move(kept_cells);
    stale_ = 0;
  }
}

std::vector<std::uint32_t> FailedRemovals::picture(const TetMesh& mesh, std::span<const std::uint32_t> head,
                                                   std::span<const std::uint32_t> cells) {
  std::vector<Quad> sorted;
  sorted.reserve(cells.size());
  for (const std::uint32_t c : cells) {
    Quad q = mesh.cells[c].vertices;
    std::sort(q.begin(), q.end());
    sorted.push_back(q);
  }
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint32_t> out(head.begin(), head.end());
  out.reserve(head.size() + 4 * sorted.size());
  for (const Quad& q : sorted) out.insert(out.end(), q.begin(), q.end());
  return out;
}

namespace {

// The picture a failed removal of edge ab is kept under: the edge, the limit and the largest region
// reached, each cell's vertices sorted, the cells sorted. Every region tried, the shell first, lies
// in it with all its neighbours, so it fixes what the attempts read; with a quality floor, also the
// floor, the points and the envelope facets, which may change between calls.
std::vector<std::uint32_t> removal_picture(TetMesh& mesh, std::uint32_t a, std::uint32_t b,
                                           std::span<const std::uint32_t> shell, std::size_t max_cells,
                                           std::optional<double> quality_floor, const EnvelopeTables& tables) {
  const std::vector<std::uint32_t> last = last_growth(mesh.cells, shell, max_cells);
  const std::uint32_t head[3] = {a, b, static_cast<std::uint32_t>(std::min<std::size_t>(max_cells, NO_CELL))};
  std::vector<std::uint32_t> picture = FailedRemovals::picture(mesh, head, last);
  if (!quality_floor) return picture;
  const auto bits = [&](double x) {
    const auto u = std::bit_cast<std::uint64_t>(x);
    picture.push_back(static_cast<std::uint32_t>(u));
    picture.push_back(static_cast<std::uint32_t>(u >> 32));
  };
  picture.push_back(NO_CELL);
  bits(*quality_floor);
  std::vector<std::uint32_t> v;
  for (const std::uint32_t c : last) v.insert(v.end(), mesh.cells[c].vertices.begin(), mesh.cells[c].vertices.end());
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  for (const std::uint32_t x : v)
    for (const double coordinate : mesh.points[x]) bits(coordinate);
  for (const Tri& f : cavity_envelope_facets(mesh, last, tables)) picture.insert(picture.end(), f.begin(), f.end());
  return picture;
}

}  // namespace

EdgeRemovalOutcome remove_edge(TetMesh& mesh, std::uint32_t a, std::uint32_t b, const EnvelopeTables& tables,
                               std::size_t max_cells, std::optional<double> quality_floor, FailedRemovals* failed) {
  const auto shell = mesh.edge_shell(a, b);
  if (!shell) return {};
  return remove_edge(mesh, *shell, a, b, tables, max_cells, quality_floor, failed);
}

EdgeRemovalOutcome remove_edge(TetMesh& mesh, const EdgeShell& shell, std::uint32_t a, std::uint32_t b,
                               const EnvelopeTables& tables, std::size_t max_cells, std::optional<double> quality_floor,
                               FailedRemovals* failed) {
  std::vector<std::uint32_t> picture;
  if (failed) {
    picture = removal_picture(mesh, a, b, shell.cells, max_cells, quality_floor, tables);
    if (failed->contains(picture)) return {};
  }
  const std::uint32_t budget_per_fill = quality_floor ? 400 : 3000;
  std::vector<std::uint32_t> region = shell.cells;
  std::vector<std::uint32_t> vertices;
  std::optional<Tri> unreached;  // the face that stopped the last attempt, if one did

  // The region filled again without the edge: by Delaunay where that drops it, else by search.
  const auto attempt = [&]() -> std::optional<std::vector<std::uint32_t>> {
    std::vector<Tri> faces = mesh.region_boundary_faces(region);
    if (!shell.closed && !close_open_shell(mesh, shell, a, b, tables, faces)) return std::nullopt;
    if (quality_floor) {
      unreached = no_fill_reaches(mesh.points, faces, a, b, *quality_floor - kFloorMargin, vertices);
      if (unreached) return std::nullopt;
    }
    FillConstraints constraints;
    constraints.forbidden_edges = {{a, b}};
    constraints.required_faces = cavity_envelope_facets(mesh, region, tables);
    std::vector<Quad> cells;
    FillOutcome d;
    d = fill_by_delaunay(mesh.points, faces, constraints,
                         [&] { return delaunay_keeps_edge(mesh, region, faces, a, b, vertices); });
    if (d.filled) {
      cells = std::move(d.cells);
    } else {
      std::uint32_t budget = budget_per_fill;
      auto s = fill_by_search(mesh.points, faces, constraints, budget);
      if (!s) return std::nullopt;
      cells = std::move(*s);
    }
    if (quality_floor && !all_above(mesh, cells, *quality_floor)) return std::nullopt;
    try {
      return mesh.replace_cells(region, cells, "an edge removal", !shell.closed);
    } catch (const Error&) {
      return std::nullopt;
    }
  };

  for (;;) {
    if (auto ids = attempt()) return {true, std::move(*ids), {}, {}, {}};
    // A face decides the failure for FailedEdges only when the one region tried was the closed
    // shell: its faces' corners are then the shell's vertices.
    if (region.size() != shell.cells.size() || !shell.closed) unreached.reset();
    std::vector<std::uint32_t> tried = std::move(region);
    region = grow_cavity(mesh.cells, tried);
    if (region.size() > max_cells || region.size() == tried.size()) {
      if (!picture.empty()) failed->insert(std::move(picture));
      return {false, {}, std::move(region), std::move(tried), unreached};
    }
    unreached.reset();
  }
}

}  // namespace pym::mesh_ops::internal::tet
