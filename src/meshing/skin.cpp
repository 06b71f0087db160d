#include "meshing/skin.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "atoms/element_kind/element_kind.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "meshing/facet_groups.hpp"

namespace pym::mesh_ops {

namespace {

struct VolumeZone {
  ElementType type;
  std::vector<std::uint32_t> conn;
  std::size_t first_side = 0;  // global index of its first side
};

struct Facet {
  std::size_t first = 0;  // into the facet node list
  std::uint8_t count = 0;
  std::uint8_t corners = 0;
  ElementType kind;
  std::array<double, 3> normal{};
};

FacetKey key_of(const std::uint32_t* cell, const Side& side, std::size_t k) {
  std::uint32_t corners[4];
  for (std::size_t i = 0; i < k; ++i) corners[i] = cell[side.nodes[i]];
  return facet_key(corners, k);
}

// Whether the (unnormalised) normal n of a side points towards the cell's corners off the side,
// measured from the side's corner centroid.
bool facet_points_inward(const Coords& coords, const std::uint32_t* cell, std::size_t cell_corners, const Side& side,
                         std::size_t side_corners, std::array<double, 3> n) {
  double a[3] = {0.0, 0.0, 0.0}, b[3] = {0.0, 0.0, 0.0};
  std::size_t off = 0;
  for (std::size_t i = 0; i < side_corners; ++i) {
    const auto p = coords.position(cell[side.nodes[i]]);
    for (std::size_t k = 0; k < 3; ++k) a[k] += p[k];
  }
  for (std::size_t l = 0; l < cell_corners; ++l) {
    if (std::find(side.nodes.begin(), side.nodes.begin() + static_cast<std::ptrdiff_t>(side_corners), l) !=
        side.nodes.begin() + static_cast<std::ptrdiff_t>(side_corners))
      continue;
    const auto p = coords.position(cell[l]);
    for (std::size_t k = 0; k < 3; ++k) b[k] += p[k];
    ++off;
  }
  if (off == 0) return false;
  double d = 0.0;
  for (std::size_t k = 0; k < 3; ++k)
    d += n[k] * (b[k] / static_cast<double>(off) - a[k] / static_cast<double>(side_corners));
  return d > 0.0;
}

// The node slots of the mesh's Coords, which must be 3-D.
std::size_t volume_node_slots(const CoordsHandle& coords) {
  const auto r = coords.read();
  if (r->dim() != 3) fail("skin: only 3-D volume meshes are supported, got dim=" + std::to_string(r->dim()));
  return r->capacity();
}

// Each volume zone's cells copied under its lock; `sides` counts the sides of all their cells.
std::vector<VolumeZone> volume_zones(const Mesh& mesh, std::size_t slots, std::size_t& sides) {
  std::vector<VolumeZone> zones;
  sides = 0;
  for (const SubMeshHandle& h : mesh.subs()) {
    const auto s = h.read();
    const ElementType type = s->element_type();
    if (type == ElementType::POI1) continue;
    const ElementKind& kind = element_kind(type);
    if (kind.dimension() != 3) {
      fail("skin: only volume meshes are supported, got " + std::string(element_type_name(type)) +
           " (topological dim " + std::to_string(kind.dimension()) + ")");
    }
    const auto src = s->connectivity();
    for (std::uint32_t id : src)
      if (id >= slots) fail(node_not_found(id));
    zones.push_back({type, std::vector<std::uint32_t>(src.begin(), src.end()), sides});
    sides += s->cell_count() * kind.sides().size();
  }
  if (zones.empty()) fail("skin: mesh has no volume cells");
  if (sides >= kNoCorner) fail("skin: too many cell sides (" + std::to_string(sides) + ")");
  return zones;
}

// Per side of every zone's cells, whether it is a boundary facet: a side no other side matches.
std::vector<std::uint8_t> lone_sides(const std::vector<VolumeZone>& zones, std::size_t sides) {
  std::vector<FacetKey> keys(sides);
  for (const VolumeZone& z : zones) {
    const ElementKind& kind = element_kind(z.type);
    const std::size_t npc = static_cast<std::size_t>(nodes_per_cell(z.type));
    const auto table = kind.sides();
    par::for_ranges(z.conn.size() / npc, par::rows_per_task(npc), [&](std::size_t a, std::size_t e) {
      for (std::size_t cell = a; cell < e; ++cell) {
        for (std::size_t j = 0; j < table.size(); ++j) {
          const std::size_t k = element_kind(table[j].type).corner_count();
          keys[z.first_side + cell * table.size() + j] = key_of(z.conn.data() + cell * npc, table[j], k);
        }
      }
    });
  }
  std::vector<std::uint8_t> lone(sides, 0);
  const FacetGroups groups = group_facets(keys);
  for (std::size_t g = 0; g + 1 < groups.starts.size(); ++g)
    if (groups.starts[g + 1] - groups.starts[g] == 1) lone[groups.order[groups.starts[g]]] = 1;
  return lone;
}

// The boundary facets, their nodes side by side.
struct BoundaryFacets {
  std::vector<Facet> facets;
  std::vector<std::uint32_t> nodes;

