#include "ops/mesh/tetrahedralization/remove_vertex.hpp"

#include <algorithm>
#include <unordered_map>

#include "ops/mesh/tetrahedralization/fill.hpp"
#include "ops/mesh/tetrahedralization/flips.hpp"
#include "ops/mesh/tetrahedralization/recovery.hpp"

namespace pym::mesh_ops::tet {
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
  std::vector<std::uint32_t> region = shell->cells;
  for (;;) {
    std::vector<std::uint32_t> next = grow_cavity(mesh.cells, region);
    const bool last = next.size() > kEdgeCells || next.size() == region.size();
    region = std::move(next);
    if (last) break;
  }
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

std::vector<std::uint32_t> uncut_envelope(TetMesh& mesh, Envelope& envelope, std::uint32_t first,
                                          const CancelCheck& cancel) {
  std::vector<std::uint32_t> out;
  EnvelopeTables tables(envelope.facets);
  for (const auto& added : envelope.added_in_reverse()) {
    const std::uint32_t n = added.first;
    const auto& entry = added.second;
    cancel();
    if (entry.kind != SurfaceSplit::Edge || n < first) continue;
    const std::uint32_t a = entry.nodes[0], b = entry.nodes[1];
    const auto at_n = tables.node_facets.find(n);
    if (at_n == tables.node_facets.end() || at_n->second.size() != 4) continue;
    const std::vector<Tri> around = at_n->second;  // in facet order
    std::vector<Tri> merged;
    bool skip = false;
    for (const Tri& f : around) {
      const auto c = std::find_if(f.begin(), f.end(), [&](std::uint32_t v) { return v != a && v != n && v != b; });
      if (c == f.end()) {
        skip = true;
        break;
      }
      if (!has(f, a)) continue;
      if (std::none_of(around.begin(), around.end(), [&](const Tri& p) { return p != f && has(p, b) && has(p, *c); })) {
        skip = true;
        break;
      }
      Tri& g = merged.emplace_back(f);
      std::replace(g.begin(), g.end(), n, b);
    }
    if (skip || merged.size() != 2 || !remove_vertex(mesh, n, merged, tables)) continue;
    envelope.replace_facets(around, merged);
    tables.replace(envelope.facets, around, merged);
    out.push_back(n);
  }
  return out;
}

}  // namespace pym::mesh_ops::tet
