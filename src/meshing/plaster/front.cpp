/*
 * Stores the nodes of a plaster front and measures its facets: normals, areas, enclosed volume,
 * mean edge length and the nodes where parts of the front touch. Facets refer to nodes by index
 * into the front's parallel arrays, and an index out of range ends in a panic instead of a stray
 * read. The facet measures follow the corner order, so a facet listed the other way round flips
 * its normal and its share of the volume. Degenerate facets and zero sums give zero vectors, which
 * callers must expect in place of unit ones.
 */
#include "meshing/plaster/front.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/error.hpp"

namespace pym::mesh_ops::internal::plaster {

// The three arrays grow together, since one index addresses them all and node_count reads only
// positions. Growth may reallocate, so references into them do not outlive this call.
std::uint32_t PlasterFront::add_node(std::uint32_t id, const P3& p, std::uint8_t layer) {
  const auto index = static_cast<std::uint32_t>(positions.size());
  node_ids.push_back(id);
  positions.push_back(p);
  layer_node.push_back(layer);
  return index;
}


const P3& node_position(std::span<const P3> positions, std::uint32_t v) {
  if (v >= positions.size()) panic("plaster: node " + std::to_string(v) + " beyond the front's nodes");
  return positions[v];
}

// Sums over the edges (Newell's method), which also gives a warped quadrangle a mean normal. The
// sum is twice the area vector: the triangle (0,0,0), (1,0,0), (0,1,0) gives (0,0,1), so area 0.5.
FacetGeometry facet_normal_area(std::span<const P3> positions, const PlasterFacet& facet) {
  const std::size_t n = facet.size();
  double nx = 0.0, ny = 0.0, nz = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const P3& a = node_position(positions, facet.nodes[i]);
    const P3& b = node_position(positions, facet.nodes[(i + 1) % n]);
    nx += (a[1] - b[1]) * (a[2] + b[2]);
    ny += (a[2] - b[2]) * (a[0] + b[0]);
    nz += (a[0] - b[0]) * (a[1] + b[1]);
  }
  const double l2 = nx * nx + ny * ny + nz * nz;
  if (l2 == 0.0) return {};
  const double l = std::sqrt(l2);
  return {{nx / l, ny / l, nz / l}, l / 2.0};
}

// Adds up signed tetrahedra from one reference point to the facets. On a closed front the choice
// of point does not change the sum, and a central one keeps the products small when the model lies
// far from the origin.
double envelope_signed_volume(const PlasterFront& front) {
  if (front.facets.empty()) return 0.0;
  NodeBox box;
  for (const auto& f : front.facets)
    for (std::size_t i = 0; i < f.size(); ++i) box.add(node_position(front.positions, f.nodes[i]));
  P3 centre{};
  // An axis without values has lo = +∞ and hi = −∞; their sum is NaN, and the centre falls back to
  // 0.
  for (int a = 0; a < 3; ++a)
    centre[a] = std::isfinite(box.lo[a] + box.hi[a]) ? 0.5 * (box.lo[a] + box.hi[a]) : 0.0;
  // Unchecked access is enough here, as the box loop has already checked these indices.
  const auto at = [&](std::uint32_t v) { return sub(front.positions[v], centre); };
  double v6 = 0.0;
  for (const auto& f : front.facets) {
    const P3 p0 = at(f.nodes[0]), p1 = at(f.nodes[1]), p2 = at(f.nodes[2]);
    v6 += dot(p0, cross(p1, p2));
    // The second half of a quadrangle split on its 0-2 diagonal.
    if (f.kind == 1) v6 += dot(p0, cross(p2, at(f.nodes[3])));
  }
  return v6 / 6.0;
}

