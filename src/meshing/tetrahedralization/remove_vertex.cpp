#include "meshing/tetrahedralization/remove_vertex.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "meshing/tetrahedralization/fill.hpp"
#include "meshing/tetrahedralization/flips.hpp"
#include "meshing/tetrahedralization/intersect.hpp"
#include "meshing/tetrahedralization/recovery.hpp"
#include "meshing/tetrahedralization/smooth.hpp"

namespace pym::mesh_ops::internal::tet {
namespace {

constexpr std::size_t kMaxStar = 40;
constexpr std::size_t kSearchFaces = 12;
constexpr std::size_t kEdgeCells = 8;
constexpr int kMaxEdgeRemovals = 64;

bool has(const Tri& t, std::uint32_t v) { return t[0] == v || t[1] == v || t[2] == v; }

// g wound so that the edge it shares with h runs the same way in both.
Tri wound_like(Tri g, const Tri& h) {
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t x = h[i], y = h[(i + 1) % 3];
    if (!has(g, x) || !has(g, y)) continue;
    const int j = static_cast<int>(std::find(g.begin(), g.end(), x) - g.begin());
    if (g[(j + 1) % 3] != y) std::swap(g[1], g[2]);
    break;
  }
  return g;
}

int shared(const Tri& g, const Tri& h) { return int(has(h, g[0])) + int(has(h, g[1])) + int(has(h, g[2])); }

// One re-fill of the star without a; true when the cells replaced it.
bool refill_star(TetMesh& mesh, std::uint32_t a, std::span<const std::uint32_t> star, std::span<const Tri> replacement) {
  std::vector<Tri> faces, hull;
  for (const Tri& f : mesh.region_boundary_faces(star)) (has(f, a) ? hull : faces).push_back(f);
  // Envelope facets over the star's vertices other than the replacement faces are not required:
  // without a they are either on the star's boundary, which every fill keeps, or outside the
  // star, where no fill can put them.
  FillConstraints constraints;
  bool hull_change = false;
  for (const Tri& g : replacement) {
    const auto h = std::find_if(hull.begin(), hull.end(), [&](const Tri& t) { return shared(g, t) == 2; });
    if (h != hull.end()) {
      faces.push_back(wound_like(g, *h));
      hull_change = true;
    } else {
      constraints.required_faces.push_back(g);
    }
  }
  // The fills use the boundary's vertices only: a new cell holds a exactly when a face does.
  if (std::any_of(faces.begin(), faces.end(), [&](const Tri& f) { return has(f, a); })) return false;
  std::vector<Tri> missing;
  return refill_region(mesh, star, faces, faces.size() <= kSearchFaces ? &faces : nullptr, constraints,
                       "a vertex removal", hull_change, missing);
}

// What an edge removal at (a, v) reads: the edge's shell, and the cells of the region it would
// grow to with their vertices and neighbours. An equal picture gives the same outcome.
std::vector<std::uint32_t> edge_picture(TetMesh& mesh, std::uint32_t a, std::uint32_t v) {
  std::vector<std::uint32_t> out;
  const auto shell = mesh.edge_shell(a, v);
  if (!shell) return out;
  out.push_back(shell->closed ? 1 : 0);
  out.insert(out.end(), shell->cells.begin(), shell->cells.end());
  out.push_back(NO_CELL);
  out.insert(out.end(), shell->link.begin(), shell->link.end());
  out.push_back(NO_CELL);
  const std::vector<std::uint32_t> region = last_growth(mesh.cells, shell->cells, kEdgeCells);
  for (const std::uint32_t c : region) {
    out.push_back(c);
    out.insert(out.end(), mesh.cells[c].vertices.begin(), mesh.cells[c].vertices.end());
    out.insert(out.end(), mesh.cells[c].neighbors.begin(), mesh.cells[c].neighbors.end());
  }
  return out;
}

}  // namespace

