#include "meshing/plaster/smooth.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/error.hpp"

namespace pym::mesh_ops::internal::plaster {

namespace {

// The worst corner (scaled Jacobian) below which a node may also move along its rungs.
constexpr double kPoor = 0.3;

template <std::size_t N, std::size_t C>
void add_cell(SmoothingGraph& g, const std::array<std::uint32_t, N>& cell,
              const std::array<std::array<std::uint8_t, 4>, C>& corners, std::uint32_t tag) {
  for (const auto v : cell)
    if (v >= g.neighbours.size()) panic("smoothing_graph: node " + std::to_string(v) + " beyond the front");
  for (const auto& row : corners)
    for (int e = 1; e < 4; ++e) {
      g.neighbours[cell[row[0]]].push_back(cell[row[e]]);
      g.neighbours[cell[row[e]]].push_back(cell[row[0]]);
    }
  for (const auto v : cell) g.node_cells[v].push_back(tag);
}

// The nodes of the cell a node-graph tag names (even: a hex, odd: a prism).
std::span<const std::uint32_t> tagged_cell(Hexes hexes, Prisms prisms, std::uint32_t tag, const char* who) {
  const std::size_t k = tag / 2;
  if (k >= (tag % 2 == 0 ? hexes.size() : prisms.size())) panic(std::string(who) + ": tag names no cell");
  return tag % 2 == 0 ? std::span<const std::uint32_t>(hexes[k]) : std::span<const std::uint32_t>(prisms[k]);
}

template <std::size_t C>
double corner_minimum(std::span<const P3> p, const std::array<std::array<std::uint8_t, 4>, C>& corners) {
  double q = INFINITY;
  for (const auto& row : corners) {
    const P3 e1 = sub(p[row[1]], p[row[0]]), e2 = sub(p[row[2]], p[row[0]]), e3 = sub(p[row[3]], p[row[0]]);
    const double l = norm(e1) * norm(e2) * norm(e3);
    if (l == 0.0) return 0.0;
    const double v = dot(cross(e1, e2), e3) / l;
    if (v < q) q = v;
  }
  return q;
}

// The unit direction from the nodes v was copied from (the other ends of its rungs, the cell
// edges joining a cell's inner face to the face it grew from) to v, their mean when a merge gave
// v several; zero when v copies none.
P3 rung_axis(Hexes hexes, Prisms prisms, const std::vector<std::uint32_t>& cells, std::span<const P3> positions,
             std::uint32_t v) {
  P3 sum{};
  for (const auto tag : cells) {
    const std::span<const std::uint32_t> cell = tagged_cell(hexes, prisms, tag, "smooth_layer_nodes");
    const std::size_t n = cell.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
      if (cell[i] != v) continue;
      const P3 r = sub(node_position(positions, v), node_position(positions, cell[i + n]));
      const double l = norm(r);
      if (l > 0.0)
        for (int a = 0; a < 3; ++a) sum[a] += r[a] / l;
    }
  }
  const double l = norm(sum);
  return l > 0.0 ? P3{sum[0] / l, sum[1] / l, sum[2] / l} : P3{};
}

// The shortest of v's rungs, placed at q, measured along `axis`; +inf when v copies none.
double rung_depth(Hexes hexes, Prisms prisms, const std::vector<std::uint32_t>& cells, std::span<const P3> positions,
                  std::uint32_t v, const P3& q, const P3& axis) {
  double depth = INFINITY;
  for (const auto tag : cells) {
    const std::span<const std::uint32_t> cell = tagged_cell(hexes, prisms, tag, "smooth_layer_nodes");
    const std::size_t n = cell.size() / 2;
    for (std::size_t i = 0; i < n; ++i)
      if (cell[i] == v) depth = std::fmin(depth, dot(sub(q, node_position(positions, cell[i + n])), axis));
  }
  return depth;
}

}  // namespace

SmoothingGraph smoothing_graph(Hexes hexes, Prisms prisms, std::size_t node_count) {
  SmoothingGraph g;
  g.neighbours.resize(node_count);
  g.node_cells.resize(node_count);
  for (std::size_t k = 0; k < hexes.size(); ++k) add_cell(g, hexes[k], HEX8_CORNERS, static_cast<std::uint32_t>(2 * k));
  for (std::size_t k = 0; k < prisms.size(); ++k)
    add_cell(g, prisms[k], PENTA6_CORNERS, static_cast<std::uint32_t>(2 * k + 1));
  for (auto* lists : {&g.neighbours, &g.node_cells})
    for (auto& l : *lists) {
      std::sort(l.begin(), l.end());
      l.erase(std::unique(l.begin(), l.end()), l.end());
    }
  return g;
}

