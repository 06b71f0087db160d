// plaster/ is pave_volume's layer growth: the hexahedral and prism (HEX8/PENTA6) boundary layers
// grown inward from the closed surface envelope, before triangulate_volume fills the void.
//
// The plaster front: the inner boundary of the boundary layers grown so far, with the layer cells
// already made, and the measures taken on its facets. Node indices are front-local.
#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <unordered_map>
#include <vector>

namespace pym::mesh_ops::internal::plaster {

using P3 = std::array<double, 3>;

inline constexpr std::uint32_t UNREGISTERED_NODE = std::numeric_limits<std::uint32_t>::max();

struct PlasterFacet {
  std::uint32_t kind = 0;  // 0 TRI3, 1 QUA4: kind + 3 nodes
  std::array<std::uint32_t, 4> nodes{};

  std::size_t size() const { return kind + 3; }
  bool operator==(const PlasterFacet&) const = default;
};

struct PlasterFront {
  std::vector<std::uint32_t> node_ids;
  std::vector<P3> positions;
  std::vector<std::uint8_t> layer_node;
  std::vector<std::array<std::uint32_t, 8>> hexes;   // inner face, then the facet it grew from
  std::vector<std::array<std::uint32_t, 6>> prisms;  // same, three and three
  std::vector<PlasterFacet> facets;

  std::size_t node_count() const { return positions.size(); }
  // Appends a node and returns its index.
  std::uint32_t add_node(std::uint32_t id, const P3& p, std::uint8_t layer);
};

struct FacetGeometry {
  P3 normal{};  // unit, or all zero
  double area = 0.0;
};

using NodeVectors = std::unordered_map<std::uint32_t, P3>;

FacetGeometry facet_normal_area(std::span<const P3> positions, const PlasterFacet& facet);
// Positive when the normals point outward; measured about the centre of the bounding box.
double envelope_signed_volume(const PlasterFront& front);
double mean_edge_length(const PlasterFront& front);
NodeVectors node_normals(const NodeVectors& sums);
std::vector<P3> gather_node_positions(std::span<const std::uint32_t> indices, std::span<const P3> positions);
std::vector<P3> gather_node_positions(std::span<const std::uint32_t> indices,
                                      const std::unordered_map<std::uint32_t, std::size_t>& rows,
                                      std::span<const P3> table);
// The same into `out`, which holds at least one entry per index.
void gather_node_positions(std::span<const std::uint32_t> indices, std::span<const P3> positions, std::span<P3> out);
void gather_node_positions(std::span<const std::uint32_t> indices,
                           const std::unordered_map<std::uint32_t, std::size_t>& rows, std::span<const P3> table,
                           std::span<P3> out);

// Bounding box of points; a NaN coordinate is passed over on its axis.
struct NodeBox {
  P3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
  void add(const P3& p) {
    for (int a = 0; a < 3; ++a) {
      if (std::isnan(p[a])) continue;
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  }
  // An axis that met no value spans [0, 0].
  void settle() {
    for (int a = 0; a < 3; ++a)
      if (lo[a] > hi[a]) lo[a] = hi[a] = 0.0;
  }
};

// Small vector helpers shared by the plaster code.
inline P3 sub(const P3& a, const P3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline P3 cross(const P3& a, const P3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double dot(const P3& a, const P3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline double norm(const P3& a) { return std::sqrt(dot(a, a)); }

// Appends the facet on the corners `c` (3 or 4) as triangles, a quadrangle split on its 0-2 diagonal.
inline void append_triangles(std::span<const std::uint32_t> c, std::vector<std::array<std::uint32_t, 3>>& out) {
  out.push_back({c[0], c[1], c[2]});
  if (c.size() == 4) out.push_back({c[0], c[2], c[3]});
}

// Per node, 1 where the facets around it do not close into a single fan: two parts of the front
// meet there (nodes merged tip to tip).
std::vector<std::uint8_t> touching_nodes(const PlasterFront& front);

// Bounds-checked access: an index beyond the vector is an internal error.
const P3& node_position(std::span<const P3> positions, std::uint32_t v);

}  // namespace pym::mesh_ops::internal::plaster
