#include "meshing/plaster/smooth.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/error.hpp"

namespace pym::mesh_ops::internal::plaster {

namespace {

// The worst corner (scaled Jacobian) below which a node may also move along its rungs.
constexpr double kPoor = 0.3;
// A face whose smallest corner sine is below this caps its cell's quality (17.5 degrees).
constexpr double kSlender = 0.3;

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

double face_sine(std::span<const P3> face) {
  const std::size_t n = face.size();
  if (n != 3 && n != 4) panic("face_sine: a face has 3 or 4 corners");
  double q = INFINITY;
  for (std::size_t i = 0; i < n; ++i) {
    const P3& c = face[i];
    const P3 a = sub(face[(i + 1) % n], c), b = sub(face[(i + n - 1) % n], c);
    const double l = norm(a) * norm(b);
    q = std::fmin(q, l > 0.0 ? norm(cross(a, b)) / l : 0.0);
  }
  return q;
}

double base_share(std::span<const P3> corners) {
  const std::size_t n = corners.size() / 2;
  if (n != 3 && n != 4) panic("base_share: a layer cell has 6 or 8 corners");
  const double q = cell_quality(corners), s = face_sine(corners.subspan(n));
  return s > 0.0 ? q / s : q;
}

double base_quality(std::span<const P3> corners) {
  const std::size_t n = corners.size() / 2;
  if (n != 3 && n != 4) panic("base_quality: a layer cell has 6 or 8 corners");
  const double q = face_sine(corners.subspan(n));
  return q > 0.0 ? std::fmin(1.0, q / kSlender) : 1.0;
}

NodeMeasures node_measures(Hexes hexes, Prisms prisms, const std::vector<std::vector<std::uint32_t>>& node_cells,
                           std::span<const P3> positions, std::uint32_t v, const P3& q) {
  if (v >= node_cells.size()) panic("node_quality: node beyond the graph");
  double worst = INFINITY, broad = INFINITY;
  bool slender = false;
  std::array<P3, 8> p{};
  for (const auto tag : node_cells[v]) {
    const std::span<const std::uint32_t> cell = tagged_cell(hexes, prisms, tag, "node_quality");
    for (std::size_t i = 0; i < cell.size(); ++i) p[i] = cell[i] == v ? q : node_position(positions, cell[i]);
    const std::span<const P3> corners(p.data(), cell.size());
    // A node on the base would set its own yardstick: such cells are judged as they are.
    const std::size_t n = cell.size() / 2;
    const bool on_base = std::find(cell.begin() + static_cast<std::ptrdiff_t>(n), cell.end(), v) != cell.end();
    const double b = on_base ? 1.0 : base_quality(corners);
    const double sj = cell_quality(corners);
    const double c = sj / b;
    if (c < worst) worst = c;
    if (b == 1.0 && sj < broad) broad = sj;
    // Only a face on which no cell can be fair makes a node guard its other cells.
    slender = slender || b * kSlender < kFairCell;
  }
  return {worst, slender ? broad : NAN};
}

double node_quality(Hexes hexes, Prisms prisms, const std::vector<std::vector<std::uint32_t>>& node_cells,
                    std::span<const P3> positions, std::uint32_t v, const P3& q) {
  return node_measures(hexes, prisms, node_cells, positions, v, q).worst;
}

double share_floor(Hexes hexes, Prisms prisms, const std::vector<std::vector<std::uint32_t>>& node_cells,
                   std::span<const P3> positions, std::span<const std::uint8_t> layer_node, std::uint32_t v) {
  if (v >= node_cells.size()) panic("share_floor: node beyond the graph");
  double floor = kShareFloor;
  bool slender = false;
  std::array<P3, 8> p{};
  for (const auto tag : node_cells[v]) {
    const std::span<const std::uint32_t> cell = tagged_cell(hexes, prisms, tag, "share_floor");
    for (std::size_t i = 0; i < cell.size(); ++i) p[i] = node_position(positions, cell[i]);
    const std::span<const P3> corners(p.data(), cell.size());
    floor = std::fmin(floor, base_share(corners));
    const std::size_t n = cell.size() / 2;
    const bool on_envelope = std::none_of(cell.begin() + static_cast<std::ptrdiff_t>(n), cell.end(),
                                          [&](std::uint32_t w) { return w < layer_node.size() && layer_node[w]; });
    slender = slender || (on_envelope && base_quality(corners) < 1.0);
  }
  return slender ? floor : -INFINITY;
}

bool keeps_shares(Hexes hexes, Prisms prisms, const std::vector<std::vector<std::uint32_t>>& node_cells,
                  std::span<const P3> positions, std::uint32_t v, const P3& q, double floor) {
  if (!(floor > -INFINITY)) return true;
  std::array<P3, 8> p{};
  for (const auto tag : node_cells[v]) {
    const std::span<const std::uint32_t> cell = tagged_cell(hexes, prisms, tag, "keeps_shares");
    for (std::size_t i = 0; i < cell.size(); ++i) p[i] = cell[i] == v ? q : node_position(positions, cell[i]);
    if (!(base_share(std::span<const P3>(p.data(), cell.size())) >= floor)) return false;
  }
  return true;
}

double broad_floor(const NodeMeasures& here) {
  return std::isnan(here.broad) ? -INFINITY : std::fmin(here.broad, kFairCell);
}

double node_score(const NodeMeasures& at, double floor) {
  // How much more a cell judged as it is counts below its floor than the worst cell.
  constexpr double kBroadWeight = 10.0;
  const double below = floor - at.broad;
  return below > 0.0 ? at.worst - kBroadWeight * below : at.worst;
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
      const NodeMeasures here = node_measures(hexes, prisms, graph.node_cells, positions, v, p);
      const double keep = broad_floor(here), q_old = here.worst;
      const bool poor = q_old < kPoor;
      const P3 axis = rung_axis(hexes, prisms, graph.node_cells[v], positions, v);
      if (!poor) {
        const double along = dot(move, axis);
        for (int a = 0; a < 3; ++a) move[a] -= along * axis[a];
      }
      P3 cand{p[0] + move[0], p[1] + move[1], p[2] + move[2]};
      const double floor = (1.0 - shortening) * depth[v];
      const double short_by = floor - rung_depth(hexes, prisms, graph.node_cells[v], positions, v, cand, axis);
      if (std::isfinite(floor) && short_by > 0.0)
        for (int a = 0; a < 3; ++a) cand[a] += short_by * axis[a];
      const double q_new = node_score(node_measures(hexes, prisms, graph.node_cells, positions, v, cand), keep);
      if (q_new > q_old && keeps_shares(hexes, prisms, graph.node_cells, positions, v, cand,
                                        share_floor(hexes, prisms, graph.node_cells, positions, layer_node, v))) {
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

namespace {

template <std::size_t C>
void append_corners(std::span<const P3> p, const std::array<std::array<std::uint8_t, 4>, C>& corners,
                    std::vector<double>& out) {
  for (const auto& row : corners) {
    const P3 e1 = sub(p[row[1]], p[row[0]]), e2 = sub(p[row[2]], p[row[0]]), e3 = sub(p[row[3]], p[row[0]]);
    const double l = norm(e1) * norm(e2) * norm(e3);
    out.push_back(l == 0.0 ? 0.0 : dot(cross(e1, e2), e3) / l);
  }
}

// The shortest vector in the convex hull of `g` (Frank-Wolfe steps from the first); zero for none.
P3 shortest_in_hull(std::span<const P3> g) {
  if (g.empty()) return {};
  P3 x = g[0];
  for (int it = 0; it < 64; ++it) {
    std::size_t j = 0;
    for (std::size_t i = 1; i < g.size(); ++i)
      if (dot(g[i], x) < dot(g[j], x)) j = i;
    const P3 d = sub(g[j], x);
    const double dd = dot(d, d);
    const double gap = -dot(d, x);
    if (!(dd > 0.0) || !(gap > 1e-12 * dot(x, x))) break;
    const double t = std::min(1.0, gap / dd);
    for (int a = 0; a < 3; ++a) x[a] += t * d[a];
  }
  return x;
}

}  // namespace

// The depth of a layer cell: the mean distance of its inner nodes from the plane of the face it grew
// from (through that face's centre, along its Newell normal); 0 for a degenerate face.
double cell_depth(std::span<const P3> p) {
  const std::size_t n = p.size() / 2;
  P3 centre{}, normal{};
  for (std::size_t i = 0; i < n; ++i) {
    const P3& a = p[n + i];
    const P3& b = p[n + (i + 1) % n];
    const P3 c = cross(a, b);
    for (int k = 0; k < 3; ++k) {
      centre[k] += a[k] / static_cast<double>(n);
      normal[k] += c[k];
    }
  }
  const double l = norm(normal);
  if (!(l > 0.0)) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum -= dot(sub(p[i], centre), normal) / l;
  return sum / static_cast<double>(n);
}

namespace {

// The steps of `optimise_layer_nodes`: per node where it started and how far it may go, per cell
// the depths it may take; the measures of a node's cells with the node moved; one node's move.
class LayerOptimiser {
 public:
  LayerOptimiser(std::vector<P3>& positions, Hexes hexes, Prisms prisms, std::span<const std::uint8_t> layer_node,
                 const SmoothingGraph& graph, double step)
      : positions_(positions), hexes_(hexes), prisms_(prisms), layer_node_(layer_node), graph_(graph),
        n_(std::min({positions.size(), layer_node.size(), graph.node_cells.size(), graph.neighbours.size()})),
        start_(positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(n_)), reach_(n_, 0.0),
        band_(2 * std::max(hexes.size(), prisms.size())) {
    for (std::uint32_t v = 0; v < n_; ++v) {
      if (layer_node[v] != 1 || graph.neighbours[v].empty()) continue;
      double shortest = INFINITY;
      for (const auto w : graph.neighbours[v])
        shortest = std::fmin(shortest, norm(sub(node_position(positions, w), positions[v])));
      if (std::isfinite(shortest)) reach_[v] = shortest / 3.0;
    }
    // A cell of about the asked depth (0.8 to 1.1 `step`) may lose 4 % and gain 6 %, but never goes
    // below 0.92 `step` nor past 1.05 `step` unless it was there already. A cell something ahead
    // made thinner, or a merge deeper, may lose a quarter and gain a twenty-fifth (a tenth when
    // deeper than `step`), at least 0.02 `step` either way.
    for (std::uint32_t tag = 0; tag < band_.size(); ++tag) {
      if ((tag % 2 == 0 ? hexes.size() : prisms.size()) <= tag / 2) continue;
      const double d = cell_depth(corners(tag, UNREGISTERED_NODE, {}));
      if (d >= 0.8 * step && d <= 1.1 * step) {
        band_[tag] = {std::min(d, std::max(0.96 * d, 0.92 * step)), std::max(d, std::min(1.06 * d, 1.05 * step))};
      } else {
        const double slack = 0.02 * step;
        band_[tag] = {d - std::max(0.25 * d, slack), d + std::max((d > step ? 0.1 : 0.04) * d, slack)};
      }
    }
  }

  std::size_t nodes() const { return n_; }

  // Moves v when a step raises the worst corner of its cells below `poor`; true when it moved.
  bool improve(std::uint32_t v, double poor) {
    if (!(reach_[v] > 0.0)) return false;
    const P3 at = positions_[v];
    const NodeMeasures here = node_measures(hexes_, prisms_, graph_.node_cells, positions_, v, at);
    const double q0 = here.worst, floor = broad_floor(here);
    if (!(q0 < poor)) return false;
    share_floor_ = share_floor(hexes_, prisms_, graph_.node_cells, positions_, layer_node_, v);
    // Tried: the hull's shortest vector, the worst corner's own gradient, then the axes both
    // ways; each at halving steps until one raises the worst corner; the best of them is taken.
    const std::array<P3, 8> directions{ascent(v, at, q0), worst_gradient_, P3{1, 0, 0}, P3{-1, 0, 0},
                                       P3{0, 1, 0},       P3{0, -1, 0},    P3{0, 0, 1}, P3{0, 0, -1}};
    P3 best = at;
    double best_q = q0 + 1e-6;
    for (const P3& g : directions) {
      const double gl = norm(g);
      if (!(gl > 0.0) || !std::isfinite(gl)) continue;
      for (double l = 0.5 * reach_[v]; l > 0.01 * reach_[v]; l *= 0.5) {
        const P3 cand{at[0] + l * g[0] / gl, at[1] + l * g[1] / gl, at[2] + l * g[2] / gl};
        if (!allowed(v, cand)) continue;
        const double q = node_score(node_measures(hexes_, prisms_, graph_.node_cells, positions_, v, cand), floor);
        if (!(q > q0 + 1e-6)) continue;
        if (q > best_q) {
          best = cand;
          best_q = q;
        }
        break;
      }
    }
    if (best == at) return false;
    positions_[v] = best;
    return true;
  }

 private:
  // Corners within this of the worst are raised together.
  static constexpr double kActive = 0.05;

  std::span<const P3> corners(std::uint32_t tag, std::uint32_t v, const P3& q) {
    const std::span<const std::uint32_t> cell = tagged_cell(hexes_, prisms_, tag, "optimise_layer_nodes");
    for (std::size_t i = 0; i < cell.size(); ++i) cell_[i] = cell[i] == v ? q : node_position(positions_, cell[i]);
    return std::span<const P3>(cell_.data(), cell.size());
  }

  // Every corner's scaled Jacobian in the cells of v placed at q, in a fixed order.
  void corner_values(std::uint32_t v, const P3& q, std::vector<double>& out) {
    out.clear();
    for (const auto tag : graph_.node_cells[v]) {
      const std::span<const P3> c = corners(tag, v, q);
      if (c.size() == 8)
        append_corners(c, HEX8_CORNERS, out);
      else
        append_corners(c, PENTA6_CORNERS, out);
    }
  }

  // The ascent direction of the worst corners at `at`: the shortest vector in the hull of the
  // gradients (by central differences) of the corners within kActive of the worst, which raises
  // all of them at once. Keeps the worst corner's own gradient in worst_gradient_.
  P3 ascent(std::uint32_t v, const P3& at, double q0) {
    const double h = 1e-3 * reach_[v];
    corner_values(v, at, base_);
    grads_.assign(base_.size(), P3{});
    for (int a = 0; a < 3; ++a) {
      P3 up = at, down = at;
      up[a] += h;
      down[a] -= h;
      corner_values(v, up, hi_);
      corner_values(v, down, lo_);
      for (std::size_t i = 0; i < base_.size(); ++i) grads_[i][a] = (hi_[i] - lo_[i]) / (2.0 * h);
    }
    active_.clear();
    std::size_t worst = 0;
    for (std::size_t i = 0; i < base_.size(); ++i) {
      if (base_[i] < q0 + kActive) active_.push_back(grads_[i]);
      if (base_[i] < base_[worst]) worst = i;
    }
    worst_gradient_ = grads_.empty() ? P3{} : grads_[worst];
    return shortest_in_hull(active_);
  }

  // Within reach of the start, and every cell of v within its band of depths and above the share
  // floor.
  bool allowed(std::uint32_t v, const P3& q) {
    if (!(norm(sub(q, start_[v])) <= reach_[v])) return false;
    for (const auto tag : graph_.node_cells[v]) {
      const double d = cell_depth(corners(tag, v, q));
      if (!(d >= band_[tag][0] && d <= band_[tag][1])) return false;
    }
    return keeps_shares(hexes_, prisms_, graph_.node_cells, positions_, v, q, share_floor_);
  }

  std::vector<P3>& positions_;
  Hexes hexes_;
  Prisms prisms_;
  std::span<const std::uint8_t> layer_node_;
  const SmoothingGraph& graph_;
  std::size_t n_;
  std::vector<P3> start_;
  std::vector<double> reach_;
  std::vector<std::array<double, 2>> band_;  // by cell tag, the least and greatest depth
  double share_floor_ = -INFINITY;  // the least share of its base a move of the node may leave a cell
  std::array<P3, 8> cell_{};
  std::vector<double> base_, hi_, lo_;
  std::vector<P3> grads_, active_;
  P3 worst_gradient_{};
};

// Rounds of passes, each measuring reach and depths afresh from where the last left the nodes.
constexpr int kRounds = 2;

}  // namespace

std::size_t optimise_layer_nodes(std::vector<P3>& positions, Hexes hexes, Prisms prisms,
                                 std::span<const std::uint8_t> layer_node, const SmoothingGraph& graph,
                                 std::size_t max_passes, double step, double poor) {
  std::size_t total = 0;
  for (int round = 0; round < kRounds; ++round) {
    LayerOptimiser optimiser(positions, hexes, prisms, layer_node, graph, step);
    std::size_t moved = 0;
    for (std::size_t pass = 0; pass < max_passes; ++pass) {
      moved = 0;
      for (std::uint32_t v = 0; v < optimiser.nodes(); ++v)
        if (optimiser.improve(v, poor)) ++moved;
      total += moved;
      if (moved == 0) break;
    }
    if (total == 0) break;
  }
  return total;
}

}  // namespace pym::mesh_ops::internal::plaster