double cell_quality(std::span<const P3> corners) {
  if (corners.size() == 8) return corner_minimum(corners, HEX8_CORNERS);
  if (corners.size() == 6) return corner_minimum(corners, PENTA6_CORNERS);
  panic("cell_quality: a layer cell has 6 or 8 corners");
}

double node_quality(Hexes hexes, Prisms prisms, const std::vector<std::vector<std::uint32_t>>& node_cells,
                    std::span<const P3> positions, std::uint32_t v, const P3& q) {
  if (v >= node_cells.size()) panic("node_quality: node beyond the graph");
  double worst = INFINITY;
  std::array<P3, 8> p{};
  for (const auto tag : node_cells[v]) {
    const std::span<const std::uint32_t> cell = tagged_cell(hexes, prisms, tag, "node_quality");
    for (std::size_t i = 0; i < cell.size(); ++i) p[i] = cell[i] == v ? q : node_position(positions, cell[i]);
    const double c = cell_quality(std::span<const P3>(p.data(), cell.size()));
    if (c < worst) worst = c;
  }
  return worst;
}

std::size_t smooth_layer_nodes(std::vector<P3>& positions, Hexes hexes, Prisms prisms,
                               std::span<const std::uint8_t> layer_node, const SmoothingGraph& graph,
                               std::size_t max_passes, double shortening) {
  std::size_t total = 0;
  if (positions.empty()) return 0;
  // A node is looked at again only once a node of one of its cells has moved: until then it
  // would be refused again.
  std::vector<std::uint8_t> stale(positions.size(), 1);
  // The rungs' depth each node was grown with.
  std::vector<double> depth(positions.size(), INFINITY);
  for (std::uint32_t v = 0; v < positions.size() && v < layer_node.size() && v < graph.node_cells.size(); ++v)
    if (layer_node[v] == 1) {
      const P3 axis = rung_axis(hexes, prisms, graph.node_cells[v], positions, v);
      depth[v] = rung_depth(hexes, prisms, graph.node_cells[v], positions, v, positions[v], axis);
    }
  const auto touch = [&](std::uint32_t v) {
    for (const auto tag : graph.node_cells[v]) {
      for (const auto w : tagged_cell(hexes, prisms, tag, "smooth_layer_nodes")) stale[w] = 1;
    }
  };
  for (std::size_t pass = 0; pass < max_passes; ++pass) {
    std::size_t moved = 0;
    for (std::uint32_t v = 0; v < positions.size(); ++v) {
      if (v >= layer_node.size() || v >= graph.neighbours.size()) panic("smooth_layer_nodes: node beyond the flags");
      const auto& nb = graph.neighbours[v];
      if (layer_node[v] != 1 || nb.empty() || !stale[v]) continue;
      stale[v] = 0;
      P3 c{};
      for (const auto w : nb) {
        const P3& pw = node_position(positions, w);
        for (int a = 0; a < 3; ++a) c[a] += pw[a];
      }
      const double m = static_cast<double>(nb.size());
      const P3& p = positions[v];
      P3 move{0.5 * (c[0] / m) - 0.5 * p[0], 0.5 * (c[1] / m) - 0.5 * p[1], 0.5 * (c[2] / m) - 0.5 * p[2]};
      // Along the layer only, unless a cell of the node is poor (a corner below kPoor): the
      // neighbour the node was copied from would otherwise pull every layer towards the envelope,
      // thinner than asked, where the cells need no mending. Even then the layer keeps nearly
      // its depth: a poor base facet is no reason to thin it.
      const double q_old = node_quality(hexes, prisms, graph.node_cells, positions, v, p);
      const P3 axis = rung_axis(hexes, prisms, graph.node_cells[v], positions, v);
      if (!(q_old < kPoor)) {
        const double along = dot(move, axis);
        for (int a = 0; a < 3; ++a) move[a] -= along * axis[a];
      }
      P3 cand{p[0] + move[0], p[1] + move[1], p[2] + move[2]};
      const double floor = (1.0 - shortening) * depth[v];
      const double short_by = floor - rung_depth(hexes, prisms, graph.node_cells[v], positions, v, cand, axis);
      if (std::isfinite(floor) && short_by > 0.0)
        for (int a = 0; a < 3; ++a) cand[a] += short_by * axis[a];
      const double q_new = node_quality(hexes, prisms, graph.node_cells, positions, v, cand);
      if (q_new > q_old) {
        positions[v] = cand;
        touch(v);
        ++moved;
      }
    }
    total += moved;
    if (moved == 0) break;
  }
  return total;
}

}  // namespace pym::mesh_ops::internal::plaster