// An edge shared by two facets enters both the sum and the count twice, so on a closed front the
// mean is that of the distinct edges.
double mean_edge_length(const PlasterFront& front) {
  double sum = 0.0;
  std::size_t count = 0;
  for (const auto& f : front.facets) {
    const std::size_t n = f.size();
    for (std::size_t i = 0; i < n; ++i)
      sum += norm(sub(node_position(front.positions, f.nodes[(i + 1) % n]), node_position(front.positions, f.nodes[i])));
    count += n;
  }
  return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

std::vector<std::uint8_t> touching_nodes(const PlasterFront& front) {
  const std::size_t n = front.node_count();
  // Per node, the node before and the node after it in each of its facets, grouped by node.
  std::vector<std::size_t> start(n + 1, 0);
  for (const auto& f : front.facets)
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (f.nodes[i] >= n) panic("plaster: node " + std::to_string(f.nodes[i]) + " beyond the front's nodes");
      // Counts are kept one slot ahead, so that after the running sum node v owns the entries from
      // start[v] up to start[v + 1].
      ++start[f.nodes[i] + 1];
    }
  for (std::size_t v = 0; v < n; ++v) start[v + 1] += start[v];
  std::vector<std::array<std::uint32_t, 2>> around(start[n]);
  // Write cursors, kept apart because start is still needed to read the groups.
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (const auto& f : front.facets) {
    const std::size_t k = f.size();
    for (std::size_t i = 0; i < k; ++i) around[fill[f.nodes[i]]++] = {f.nodes[(i + k - 1) % k], f.nodes[(i + 1) % k]};
  }
  std::vector<std::uint8_t> out(n, 0);
  for (std::size_t v = 0; v < n; ++v) {
    const std::span<const std::array<std::uint32_t, 2>> fan(around.data() + start[v], start[v + 1] - start[v]);
    if (fan.empty()) continue;
    // Across the edge to the node after it, a facet of the same fan holds that node before it.
    std::size_t at = 0, steps = 0;
    do {
      std::size_t next = fan.size(), matches = 0;
      for (std::size_t j = 0; j < fan.size(); ++j)
        if (fan[j][0] == fan[at][1]) {
          next = j;
          ++matches;
        }
      // No match is an open edge and several are a branching one; either way the fan does not
      // close.
      if (matches != 1) break;
      at = next;
      ++steps;
    } while (at != 0 && steps < fan.size());
    // Only a walk that returns to its first facet after passing through them all is a single fan.
    // Two closed fans of 4 facets at one node return after 4 steps of 8, so the node is marked.
    out[v] = !(at == 0 && steps == fan.size());
  }
  return out;
}

NodeVectors node_normals(const NodeVectors& sums) {
  NodeVectors out;
  out.reserve(sums.size());
  for (const auto& [v, s] : sums) {
    const double l2 = dot(s, s);
    // A zero sum is kept as it is: dividing would give NaN, and dropping it would leave the node
    // without an entry.
    if (l2 == 0.0) {
      out.emplace(v, s);
      continue;
    }
    const double l = std::sqrt(l2);
    out.emplace(v, P3{s[0] / l, s[1] / l, s[2] / l});
  }
  return out;
}

void gather_node_positions(std::span<const std::uint32_t> indices, std::span<const P3> positions, std::span<P3> out) {
  if (out.size() < indices.size()) panic("gather_node_positions: output too short");
  for (std::size_t i = 0; i < indices.size(); ++i) out[i] = node_position(positions, indices[i]);
}

void gather_node_positions(std::span<const std::uint32_t> indices,
                           const std::unordered_map<std::uint32_t, std::size_t>& rows, std::span<const P3> table,
                           std::span<P3> out) {
  if (out.size() < indices.size()) panic("gather_node_positions: output too short");
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const auto it = rows.find(indices[i]);
    // Covers both a node without a row and a row past the end of the table.
    if (it == rows.end() || it->second >= table.size())
      panic("plaster: node " + std::to_string(indices[i]) + " has no row");
    out[i] = table[it->second];
  }
}

std::vector<P3> gather_node_positions(std::span<const std::uint32_t> indices, std::span<const P3> positions) {
  std::vector<P3> out(indices.size());
  gather_node_positions(indices, positions, out);
  return out;
}

std::vector<P3> gather_node_positions(std::span<const std::uint32_t> indices,
                                      const std::unordered_map<std::uint32_t, std::size_t>& rows,
                                      std::span<const P3> table) {
  std::vector<P3> out(indices.size());
  gather_node_positions(indices, rows, table, out);
  return out;
}

}  // namespace pym::mesh_ops::internal::plaster