bool remove_vertex(TetMesh& mesh, std::uint32_t a, std::span<const Tri> replacement, const EnvelopeTables& tables) {
  // The pictures of the edge removals that failed: one that would fail again is not tried.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> failed;
  for (int removed = 0;;) {
    const std::vector<std::uint32_t> star = mesh.star(a);
    if (star.empty()) return false;
    if (star.size() <= kMaxStar && refill_star(mesh, a, star, replacement)) return true;
    // Shrink the star by removing an edge at a that no envelope facet holds.
    std::vector<std::uint32_t> link;
    for (const std::uint32_t c : star)
      for (const std::uint32_t v : mesh.cells[c].vertices)
        if (v != a) link.push_back(v);
    std::sort(link.begin(), link.end());
    link.erase(std::unique(link.begin(), link.end()), link.end());
    bool removed_one = false;
    for (const std::uint32_t v : link) {
      const auto it = tables.edge_facets.find(EdgeKey{std::min(a, v), std::max(a, v)});
      if (it != tables.edge_facets.end() && !it->second.empty()) continue;
      std::vector<std::uint32_t> picture = edge_picture(mesh, a, v);
      if (const auto f = failed.find(v); f != failed.end() && f->second == picture) continue;
      if ((removed_one = remove_edge(mesh, a, v, tables, kEdgeCells, std::nullopt).done)) break;
      failed[v] = std::move(picture);
    }
    if (!removed_one || ++removed == kMaxEdgeRemovals) return false;
  }
}

std::optional<std::vector<Tri>> merged_facets(std::uint32_t n, const SurfaceSplit& entry, std::span<const Tri> around) {
  std::vector<Tri> merged;
  if (entry.kind == SurfaceSplit::Facet) {
    const Tri& r = entry.nodes;
    if (around.size() != 3) return std::nullopt;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t x = r[k], y = r[(k + 1) % 3];
      if (std::none_of(around.begin(), around.end(), [&](const Tri& f) { return has(f, x) && has(f, y) && has(f, n); }))
        return std::nullopt;
    }
    return std::vector<Tri>{r};
  }
  const std::uint32_t a = entry.nodes[0], b = entry.nodes[1];
  if (around.size() != 4) return std::nullopt;
  for (const Tri& f : around) {
    const auto c = std::find_if(f.begin(), f.end(), [&](std::uint32_t v) { return v != a && v != n && v != b; });
    if (c == f.end() || !has(f, n)) return std::nullopt;
    if (!has(f, a)) continue;
    if (std::none_of(around.begin(), around.end(), [&](const Tri& p) { return p != f && has(p, b) && has(p, *c); }))
      return std::nullopt;
    Tri& g = merged.emplace_back(f);
    std::replace(g.begin(), g.end(), n, b);
  }
  if (merged.size() != 2) return std::nullopt;
  return merged;
}

namespace {

// The facets around edge node n (midpoint of a-b) without n when more cuts than its own meet
// there: each side's chain of link vertices from a to b (or b to a), in the facets' winding,
// fanned from the first vertex whose fan is strictly positive in the side's plane; none when a
// side has no such vertex or the facets around n are not two such chains.
std::optional<std::vector<Tri>> merged_chains(std::span<const Point3> points, std::uint32_t n, std::uint32_t a,
                                              std::uint32_t b, std::span<const Tri> around) {
  std::unordered_map<std::uint32_t, std::pair<std::uint32_t, const Tri*>> next;  // link vertex -> successor, facet
  for (const Tri& f : around) {
    const auto at = static_cast<std::size_t>(std::find(f.begin(), f.end(), n) - f.begin());
    if (at == 3 || !next.emplace(f[(at + 1) % 3], std::pair{f[(at + 2) % 3], &f}).second) return std::nullopt;
  }
  std::vector<Tri> merged;
  std::size_t used = 0;
  for (const std::uint32_t start : {a, b}) {
    std::vector<std::uint32_t> chain{start};
    const Tri* piece = nullptr;
    for (auto it = next.find(start); it != next.end() && chain.size() <= around.size(); it = next.find(chain.back())) {
      chain.push_back(it->second.first);
      piece = it->second.second;
      if (chain.back() == a || chain.back() == b) break;
    }
    if (!piece || chain.size() < 3 || chain.back() != (start == a ? b : a)) return std::nullopt;
    used += chain.size() - 1;
    const auto axes = projection_axes(points[(*piece)[0]], points[(*piece)[1]], points[(*piece)[2]]);
    const auto pr = [&](std::uint32_t v) { return Point2{points[v][axes[0]], points[v][axes[1]]}; };
    const double side = orient2d(pr((*piece)[0]), pr((*piece)[1]), pr((*piece)[2]));
    if (side == 0) return std::nullopt;
    bool fanned = false;
    for (std::size_t apex = 0; apex < chain.size() && !fanned; ++apex) {
      std::vector<Tri> fan;
      for (std::size_t k = 1; k + 1 < chain.size(); ++k) {
        const std::uint32_t u = chain[(apex + k) % chain.size()], w = chain[(apex + k + 1) % chain.size()];
        const Tri t{chain[apex], u, w};
        if (!(orient2d(pr(t[0]), pr(t[1]), pr(t[2])) * side > 0)) break;
        fan.push_back(t);
      }
      if (fan.size() + 2 != chain.size()) continue;
      merged.insert(merged.end(), fan.begin(), fan.end());
      fanned = true;
    }
    if (!fanned) return std::nullopt;
  }
  if (used != around.size()) return std::nullopt;
  return merged;
}

}  // namespace

