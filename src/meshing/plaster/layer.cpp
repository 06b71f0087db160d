#include "meshing/plaster/layer.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "meshing/plaster/smooth.hpp"
#include "meshing/tetrahedralization/intersect.hpp"

namespace pym::mesh_ops::internal::plaster {

bool offset_facet_is_valid(std::span<const P3> before, std::span<const P3> after) {
  const std::size_t n = before.size();
  if (after.size() != n) panic("offset_facet_is_valid: corner counts differ");
  for (std::size_t k = 0; k < n; ++k) {
    const P3& c = after[k];
    const double v = dot(sub(before[k], c), cross(sub(after[(k + 1) % n], c), sub(after[(k + n - 1) % n], c)));
    if (v <= 0.0) return false;
  }
  return true;
}

bool offset_cell_is_valid(std::span<const P3> before, std::span<const P3> after) {
  if (!offset_facet_is_valid(before, after)) return false;
  const std::size_t n = before.size();
  if (n != 3 && n != 4) panic("offset_cell_is_valid: a facet has 3 or 4 corners");
  std::array<P3, 8> cell{};
  std::copy(after.begin(), after.end(), cell.begin());
  std::copy(before.begin(), before.end(), cell.begin() + static_cast<std::ptrdiff_t>(n));
  return !(cell_quality(std::span<const P3>(cell.data(), 2 * n)) <= 0.0);
}

namespace {

// The cell between `before` and `after` with the copy moved by `depth` of its offset.
double grown_cell_quality(std::span<const P3> before, std::span<const P3> after, double depth) {
  const std::size_t n = before.size();
  std::array<P3, 8> cell{};
  for (std::size_t i = 0; i < n; ++i) {
    for (int a = 0; a < 3; ++a) cell[i][a] = before[i][a] + depth * (after[i][a] - before[i][a]);
    cell[n + i] = before[i];
  }
  return cell_quality(std::span<const P3>(cell.data(), 2 * n));
}

}  // namespace

bool offset_cell_keeps_shape(std::span<const P3> before, std::span<const P3> after) {
  const std::size_t n = before.size();
  if ((n != 3 && n != 4) || after.size() != n) panic("offset_cell_keeps_shape: a facet has 3 or 4 corners");
  const double shallow = grown_cell_quality(before, after, 1e-3);
  if (!(face_sine(before) < kFairCell) && !(shallow < 0.5 * kFairCell)) return true;
  return !(grown_cell_quality(before, after, 1.0) < kKeptShare * shallow);
}

BucketGrid<3> node_grid(std::span<const std::uint32_t> nodes, std::span<const P3> positions, double r) {
  NodeBox box;
  for (const auto v : nodes) box.add(node_position(positions, v));
  box.settle();
  BucketGrid<3> g = cubic_grid(box.lo, box.hi, std::fmax(r, 1e-300), nodes.size() + 2, BucketStorage::sparse);
  g.fill_points(
      nodes.size(), [&](std::size_t i) { return g.key_of(positions[nodes[i]].data()); },
      [&](std::size_t i) { return nodes[i]; });
  return g;
}

CellsOfNode layer_cells_of(const PlasterFront& front, std::span<const std::uint32_t> nodes) {
  CellsOfNode out;
  for (const auto v : nodes) out.emplace(v, std::vector<std::uint32_t>{});
  const auto add = [&](std::span<const std::uint32_t> cell, std::uint32_t tag) {
    for (const auto v : cell) {
      const auto it = out.find(v);
      if (it != out.end() && (it->second.empty() || it->second.back() != tag)) it->second.push_back(tag);
    }
  };
  for (std::size_t k = 0; k < front.hexes.size(); ++k) add(front.hexes[k], static_cast<std::uint32_t>(2 * k));
  for (std::size_t k = 0; k < front.prisms.size(); ++k) add(front.prisms[k], static_cast<std::uint32_t>(2 * k + 1));
  return out;
}

namespace {

// Replacing `from` by `to` keeps every layer cell of `from`: none holds `to` already, none turns
// flat or inside out with `from` placed where `to` is, and no prism on an envelope facet is sheared
// below kShareFloor of what its base allows (or below its share, if less): the faces of a thin
// solid, meshed unlike each other, would otherwise close by dragging the first layer's prisms
// sideways. Hexes close on fronts meshed alike.
bool merge_keeps_cells(const PlasterFront& front, const CellsOfNode& cells, std::uint32_t from, std::uint32_t to) {
  const auto it = cells.find(from);
  if (it == cells.end()) return true;
  const P3& q = node_position(front.positions, to);
  std::array<P3, 8> p{};
  for (const auto tag : it->second) {
    const std::span<const std::uint32_t> cell =
        tag % 2 == 0 ? std::span<const std::uint32_t>(front.hexes.at(tag / 2)) : std::span<const std::uint32_t>(front.prisms.at(tag / 2));
    if (std::find(cell.begin(), cell.end(), to) != cell.end()) return false;
    for (std::size_t i = 0; i < cell.size(); ++i) p[i] = node_position(front.positions, cell[i]);
    const double share = base_share(std::span<const P3>(p.data(), cell.size()));
    for (std::size_t i = 0; i < cell.size(); ++i)
      if (cell[i] == from) p[i] = q;
    const std::span<const P3> merged(p.data(), cell.size());
    if (!(cell_quality(merged) > 0.0)) return false;
    if (cell.size() != 6) continue;
    const bool on_envelope =
        std::none_of(cell.begin() + 3, cell.end(), [&](std::uint32_t w) { return front.layer_node.at(w) != 0; });
    if (on_envelope && !(base_share(merged) >= std::fmin(kShareFloor, share))) return false;
  }
  return true;
}

const P3& normal_of(const NodeVectors& normals, std::uint32_t v) {
  const auto it = normals.find(v);
  if (it == normals.end()) panic("merge_colliding_nodes: node " + std::to_string(v) + " has no normal");
  return it->second;
}

}  // namespace

MergeMap merge_colliding_nodes(const PlasterFront& front, std::span<const std::uint32_t> nodes, const BucketGrid<3>& grid,
                               double r, const CoFacets& co_facets, const NodeVectors& normals,
                               const CellsOfNode& cells) {
  MergeMap merges;
  std::vector<std::uint32_t> candidates;
  for (const auto a : nodes) {
    if (merges.count(a)) continue;
    const P3 p = node_position(front.positions, a);
    candidates.clear();
    grid.visit_near(p.data(), r, [&](std::uint64_t key) {
      const auto b = grid.bucket(key);
      candidates.insert(candidates.end(), b.begin(), b.end());
      return false;
    });
    sort_unique(candidates);
    const auto co = co_facets.find(a);
    for (const auto b : candidates) {
      if (b <= a || merges.count(b)) continue;
      if (co != co_facets.end() && std::find(co->second.begin(), co->second.end(), b) != co->second.end()) continue;
      if (!(norm(sub(node_position(front.positions, b), p)) < r)) continue;
      if (dot(normal_of(normals, a), normal_of(normals, b)) > -0.5) continue;
      if (front.layer_node.at(b)) {
        if (merge_keeps_cells(front, cells, b, a)) merges.emplace(b, a);
      } else if (front.layer_node.at(a) && merge_keeps_cells(front, cells, a, b)) {
        merges.emplace(a, b);
        break;
      }
    }
  }
  return merges;
}

namespace {

using NodeMap = std::unordered_map<std::uint32_t, std::uint32_t>;

// Each layer node's node in the face its cell grew from.
NodeMap grown_from(const PlasterFront& front) {
  NodeMap from;
  for (const auto& h : front.hexes)
    for (int i = 0; i < 4; ++i) from[h[i]] = h[i + 4];
  for (const auto& p : front.prisms)
    for (int i = 0; i < 3; ++i) from[p[i]] = p[i + 3];
  return from;
}

}  // namespace

std::vector<std::uint32_t> merges_not_met_in_layer(const PlasterFront& front, std::size_t first,
                                                   const MergeMap& merges) {
  // How far each node of the layer moved from the node it copies.
  std::unordered_map<std::uint32_t, double> moved;
  for (const auto& [v, origin] : grown_from(front))
    if (v >= first)
      moved[v] = norm(sub(node_position(front.positions, v), node_position(front.positions, origin)));
  constexpr double kMet = 0.5;
  std::vector<std::uint32_t> out;
  for (const auto& [from, to] : merges) {
    double most = -1.0;
    for (const auto v : {from, to})
      if (const auto m = moved.find(v); m != moved.end()) most = std::fmax(most, m->second);
    const double d = norm(sub(node_position(front.positions, from), node_position(front.positions, to)));
    if (!(most < 0.0 || d < kMet * most)) out.push_back(from);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint32_t> front_node_list(const PlasterFront& front) {
  std::vector<std::uint32_t> nodes;
  for (const auto& f : front.facets) nodes.insert(nodes.end(), f.nodes.begin(), f.nodes.begin() + static_cast<std::ptrdiff_t>(f.size()));
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  return nodes;
}

namespace {

std::vector<FacetGeometry> facet_table(const PlasterFront& front) {
  std::vector<FacetGeometry> table;
  table.reserve(front.facets.size());
  for (const auto& f : front.facets) table.push_back(facet_normal_area(front.positions, f));
  return table;
}

void apply_merges(PlasterFront& front, const MergeMap& merges) {
  for (auto& h : front.hexes) h = resolve_merged_nodes(h, merges);
  for (auto& p : front.prisms) p = resolve_merged_nodes(p, merges);
  for (auto& f : front.facets) {
    if (f.kind == 1) {
      f.nodes = resolve_merged_nodes(f.nodes, merges);
    } else {
      const auto t = resolve_merged_nodes(std::array<std::uint32_t, 3>{f.nodes[0], f.nodes[1], f.nodes[2]}, merges);
      std::copy(t.begin(), t.end(), f.nodes.begin());
    }
  }
  drop_degenerate_facets(front);
  drop_paired_facets(front, count_facet_keys(front));
}

// The nodes, ascending, of the edges the front walks other than once each way.
std::vector<std::uint32_t> unpaired_edge_nodes(const PlasterFront& front) {
  std::unordered_map<std::uint64_t, std::uint32_t> walks;
  const auto key = [](std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; };
  for (const auto& f : front.facets)
    for (std::size_t i = 0; i < f.size(); ++i) ++walks[key(f.nodes[i], f.nodes[(i + 1) % f.size()])];
  std::vector<std::uint32_t> out;
  for (const auto& [k, n] : walks) {
    const auto a = static_cast<std::uint32_t>(k >> 32), b = static_cast<std::uint32_t>(k);
    const auto back = walks.find(key(b, a));
    if (n != 1 || back == walks.end() || back->second != 1) {
      out.push_back(a);
      out.push_back(b);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Whether a and b, merged into one node where the front would touch itself, pinch apart sheets
// together: the nodes they grew from were at least an edge `e` apart (room for the sheets to be
// grown apart, thinner, rather than closed), and a node of either sheet lies nearer the other's
// facets round the pair than half its distance from the pair. The next layer cannot grow from such
// a pinch (one copy per node) and the core is left a void thinner than the facets are wide.
// Nodes at one place merge whatever the sheets do.
bool pinch_leaves_thin_void(const PlasterFront& front, const Incidence& incidence, const NodeMap& grew_from,
                            std::uint32_t a, std::uint32_t b, double e) {
  const auto ia = incidence.find(a), ib = incidence.find(b);
  if (ia == incidence.end() || ib == incidence.end()) return false;
  if (norm(sub(node_position(front.positions, a), node_position(front.positions, b))) <= 1e-3 * e) return false;
  const auto origin = [&](std::uint32_t v) {
    const auto it = grew_from.find(v);
    return node_position(front.positions, it == grew_from.end() ? v : it->second);
  };
  if (norm(sub(origin(a), origin(b))) < e) return false;
  constexpr double kOpen = 0.5;
  const auto thin = [&](std::uint32_t v, const std::vector<std::uint64_t>& own, const std::vector<std::uint64_t>& other) {
    const P3& pv = node_position(front.positions, v);
    for (const auto fi : own) {
      const auto& f = front.facets.at(fi);
      for (std::size_t i = 0; i < f.size(); ++i) {
        if (f.nodes[i] == v) continue;
        const P3& px = node_position(front.positions, f.nodes[i]);
        const double d = norm(sub(px, pv));
        for (const auto gi : other)
          if (point_facet_distance(front, px, front.facets.at(gi)) < kOpen * d) return true;
      }
    }
    return false;
  };
  return thin(a, ia->second, ib->second) || thin(b, ib->second, ia->second);
}

// Merges the nodes of facing front parts that came within reach of each other in the layer that
// made the nodes from `first` on, where the front closes up node for node.
void merge_meeting_fronts(PlasterFront& front, std::size_t first) {
  const auto nodes = front_node_list(front);
  if (nodes.size() < 2) return;
  const double edge = mean_edge_length(front), r = 0.35 * edge;
  const BucketGrid<3> grid = node_grid(nodes, front.positions, r);
  CoFacets co;
  NodeVectors sums;
  for (const auto& f : front.facets) {
    const std::size_t n = f.size();
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        if (i != j) co[f.nodes[i]].push_back(f.nodes[j]);
    const auto g = facet_normal_area(front.positions, f);
    for (std::size_t i = 0; i < n; ++i) {
      auto& s = sums[f.nodes[i]];
      for (int a = 0; a < 3; ++a) s[a] += g.area * g.normal[a];
    }
  }
  MergeMap merges =
      merge_colliding_nodes(front, nodes, grid, r, co, node_normals(sums), layer_cells_of(front, nodes));
  const std::vector<std::uint32_t> apart = merges_not_met_in_layer(front, first, merges);
  // Fronts meshed unlike each other do not close up node for node: the merges round an edge that
  // the merged front walks other than once each way, and those that would pinch sheets with room
  // between them together at a node, are given up until none is left; such sheets stay apart, and
  // the nodes left too near are grown again thinner.
  const std::vector<std::uint8_t> was_touching = touching_nodes(front);
  const Incidence incidence = facet_incidence(front);
  const NodeMap grew_from = grown_from(front);
  std::vector<std::uint32_t> bad, dropped;
  while (!merges.empty()) {
    PlasterFront merged = front;
    apply_merges(merged, merges);
    bad = unpaired_edge_nodes(merged);
    const std::vector<std::uint8_t> touching = touching_nodes(merged);
    for (const auto& [from, to] : merges) {
      const auto v = resolve_merged_nodes(std::array<std::uint32_t, 1>{to}, merges)[0];
      if (touching.at(v) && !was_touching.at(v) && pinch_leaves_thin_void(front, incidence, grew_from, from, v, edge))
        bad.push_back(v);
    }
    sort_unique(bad);
    if (bad.empty()) {
      // A merge of fronts that did not meet in this layer, pinching the front at a node, is given
      // up: the next layer closes them.
      dropped.clear();
      for (const auto v : apart)
        if (const auto it = merges.find(v);
            it != merges.end() && touching[resolve_merged_nodes(std::array<std::uint32_t, 1>{it->second}, merges)[0]])
          dropped.push_back(v);
      if (dropped.empty()) {
        front = std::move(merged);
        return;
      }
      for (const auto v : dropped) merges.erase(v);
      continue;
    }
    const auto is_bad = [&](std::uint32_t v) { return std::binary_search(bad.begin(), bad.end(), v); };
    dropped.clear();
    for (const auto& [from, to] : merges)
      if (is_bad(from) || is_bad(resolve_merged_nodes(std::array<std::uint32_t, 1>{to}, merges)[0]))
        dropped.push_back(from);
    // Edges left unpaired by no merge: none of them can be kept.
    if (dropped.empty()) return;
    for (const auto v : dropped) merges.erase(v);
  }
}

// The new nodes (from `first` on) of the front, not touching it, with a facet of the front that
// faces them (normals more than 120 degrees apart) nearer than their step in this layer, each with
// the distance to the nearest such facet: the void left there is thinner than the layer.
std::vector<std::pair<std::uint32_t, double>> nodes_left_too_near(const PlasterFront& grown, std::size_t first,
                                                                  std::span<const double> steps) {
  const std::vector<std::uint8_t> touching = touching_nodes(grown);
  std::vector<std::uint32_t> fresh;
  for (const auto v : front_node_list(grown))
    if (v >= first && !touching[v]) fresh.push_back(v);
  if (fresh.empty()) return {};
  const auto table = facet_table(grown);
  std::vector<P3> normals(grown.node_count(), P3{});
  for (std::size_t f = 0; f < grown.facets.size(); ++f)
    for (std::size_t i = 0; i < grown.facets[f].size(); ++i)
      for (int a = 0; a < 3; ++a) normals[grown.facets[f].nodes[i]][a] += table[f].area * table[f].normal[a];
  const FacetGrid grid = FacetGrid::build(grown);
  std::vector<double> near(fresh.size(), INFINITY);
  par::try_for_each(fresh.size(), 256, [&](std::size_t k) {
    const std::uint32_t v = fresh[k];
    const P3& p = grown.positions[v];
    const double r = steps[v - first];
    const double n = norm(normals[v]);
    if (!(r > 0) || !(n > 0)) return;
    for (const auto fi : grid.candidates(p, r)) {
      const auto& f = grown.facets[fi];
      if (std::find(f.nodes.begin(), f.nodes.begin() + static_cast<std::ptrdiff_t>(f.size()), v) !=
          f.nodes.begin() + static_cast<std::ptrdiff_t>(f.size()))
        continue;
      if (!(dot(table[fi].normal, normals[v]) < -0.5 * n)) continue;
      near[k] = std::fmin(near[k], point_facet_distance(grown, p, f));
    }
  });
  std::vector<std::pair<std::uint32_t, double>> out;
  for (std::size_t k = 0; k < fresh.size(); ++k)
    if (near[k] < steps[fresh[k] - first]) out.emplace_back(fresh[k], near[k]);
  return out;
}

}  // namespace

namespace {

// Per facet, 1 when it is new (every node from `first` on) and meets another new facet it shares
// no node with (a quadrangle split on its 0-2 diagonal). Held-back facets and their walls, which
// may touch the copies next to them, are left out.
std::vector<std::uint8_t> new_facets_meeting(const PlasterFront& front, std::size_t first) {
  std::vector<std::array<std::uint32_t, 3>> triangles;
  std::vector<std::size_t> owner;
  triangles.reserve(2 * front.facets.size());
  owner.reserve(2 * front.facets.size());
  for (std::size_t f = 0; f < front.facets.size(); ++f) {
    const std::span<const std::uint32_t> c(front.facets[f].nodes.data(), front.facets[f].size());
    if (std::any_of(c.begin(), c.end(), [&](std::uint32_t v) { return v < first; })) continue;
    append_triangles(c, triangles);
    owner.resize(triangles.size(), f);
  }
  const auto meets = tet::facets_meeting_others(front.positions, triangles);
  std::vector<std::uint8_t> out(front.facets.size(), 0);
  for (std::size_t t = 0; t < triangles.size(); ++t)
    if (meets[t]) out[owner[t]] = 1;
  return out;
}

// Steps 6 of the layer: damps the factors until every growing facet keeps its cell positive, holds
// back the facets that still fail at the last attempt, and returns the offset positions.
std::vector<P3> damped_offsets(const PlasterFront& front, std::span<const std::uint32_t> nodes, const RowMap& rows,
                               std::span<const P3> directions, std::span<const double> steps,
                               std::vector<double>& factors, std::vector<std::uint8_t>& mask, unsigned layer) {
  std::vector<P3> offsets;
  std::vector<std::size_t> failing;
  std::vector<std::uint8_t> poor(nodes.size(), 0);
  std::array<P3, 4> before{}, after{};
  for (int attempt = 0; attempt <= 6; ++attempt) {
    offsets = offset_positions(nodes, front.positions, directions, steps, factors);
    failing.clear();
    std::fill(poor.begin(), poor.end(), 0);
    bool any_poor = false;
    for (std::size_t f = 0; f < front.facets.size(); ++f) {
      if (!mask[f]) continue;
      const auto& fa = front.facets[f];
      const std::span<const std::uint32_t> fn(fa.nodes.data(), fa.size());
      const std::span<P3> old_corners(before.data(), fn.size()), new_corners(after.data(), fn.size());
      gather_node_positions(fn, front.positions, old_corners);
      gather_node_positions(fn, rows, offsets, new_corners);
      if (!offset_cell_is_valid(old_corners, new_corners)) {
        failing.push_back(f);
      } else if (attempt < 6 && fa.kind == 0 && !offset_cell_keeps_shape(old_corners, new_corners)) {
        for (const auto v : fn) poor[rows.at(v)] = 1;
        any_poor = true;
      }
    }
    if (failing.empty() && !any_poor) break;
    if (attempt < 6) {
      for (const auto f : failing)
        for (std::size_t i = 0; i < front.facets[f].size(); ++i) factors[rows.at(front.facets[f].nodes[i])] *= 0.6;
      // A prism that lost its shape to its depth is grown thinner, its nodes damped once each.
      for (std::size_t row = 0; row < poor.size(); ++row)
        if (poor[row]) factors[row] *= 0.6;
      continue;
    }
    if (failing.empty()) break;
    for (const auto f : failing) mask[f] = 0;
    if (std::find(mask.begin(), mask.end(), 1) == mask.end())
      throw LayerFold("pave_volume: layer " + std::to_string(layer) +
           " has nowhere to go \u2014 every step, down to a fraction of the one asked for, would turn a cell inside "
           "out. Ask for fewer layers, a thinner one, or refine the envelope.");
  }
  return offsets;
}

// The nodes the facets of `mask` copy into the grown front, ascending.
void copied_nodes(const PlasterFront& front, std::span<const std::uint8_t> mask, std::vector<std::uint32_t>& copied) {
  copied.clear();
  for (std::size_t f = 0; f < front.facets.size(); ++f)
    if (mask[f]) {
      const auto& fa = front.facets[f];
      copied.insert(copied.end(), fa.nodes.begin(), fa.nodes.begin() + static_cast<std::ptrdiff_t>(fa.size()));
    }
  sort_unique(copied);
}

// The rows of nodes the grown front left too near another part of it, each thinned once: half
// its step, or less where that leaves the void thinner than a facet edge, down to a quarter.
// Whether any was. row_of(v): the row of a grown node, `none` for none.
template <class RowOf>
bool thin_near_nodes(const PlasterFront& grown, std::size_t n, std::span<const std::uint32_t> copied, const RowMap& rows,
                     const RowOf& row_of, std::size_t none, double edge, std::span<const double> factors,
                     std::vector<double>& steps, std::vector<std::uint8_t>& thinned) {
  // the step each new node was grown with
  std::vector<double> grown_steps(copied.size(), 0.0);
  for (std::size_t k = 0; k < copied.size(); ++k)
    if (const auto it = rows.find(copied[k]); it != rows.end()) grown_steps[k] = steps[it->second] * factors[it->second];
  bool thinner = false;
  for (const auto& [v, gap] : nodes_left_too_near(grown, n, grown_steps)) {
    const std::size_t row = row_of(v);
    if (row == none || thinned[row]) continue;
    thinned[row] = 1;
    const double room = (steps[row] * factors[row] - 0.5 * (edge - gap)) / factors[row];
    steps[row] = std::clamp(room, 0.25 * steps[row], 0.5 * steps[row]);
    thinner = true;
  }
  return thinner;
}

// The rows of the grown facets that still cross another part of the front: marked hit, their
// steps damped.
template <class RowOf>
void damp_crossing(const PlasterFront& grown, std::span<const std::uint8_t> crossing, const RowOf& row_of,
                   std::size_t none, std::vector<std::uint8_t>& hit, std::vector<double>& factors) {
  std::fill(hit.begin(), hit.end(), 0);
  for (std::size_t f = 0; f < grown.facets.size() && !crossing.empty(); ++f) {
    if (!crossing[f]) continue;
    const auto& fa = grown.facets[f];
    for (std::size_t i = 0; i < fa.size(); ++i) {
      const std::size_t row = row_of(fa.nodes[i]);
      if (row != none && !hit[row]) {
        hit[row] = 1;
        factors[row] *= 0.6;
      }
    }
  }
}

}  // namespace

void advance_layer(PlasterFront& front, double thickness, unsigned layer) {
  const auto nodes = front_node_list(front);
  RowMap rows;
  rows.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) rows.emplace(nodes[i], i);

  const auto table = facet_table(front);
  const Incidence incidence = facet_incidence(front);
  auto directions = offset_directions(nodes, incidence, table);
  const FacetGrid grid = FacetGrid::build(front);
  // A few sweeps share a convex edge's sideways move with the rows beside it; too few leave the
  // first rows to close on the edge, layer after layer (round a cylinder's rim), and many more
  // would tilt the cells across whole faces. Where another part of the front lies ahead, a
  // sideways move would only steer the node at it: such nodes keep their directions.
  constexpr int kDirectionSweeps = 20;
  constexpr double kAhead = 3.0;
  smooth_directions(nodes, front, incidence, table,
                    facing_nodes(nodes, front, incidence, table, grid, kAhead * thickness), directions,
                    kDirectionSweeps);
  const auto limits = proximity_limits(nodes, front, incidence, grid, directions);

  std::vector<double> steps(nodes.size()), factors(nodes.size(), 1.0);
  for (std::size_t i = 0; i < nodes.size(); ++i)
    steps[i] = std::isfinite(limits[i]) ? std::min(thickness, limits[i]) : thickness;

  // The step limits do not keep facing fronts apart where a node moves farther than its step (the
  // direction is longer than 1 at edges and corners). A layer whose grown front passes through
  // another part of itself, and still does once merged, is grown again with the nodes of the
  // meeting facets damped; the facets round what still meets after the last round are held back.
  // Facing fronts that came close but could not be merged would leave a void thinner than a tenth
  // of the gap: their nodes are grown again thinner, once each, with half the step, or less where
  // that leaves the void thinner than a facet edge (between sheets meshed unlike each other the
  // core fits no thinner gap but with slivers), down to a quarter of the step, which keeps the
  // front from dimpling where the facing part does not come back.
  constexpr int kRounds = 6, kThinnings = 2;
  const double edge = mean_edge_length(front);  // the least void thinned fronts keep
  std::vector<std::uint8_t> mask, hit(nodes.size(), 0), thinned(nodes.size(), 0);
  std::vector<std::uint32_t> copied;
  int thinnings = 0;
  for (int round = 0;; ++round) {
    mask.assign(front.facets.size(), 1);
    if (round > kRounds)
      for (std::size_t f = 0; f < front.facets.size(); ++f) {
        const auto& fa = front.facets[f];
        for (std::size_t i = 0; i < fa.size(); ++i)
          if (hit[rows.at(fa.nodes[i])]) mask[f] = 0;
      }
    const auto offsets = damped_offsets(front, nodes, rows, directions, steps, factors, mask, layer);
    PlasterFront grown = front;
    grow_layer(grown, rows, offsets, mask);
    const auto apart = [](const std::vector<std::uint8_t>& m) { return std::find(m.begin(), m.end(), 1) == m.end(); };
    const bool grown_apart = round > kRounds || apart(new_facets_meeting(grown, front.node_count()));
    merge_meeting_fronts(grown, front.node_count());
    const auto crossing = grown_apart ? std::vector<std::uint8_t>{} : new_facets_meeting(grown, front.node_count());
    // A node of the grown front is a copy (made in the ascending order of the nodes it copies) or an
    // old node; either way it comes from a row.
    copied_nodes(front, mask, copied);
    const std::size_t n = front.node_count();
    const auto row_of = [&](std::uint32_t v) {
      const auto it = rows.find(v >= n ? copied.at(v - n) : v);
      return it == rows.end() ? nodes.size() : it->second;
    };
    const bool thinner = thinnings < kThinnings && round < kRounds &&
                         thin_near_nodes(grown, n, copied, rows, row_of, nodes.size(), edge, factors, steps, thinned);
    if (thinner) {
      ++thinnings;
    } else if (apart(crossing)) {
      front = std::move(grown);
      return;
    }
    damp_crossing(grown, crossing, row_of, nodes.size(), hit, factors);
  }
}

}  // namespace pym::mesh_ops::internal::plaster
