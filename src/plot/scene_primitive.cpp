/*
 * Turns a submesh into drawable primitives, either coloured cells or a wireframe, and measures the
 * extents of points and scenes. gather_positions expands the connectivity into one position per
 * entry, so node k of cell i is at i * n + k, and the builders index it in step with the
 * connectivity. For solid cells outer_faces first picks the sides that belong to one cell, so the
 * coloured picture holds the surface only. Shared faces, edges and node marks are recognised by
 * node ids, not by coordinates, so coincident nodes with different ids stay separate.
 */
#include "plot/scene_primitive.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "atoms/element_kind/element_kind.hpp"

namespace pym {

// Both tests run for each coordinate, since one point may set both limits. A NaN fails both and
// leaves the box as it was.
void BoundingBox::add(const Point3& p) {
  for (int a = 0; a < 3; ++a) {
    if (p[a] < min[a]) min[a] = p[a];
    if (p[a] > max[a]) max[a] = p[a];
  }
}

void BoundingBox::add(const BoundingBox& b) {
  add(b.min);
  add(b.max);
}

Point3 BoundingBox::centre() const {
  if (empty()) return {0, 0, 0};
  return {0.5 * (min[0] + max[0]), 0.5 * (min[1] + max[1]), 0.5 * (min[2] + max[2])};
}

// Also 0 for a box around a single point, so callers that divide by it, as revolve_primitives
// does, apply their own floor.
double BoundingBox::diagonal() const {
  if (empty()) return 0.0;
  const double dx = max[0] - min[0], dy = max[1] - min[1], dz = max[2] - min[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

BoundingBox scene_box(std::span<const ScenePrimitive> scene) {
  BoundingBox b;
  for (const ScenePrimitive& p : scene)
    for (const Point3& q : p.points) b.add(q);
  return b;
}

// Repeated ids give repeated positions, which keeps the result parallel to ids. Coordinates the
// mesh lacks become 0: in two dimensions, id 3 reads doubles 6 and 7 and gets z = 0.
std::vector<Point3> gather_positions(const CoordsHandle& coords, std::span<const std::uint32_t> ids) {
  std::vector<Point3> out;
  out.reserve(ids.size());
  auto c = coords.read();
  const std::size_t dim = c->dim();
  const std::span<const double> all = c->active_positions();
  for (std::uint32_t id : ids) {
    // An id that is not alive stops the whole call before its position is read.
    if (!c->is_alive(id)) fail(node_not_found(id));
    const double* p = all.data() + std::size_t{id} * dim;
    out.push_back({p[0], dim > 1 ? p[1] : 0.0, dim > 2 ? p[2] : 0.0});
  }
  return out;
}

// Only nodes named by the connectivity count, so others in the same coordinates do not widen the
// box.
BoundingBox submesh_bounding_box(const SubMesh& submesh) {
  BoundingBox b;
  for (const Point3& p : gather_positions(submesh.coords(), submesh.connectivity())) b.add(p);
  return b;
}

namespace {

// A side's sorted corner ids (3 or 4 of them).
struct FaceIds {
  // Unused slots must stay 0, because the defaulted comparison looks at all four.
  std::array<std::uint32_t, 4> ids{};
  std::uint8_t count = 0;
  bool operator==(const FaceIds&) const = default;
};
struct FaceHash {
  std::size_t operator()(const FaceIds& f) const {
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ f.count;
    for (int i = 0; i < f.count; ++i) h = (h ^ f.ids[i]) * 0xff51afd7ed558ccdull;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

// Neighbouring cells list a shared face in different orders, so the corners are sorted while being
// inserted: 7, 2, 5 and 5, 7, 2 both give 2, 5, 7.
FaceIds face_ids(std::span<const std::uint32_t> cell, std::span<const LocalIndex> corners) {
  FaceIds f;
  f.count = static_cast<std::uint8_t>(std::min<std::size_t>(corners.size(), 4));
  for (int i = 0; i < f.count; ++i) {
    std::uint32_t v = cell[corners[i]];
    int j = i;
    for (; j > 0 && f.ids[j - 1] > v; --j) f.ids[j] = f.ids[j - 1];
    f.ids[j] = v;
  }
  return f;
}

}  // namespace

// A first pass counts how many cells use each face, and a second keeps those counted once. Two
// hexahedra sharing a side have 12 sides and 11 distinct faces, of which 10 are outer. Mid-side
// nodes take no part in the match. Cells below three dimensions give no set at all, which differs
// from an empty one.
std::optional<std::unordered_set<std::uint64_t>> outer_faces(ElementType type,
                                                             std::span<const std::uint32_t> connectivity) {
  const ElementKind& kind = element_kind(type);
  if (kind.dimension() < 3) return std::nullopt;
  const auto corners = corner_node_slices(kind.sides());
  const std::size_t n = static_cast<std::size_t>(nodes_per_cell(type));
  const std::size_t cells = connectivity.size() / n;
  std::unordered_map<FaceIds, std::uint32_t, FaceHash> counts;
  counts.reserve(cells * corners.size());
  for (std::size_t c = 0; c < cells; ++c)
    for (const auto& side : corners) ++counts[face_ids(connectivity.subspan(c * n, n), side)];
  std::unordered_set<std::uint64_t> outer;
  for (std::size_t c = 0; c < cells; ++c)
    for (std::size_t s = 0; s < corners.size(); ++s)
      if (counts.find(face_ids(connectivity.subspan(c * n, n), corners[s]))->second == 1) outer.insert(face_key(c, s));
  return outer;
}

std::vector<std::array<std::uint8_t, 2>> drawing_edges(ElementType type) {
  const ElementKind& kind = element_kind(type);
  std::vector<std::array<std::uint8_t, 2>> out;
  const auto edges = kind.edges();
  const auto c = static_cast<std::uint8_t>(kind.corner_count());
  for (std::size_t k = 0; k < edges.size(); ++k) {
    if (!kind.is_quadratic()) {
      out.push_back({edges[k][0], edges[k][1]});
    } else {
      // Relies on mid-side nodes following the corners in edge order: with 3 corners, the middle
      // of edge 1 is local node 4. The edge is then drawn as two straight halves.
      const auto mid = static_cast<std::uint8_t>(c + k);
      out.push_back({edges[k][0], mid});
      out.push_back({mid, edges[k][1]});
    }
  }
  return out;
}

Scene submesh_primitives_with_colors(const SubMesh& submesh, std::optional<std::span<const Rgb>> colors) {
  const std::vector<Point3> pos = gather_positions(submesh.coords(), submesh.connectivity());
  const ElementType type = submesh.element_type();
  const ElementKind& kind = element_kind(type);
  const std::size_t n = submesh.nodes_per_cell();
  const std::size_t cells = pos.size() / n;
  // Colours are matched to cells by index, so their number must agree exactly.
  if (colors && colors->size() != cells)
    fail("submesh_primitives_with_colors: got " + std::to_string(colors->size()) + " colors for " +
         std::to_string(cells) + " cells");
  const auto outer = outer_faces(type, submesh.connectivity());
  const Rgb face = submesh.face_color();
  const auto edges = kind.dimension() == 1 ? drawing_edges(type) : std::vector<std::array<std::uint8_t, 2>>{};
  const auto sides = kind.sides();
  Scene out;
  out.reserve(kind.dimension() == 3 ? (outer ? outer->size() : 0) : cells * std::max<std::size_t>(edges.size(), 1));
  for (std::size_t i = 0; i < cells; ++i) {
    const Rgb color = colors ? (*colors)[i] : face;
    const Point3* p = pos.data() + i * n;
    switch (kind.dimension()) {
      case 0: out.push_back(ScenePrimitive::point(color, p[0])); break;
      case 1:
        for (const auto& e : edges) out.push_back(ScenePrimitive::member(color, p[e[0]], p[e[1]]));
        break;
      // Takes the leading corner nodes only, so a quadratic cell is drawn with straight sides.
      case 2: out.push_back(ScenePrimitive::polygon(color, true, {p, p + kind.corner_count()})); break;
      default:
        for (std::size_t s = 0; s < sides.size(); ++s) {
          // outer holds a value here, because outer_faces returns one for three-dimensional kinds.
          if (!outer->contains(face_key(i, s))) continue;
          const std::size_t corners = element_kind(sides[s].type).corner_count();
          PointList pts;
          for (std::size_t k = 0; k < corners; ++k) pts.push_back(p[sides[s].nodes[k]]);
          out.push_back(ScenePrimitive::polygon(color, true, std::move(pts)));
        }
    }
  }
  // Marks are added after all the members, one per node rather than one per cell end.
  if (kind.dimension() == 1) append_node_marks(submesh.connectivity(), pos, n, out);
  return out;
}

// positions must run parallel to connectivity. For two-node cells 4, 7, 7, 9 the marks are at
// nodes 4, 7 and 9; the middle node of a three-node cell gets none.
void append_node_marks(std::span<const std::uint32_t> connectivity, std::span<const Point3> positions,
                       std::size_t nodes_per_cell, Scene& out) {
  std::unordered_set<std::uint32_t> seen;
  seen.reserve(2 * connectivity.size() / std::max<std::size_t>(nodes_per_cell, 1));
  for (std::size_t at = 0; at + nodes_per_cell <= connectivity.size(); at += nodes_per_cell)
    for (std::size_t end : {std::size_t{0}, std::size_t{1}})  // the corner nodes of SEG2 and SEG3
      if (seen.insert(connectivity[at + end]).second) out.push_back(ScenePrimitive::node_mark(positions[at + end]));
}

Scene submesh_wireframe_primitives(const SubMesh& submesh) {
  const ElementType type = submesh.element_type();
  // Line cells already look like a wireframe, so the coloured builder is reused, node marks
  // included.
  if (element_kind(type).dimension() == 1) return submesh_primitives_with_colors(submesh, std::nullopt);
  const std::vector<Point3> pos = gather_positions(submesh.coords(), submesh.connectivity());
  const Rgb face = submesh.face_color();
  Scene out;
  if (type == ElementType::POI1) {
    out.reserve(pos.size());
    for (const Point3& p : pos) out.push_back(ScenePrimitive::point(face, p));
    return out;
  }
  const std::size_t n = submesh.nodes_per_cell();
  const std::size_t cells = pos.size() / n;
  const auto conn = submesh.connectivity();
  const auto edges = drawing_edges(type);
  // Neighbouring cells share edges, so each is drawn once. Unlike the coloured picture, edges
  // inside a solid are kept.
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(cells * edges.size());
  for (std::size_t i = 0; i < cells; ++i)
    for (const auto& e : edges) {
      const std::uint32_t a = conn[i * n + e[0]], b = conn[i * n + e[1]];
      // The smaller id fills the high 32 bits, so both directions of an edge give one key: 5, 2
      // and 2, 5 both become 2 above 5.
      const std::uint64_t key = (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b);
      if (seen.insert(key).second) out.push_back(ScenePrimitive::segment(face, pos[i * n + e[0]], pos[i * n + e[1]]));
    }
  return out;
}

}  // namespace pym