std::vector<std::uint32_t> uncut_envelope(TetMesh& mesh, Envelope& envelope, std::uint32_t first,
                                          const CancelCheck& cancel) {
  std::vector<std::uint32_t> out;
  EnvelopeTables tables(envelope.facets);
  for (const auto& added : envelope.added_in_reverse()) {
    const std::uint32_t n = added.first;
    const auto& entry = added.second;
    cancel();
    if (entry.kind != SurfaceSplit::Edge || n < first) continue;
    const auto at_n = tables.node_facets.find(n);
    if (at_n == tables.node_facets.end()) continue;
    const std::vector<Tri> around = at_n->second;  // in facet order
    const auto merged = merged_facets(n, entry, around);
    if (!merged || !remove_vertex(mesh, n, *merged, tables)) continue;
    envelope.replace_facets(around, *merged);
    tables.replace(envelope.facets, around, *merged);
    out.push_back(n);
  }
  return out;
}

void drop_outside_cells(TetMesh& mesh, std::span<const std::uint8_t> inside) {
  const auto in = [&](std::uint32_t c) { return c < inside.size() && inside[c] == 1; };
  for (std::uint32_t c = 0; c < mesh.cells.size(); ++c) {
    if (mesh.cells[c].dead || in(c)) continue;
    for (std::uint32_t& nb : mesh.cells[c].neighbors) {
      if (nb != NO_CELL && mesh.live(nb) && in(nb))
        for (std::uint32_t& back : mesh.cells[nb].neighbors)
          if (back == c) back = NO_CELL;
      nb = NO_CELL;
    }
    mesh.cells[c].dead = true;
    mesh.free_cells.push_back(c);
    for (const std::uint32_t v : mesh.cells[c].vertices) {
      if (v >= mesh.vertex_changes.size()) mesh.vertex_changes.resize(std::size_t{v} + 1, 0);
      ++mesh.vertex_changes[v];
    }
  }
  // Hints that pointed at dropped cells move to a live cell holding their vertex.
  for (std::uint32_t c = 0; c < mesh.cells.size(); ++c) {
    if (mesh.cells[c].dead) continue;
    for (const std::uint32_t v : mesh.cells[c].vertices) {
      if (v >= mesh.vertex_cell.size()) mesh.vertex_cell.resize(std::size_t{v} + 1, NO_CELL);
      const std::uint32_t h = mesh.vertex_cell[v];
      if (!mesh.live(h) || !mesh.cells[h].holds(v)) mesh.vertex_cell[v] = c;
    }
  }
}