  // The key of corner edge i of facet f (i to i + 1, wrapping around).
  std::uint64_t edge_key(std::size_t f, std::size_t i) const {
    const std::uint32_t* v = nodes.data() + facets[f].first;
    const std::uint32_t a = v[i], b = v[(i + 1) % facets[f].corners];
    return (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b);
  }
};

// Appends a boundary side of a cell (its node ids `ids`) with its unit normal, turned outward:
// away from the cell's corners off the facet, whatever the cell's node order.
void add_boundary_facet(const Coords& coords, const std::uint32_t* ids, std::size_t corner_count, const Side& side,
                        BoundaryFacets& out) {
  const ElementKind& side_kind = element_kind(side.type);
  std::vector<std::uint32_t>& facet_nodes = out.nodes;
  Facet f;
  f.first = facet_nodes.size();
  f.count = static_cast<std::uint8_t>(side.nodes.size());
  f.corners = static_cast<std::uint8_t>(side_kind.corner_count());
  f.kind = side.type;
  for (LocalIndex l : side.nodes) facet_nodes.push_back(ids[l]);
  // Newell's normal over the corners, wrapping around.
  double nx = 0.0, ny = 0.0, nz = 0.0;
  for (std::size_t i = 0; i < f.corners; ++i) {
    const auto p = coords.position(facet_nodes[f.first + i]);
    const auto q = coords.position(facet_nodes[f.first + (i + 1) % f.corners]);
    nx += (p[1] - q[1]) * (p[2] + q[2]);
    ny += (p[2] - q[2]) * (p[0] + q[0]);
    nz += (p[0] - q[0]) * (p[1] + q[1]);
  }
  if (facet_points_inward(coords, ids, corner_count, side, f.corners, {nx, ny, nz})) {
    std::uint32_t* v = facet_nodes.data() + f.first;
    std::array<std::uint32_t, 9> was{};
    std::copy(v, v + f.count, was.begin());
    const auto perm = side_kind.reversed_order();
    for (std::size_t k = 0; k < f.count; ++k) v[k] = was[perm[k]];
    nx = -nx, ny = -ny, nz = -nz;
  }
  const double n2 = nx * nx + ny * ny + nz * nz;
  if (n2 > 0) {
    const double len = std::sqrt(n2);
    f.normal = {nx / len, ny / len, nz / len};
  } else {
    f.normal = {nx, ny, nz};
  }
  out.facets.push_back(f);
}

// The boundary facets in zone, cell and side order, under the Coords' read lock.
BoundaryFacets boundary_facets(const CoordsHandle& coords, const std::vector<VolumeZone>& zones,
                               const std::vector<std::uint8_t>& lone) {
  BoundaryFacets out;
  const auto r = coords.read();
  for (const VolumeZone& z : zones) {
    const auto table = element_kind(z.type).sides();
    const std::size_t corner_count = element_kind(z.type).corner_count();
    const std::size_t npc = static_cast<std::size_t>(nodes_per_cell(z.type));
    const std::size_t cells = z.conn.size() / npc;
    for (std::size_t cell = 0; cell < cells; ++cell) {
      const std::uint32_t* ids = z.conn.data() + cell * npc;
      for (std::size_t j = 0; j < table.size(); ++j)
        if (lone[z.first_side + cell * table.size() + j]) add_boundary_facet(*r, ids, corner_count, table[j], out);
    }
  }
  return out;
}

// The facets around each corner edge: (edge, facet) records sorted, so each edge's facets come
// in facet order.
class EdgeFacets {
 public:
  explicit EdgeFacets(const BoundaryFacets& b) {
    const std::vector<Facet>& facets = b.facets;
    std::vector<std::size_t> edge_at(facets.size() + 1, 0);  // first corner edge of each facet
    for (std::size_t f = 0; f < facets.size(); ++f) edge_at[f + 1] = edge_at[f] + facets[f].corners;
    edges_.reserve(edge_at.back());
    for (std::size_t f = 0; f < facets.size(); ++f)
      for (std::size_t i = 0; i < facets[f].corners; ++i)
        edges_.push_back({b.edge_key(f, i), static_cast<std::uint32_t>(f)});
    std::sort(edges_.begin(), edges_.end(), [](const Record& x, const Record& y) {
      return x.edge != y.edge ? x.edge < y.edge : x.facet < y.facet;
    });
  }