namespace {

// The inward direction at a hull node: against the sum of the merged facets' unit normals; false
// when a facet is flat.
bool inward_direction(std::span<const Point3> points, std::span<const Tri> merged, Point3& dir) {
  dir = {0, 0, 0};
  for (const Tri& g : merged) {
    const Point3 &a = points[g[0]], &b = points[g[1]], &c = points[g[2]];
    const Point3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, w{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const Point3 nr{u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    const double len = std::sqrt(nr[0] * nr[0] + nr[1] * nr[1] + nr[2] * nr[2]);
    if (!(len > 0)) return false;
    for (int k = 0; k < 3; ++k) dir[k] -= nr[k] / len;
  }
  return true;
}

// The edges of n's link (the star's edges off n), ascending, each with the cells around it and
// its midpoint.
struct LinkEdges {
  std::vector<std::array<std::uint32_t, 2>> edges;
  std::vector<std::vector<std::uint32_t>> rings;
  std::vector<Point3> mids;
};

LinkEdges link_edges(TetMesh& mesh, std::span<const std::uint32_t> star, std::uint32_t n) {
  constexpr int kPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  LinkEdges out;
  auto& link = out.edges;
  for (const std::uint32_t c : star)
    for (const auto& [i, j] : kPairs) {
      const std::uint32_t u = mesh.cells[c].vertices[i], v = mesh.cells[c].vertices[j];
      if (u != n && v != n) link.push_back({std::min(u, v), std::max(u, v)});
    }
  std::sort(link.begin(), link.end());
  link.erase(std::unique(link.begin(), link.end()), link.end());
  for (const auto& [u, v] : link) {
    std::vector<std::uint32_t>& ring = out.rings.emplace_back();
    for (const std::uint32_t d : mesh.star(u))
      if (mesh.cells[d].holds(v)) ring.push_back(d);
    const Point3 &pu = mesh.points[u], &pv = mesh.points[v];
    out.mids.push_back({0.5 * (pu[0] + pv[0]), 0.5 * (pu[1] + pv[1]), 0.5 * (pu[2] + pv[2])});
  }
  return out;
}

// Hull node n moved strictly inside: a scratch point p, pushed after the others, is tried at
// places around n, and a region around n is replaced by the cone from the best of them; p then
// takes n's id back.
class InsideMove {
 public:
  InsideMove(TetMesh& mesh, std::uint32_t n, std::span<const Tri> merged, const Point3& dir)
      : mesh_(mesh), n_(n), merged_(merged), x_(mesh.points[n]), dir_(dir),
        p_(static_cast<std::uint32_t>(mesh.points.size())) {
    mesh_.points.push_back(x_);
  }

  // The region around n: its star, then grown by layers of neighbours while no place fits.
  bool from_star_layers(const std::vector<std::uint32_t>& star) {
    std::vector<std::uint32_t> region = star;
    for (int layer = 0; layer < 3; ++layer) {
      if (layer > 0) region = grow_cavity(mesh_.cells, region);
      if (try_region(region, {})) return true;
    }
    return false;
  }

  // A star of flat cells (n on a nearly flat stretch of the envelope) hides the inside behind
  // an edge of n's link: the star with every cell around that edge, from the edge's midpoint;
  // one edge, then two.
  bool from_link_edges(const std::vector<std::uint32_t>& star, const LinkEdges& link) {
    std::vector<std::uint32_t> region;
    for (std::size_t i = 0; i < link.edges.size(); ++i)
      for (std::size_t j = i; j < link.edges.size(); ++j) {
        region = star;
        for (const std::size_t k : {i, j})
          for (const std::uint32_t d : link.rings[k])
            if (std::find(region.begin(), region.end(), d) == region.end()) region.push_back(d);
        if (region.size() == star.size()) continue;
        std::sort(region.begin(), region.end());
        const std::array<Point3, 2> from{link.mids[i], link.mids[j]};
        if (try_region(region, std::span<const Point3>(from.data(), i == j ? 1 : 2))) return true;
      }
    return false;
  }

  // Flat cells under the envelope beside the star hide the place too: the region around one
  // edge takes in the cell behind each face that a place moved inward from its midpoint does not
  // see, a bounded number of times.
  bool from_seen_regions(const std::vector<std::uint32_t>& star, const LinkEdges& link) {
    const Point3& x = x_;
    const Point3& dir = dir_;
    const Point3 inward = [&] {
      const double len = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
      const Point3& y = mesh_.points[link.edges.front()[0]];
      const double reach = std::sqrt((y[0] - x[0]) * (y[0] - x[0]) + (y[1] - x[1]) * (y[1] - x[1]) + (y[2] - x[2]) * (y[2] - x[2]));
      return Point3{dir[0] * reach / len, dir[1] * reach / len, dir[2] * reach / len};
    }();
    std::vector<std::uint32_t> region;
    for (std::size_t i = 0; i < link.edges.size(); ++i)
      for (const double s : {0.25, 0.1, 0.03}) {
        const Point3& mid = link.mids[i];
        const Point3 at{mid[0] + s * inward[0], mid[1] + s * inward[1], mid[2] + s * inward[2]};
        mesh_.points[p_] = at;
        region = star;
        for (const std::uint32_t d : link.rings[i])
          if (std::find(region.begin(), region.end(), d) == region.end()) region.push_back(d);
        if (!grow_until_seen(region)) continue;
        std::sort(region.begin(), region.end());
        if (try_region(region, std::span<const Point3>(&at, 1))) return true;
      }
    return false;
  }

  // Takes the scratch point out again, nothing changed.
  void undo() {
    mesh_.points.pop_back();
    if (mesh_.vertex_cell.size() > mesh_.points.size()) mesh_.vertex_cell.resize(mesh_.points.size());
  }

 private:
  static constexpr double kSteps[] = {0.5, 0.35, 0.25, 0.15, 0.1, 0.05, 0.02, 0.01, 1e-3, 1e-4, 1e-6, 1e-9};

  // Adds the cell behind a boundary face of the region that p, where it is, does not see, until
  // p sees every face off n; false when a face has no cell behind it or after 24 cells.
  bool grow_until_seen(std::vector<std::uint32_t>& region) {
    const std::uint32_t n = n_, p = p_;
    bool seen = false;
    for (int grow = 0; grow < 24 && !seen; ++grow) {
      seen = true;
      for (const Tri& f : mesh_.region_boundary_faces(region)) {
        if (has(f, n) || mesh_.cell_orient({f[0], f[2], f[1], p}) > 0) continue;
        seen = false;
        std::uint32_t behind = NO_CELL;
        for (const auto& [c, position] : cells_on_face(mesh_, f[0], f[1], f[2]))
          if (std::find(region.begin(), region.end(), c) == region.end()) behind = c;
        if (behind == NO_CELL) {
          grow = 24;
          break;
        }
        region.push_back(behind);
        break;
      }
    }
    return seen;
  }

  // The region's boundary without n's hull facets, and the merged facets instead, coned from the
  // best of the places tried (with `from`, also from those points moved inward); true when the
  // region was replaced.
  bool try_region(std::span<const std::uint32_t> region, std::span<const Point3> from) {
    TetMesh& mesh = mesh_;
    const std::uint32_t n = n_, p = p_;
    const Point3& x = x_;
    fresh_.clear();
    std::vector<std::uint32_t> corners;
    for (const Tri& f : mesh.region_boundary_faces(region)) {
      if (has(f, n)) continue;
      fresh_.push_back({f[0], f[2], f[1], p});
      corners.insert(corners.end(), f.begin(), f.end());
    }
    for (const Tri& g : merged_) fresh_.push_back({g[0], g[2], g[1], p});
    std::sort(corners.begin(), corners.end());
    corners.erase(std::unique(corners.begin(), corners.end()), corners.end());
    if (corners.empty()) return false;
    // The mean distance to the corners sets the scale of the moves, along the inward normal,
    // towards the corners' centroid and half-way between; the centroid itself is tried too.
    double reach = 0.0;
    Point3 centroid{0, 0, 0};
    for (const std::uint32_t v : corners) {
      const Point3& y = mesh.points[v];
      reach += std::sqrt((y[0] - x[0]) * (y[0] - x[0]) + (y[1] - x[1]) * (y[1] - x[1]) + (y[2] - x[2]) * (y[2] - x[2]));
      for (int k = 0; k < 3; ++k) centroid[k] += y[k] / static_cast<double>(corners.size());
    }
    reach /= static_cast<double>(corners.size());
    const auto scaled = [&](Point3 d) {
      const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      for (double& e : d) e = len > 0 ? e * reach / len : 0.0;
      return d;
    };
    const Point3 normal = scaled(dir_);
    const Point3 toward = scaled({centroid[0] - x[0], centroid[1] - x[1], centroid[2] - x[2]});
    const Point3 between = scaled({normal[0] + toward[0], normal[1] + toward[1], normal[2] + toward[2]});
    places_.assign(1, centroid);
    for (const Point3& d : {normal, between, toward})
      for (const double s : kSteps) places_.push_back({x[0] + s * d[0], x[1] + s * d[1], x[2] + s * d[2]});
    for (const Point3& y : from)
      for (const double s : kSteps) places_.push_back({y[0] + s * normal[0], y[1] + s * normal[1], y[2] + s * normal[2]});
    double best = -1.0;
    Point3 best_at = x;
    for (const Point3& at : places_) {
      mesh.points[p] = at;
      double worst = 180.0;
      bool positive = true;
      for (const Quad& q : fresh_) {
        if (!(mesh.cell_orient(q) > 0)) {
          positive = false;
          break;
        }
        worst = std::min(worst, min_dihedral_angle(mesh.points, q));
      }
      if (positive && worst > best) {
        best = worst;
        best_at = at;
      }
    }
    if (best < 0) return false;
    mesh.points[p] = best_at;
    std::vector<std::uint32_t> ids;
    try {
      ids = mesh.replace_cells(region, fresh_, "a surface node moved inside", true);
    } catch (const Error&) {
      return false;
    }
    // p takes n's id back.
    for (const std::uint32_t c : ids) std::replace(mesh.cells[c].vertices.begin(), mesh.cells[c].vertices.end(), p, n);
    mesh.points[n] = best_at;
    mesh.points.pop_back();
    if (mesh.vertex_cell.size() > mesh.points.size()) mesh.vertex_cell.resize(mesh.points.size());
    mesh.vertex_cell[n] = ids.front();
    if (n >= mesh.vertex_changes.size()) mesh.vertex_changes.resize(std::size_t{n} + 1, 0);
    ++mesh.vertex_changes[n];
    return true;
  }

  TetMesh& mesh_;
  const std::uint32_t n_;
  const std::span<const Tri> merged_;
  const Point3 x_;  // n's place on the hull
  const Point3 dir_;
  const std::uint32_t p_;  // the scratch point
  std::vector<Quad> fresh_;
  std::vector<Point3> places_;
};

}  // namespace

bool move_node_inside(TetMesh& mesh, std::uint32_t n, std::span<const Tri> merged) {
  const std::vector<std::uint32_t> star = mesh.star(n);
  if (star.empty() || merged.empty()) return false;
  Point3 dir;
  if (!inward_direction(mesh.points, merged, dir)) return false;
  InsideMove move(mesh, n, merged, dir);
  if (move.from_star_layers(star)) return true;
  const LinkEdges link = link_edges(mesh, star, n);
  if (move.from_link_edges(star, link) || move.from_seen_regions(star, link)) return true;
  move.undo();
  return false;
}

bool restore_envelope(TetMesh& mesh, Envelope& envelope, std::span<const std::uint8_t> inside,
                      const CancelCheck& cancel) {
  drop_outside_cells(mesh, inside);
  EnvelopeTables tables(envelope.facets);
  for (const auto& [n, entry] : envelope.added_in_reverse()) {
    cancel();
    const auto at_n = tables.node_facets.find(n);
    if (at_n == tables.node_facets.end() || at_n->second.empty()) continue;  // taken out already
    const std::vector<Tri> around = at_n->second;
    auto merged = merged_facets(n, entry, around);
    if (!merged && entry.kind == SurfaceSplit::Edge)
      merged = merged_chains(envelope.points, n, entry.nodes[0], entry.nodes[1], around);
    if (!merged) return false;
    if (!remove_vertex(mesh, n, *merged, tables) && !move_node_inside(mesh, n, *merged)) return false;
    envelope.replace_facets(around, *merged);
    tables.replace(envelope.facets, around, *merged);
  }
  envelope.points.resize(envelope.node_ids.size());
  envelope.added.clear();
  envelope.volume = envelope.signed_volume();
  return true;
}

}  // namespace pym::mesh_ops::internal::tet