  struct Record {
    std::uint64_t edge;
    std::uint32_t facet;
  };
  using It = std::vector<Record>::const_iterator;
  // The records of one edge key.
  std::pair<It, It> run(std::uint64_t key) const {
    const auto lo = std::lower_bound(edges_.begin(), edges_.end(), key,
                                     [](const Record& r, std::uint64_t k) { return r.edge < k; });
    auto hi = lo;
    while (hi != edges_.end() && hi->edge == key) ++hi;
    return std::pair(lo, hi);
  }

 private:
  std::vector<Record> edges_;
};

// A flat face per facet: labels numbered in the order of each face's first facet.
struct FaceLabels {
  std::vector<std::uint32_t> label;
  std::uint32_t count = 0;
};

// Flat faces by flooding from each unassigned facet in turn, across corner edges to facets whose
// unit normal's dot product with the current one is at least `c`.
FaceLabels flat_faces(const BoundaryFacets& b, const EdgeFacets& edges, double c) {
  const std::vector<Facet>& facets = b.facets;
  constexpr std::uint32_t kNone = kNoCorner;
  FaceLabels out;
  std::vector<std::uint32_t>& label = out.label;
  label.assign(facets.size(), kNone);
  std::uint32_t labels = 0;
  std::vector<std::uint32_t> stack;
  for (std::size_t s = 0; s < facets.size(); ++s) {
    if (label[s] != kNone) continue;
    const std::uint32_t l = labels++;
    label[s] = l;
    stack.push_back(static_cast<std::uint32_t>(s));
    while (!stack.empty()) {
      const std::uint32_t f = stack.back();
      stack.pop_back();
      const auto& nf = facets[f].normal;
      for (std::size_t i = 0; i < facets[f].corners; ++i) {
        const auto [lo, hi] = edges.run(b.edge_key(f, i));
        for (auto it = lo; it != hi; ++it) {
          const std::uint32_t g = it->facet;
          if (label[g] != kNone) continue;
          const auto& ng = facets[g].normal;
          if (nf[0] * ng[0] + nf[1] * ng[1] + nf[2] * ng[2] >= c) {
            label[g] = l;
            stack.push_back(g);
          }
        }
      }
    }
  }
  out.count = labels;
  return out;
}

// One submesh per face and facet kind: faces in label order, kinds by name within a face,
// facets in facet order.
Mesh face_mesh(const CoordsHandle& coords, const BoundaryFacets& b, const FaceLabels& faces) {
  const std::vector<Facet>& facets = b.facets;
  const std::vector<std::uint32_t>& facet_nodes = b.nodes;
  const std::uint32_t labels = faces.count;
  // Facets grouped by label, in facet order inside each.
  std::vector<std::uint32_t> at(std::size_t{labels} + 1, 0);
  for (std::uint32_t l : faces.label) ++at[std::size_t{l} + 1];
  for (std::size_t l = 0; l < labels; ++l) at[l + 1] += at[l];
  std::vector<std::uint32_t> by_label(facets.size());
  {
    std::vector<std::uint32_t> next(at.begin(), at.end() - 1);
    for (std::size_t f = 0; f < facets.size(); ++f) by_label[next[faces.label[f]]++] = static_cast<std::uint32_t>(f);
  }
  Mesh out;
  std::vector<ElementType> kinds;
  for (std::size_t l = 0; l < labels; ++l) {
    const auto group = std::span<const std::uint32_t>(by_label).subspan(at[l], at[l + 1] - at[l]);
    kinds.clear();
    for (std::uint32_t f : group)
      if (std::find(kinds.begin(), kinds.end(), facets[f].kind) == kinds.end()) kinds.push_back(facets[f].kind);
    std::sort(kinds.begin(), kinds.end(),
              [](ElementType x, ElementType y) { return element_type_name(x) < element_type_name(y); });
    for (ElementType kind : kinds) {
      std::vector<std::uint32_t> conn;
      for (std::uint32_t f : group) {
        if (facets[f].kind != kind) continue;
        conn.insert(conn.end(), facet_nodes.begin() + facets[f].first,
                    facet_nodes.begin() + facets[f].first + facets[f].count);
      }
      out.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(coords, kind, std::move(conn))));
    }
  }
  return out;
}

}  // namespace

Mesh skin(const Mesh& mesh, double angle_deg) {
  const double c = std::cos(angle_deg * 0.017453292519943295);
  const CoordsHandle coords = mesh.coords();
  const std::size_t slots = volume_node_slots(coords);
  std::size_t sides = 0;
  const std::vector<VolumeZone> zones = volume_zones(mesh, slots, sides);
  const BoundaryFacets facets = boundary_facets(coords, zones, lone_sides(zones, sides));
  const FaceLabels faces = flat_faces(facets, EdgeFacets(facets), c);
  return face_mesh(coords, facets, faces);
}

}  // namespace pym::mesh_ops
