/*
 * Builds submeshes from the parts of a field's support whose values pass a band. The public
 * overloads go through one of two templates, for a whole field or a single zone, and overload
 * resolution on the zone type then picks the node or the cell rule. Both rules first resolve the
 * component list to indices and give back no submesh when that fails, which the templates turn
 * into a skipped zone.
 */
#include "meshing/select.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "containers/finite_element_space/sub_space.hpp"

namespace pym::mesh_ops {

namespace {

// An empty tested list passes, as there is nothing to reject the point.
bool all_pass(const double* point, const std::vector<std::size_t>& tested, const ValueBand& band) {
  for (std::size_t k : tested)
    if (!band.passes(point[k])) return false;
  return true;
}

std::optional<SubMeshHandle> select_node_zone(const SubNodeField& zone, const ValueBand& band,
                                              const ComponentSelection& components) {
  const auto tested = resolve_tested_components(zone.components(), components);
  if (!tested) return std::nullopt;
  const std::size_t n = zone.component_count();
  const double* v = zone.values().data();
  std::vector<std::uint32_t> ids;
  // Filled under the support's lock and used after it is released, to build the new submesh.
  CoordsHandle coords;
  {
    const auto support = zone.support().read();
    coords = support->coords();
    const auto nodes = support->connectivity();
    // Row i of the values, n entries long, belongs to entry i of the support's connectivity, so
    // the values must cover every node.
    PYM_ASSERT(zone.values().size() >= nodes.size() * n, "select: zone values shorter than its support");
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (all_pass(v + i * n, *tested, band)) ids.push_back(nodes[i]);
  }
  return SubMeshHandle::make(SubMesh::poi1_from_ids(std::move(coords), ids));
}

std::optional<SubMeshHandle> select_cell_zone(const SubElementField& zone, const ValueBand& band,
                                              const ComponentSelection& components) {
  const auto tested = resolve_tested_components(zone.components(), components);
  if (!tested) return std::nullopt;
  const SubMeshHandle submesh = zone.support().read()->submesh();
  const std::size_t n = zone.component_count();
  const std::size_t p = zone.gauss_count();
  const std::size_t cells = zone.cell_count();
  const double* v = zone.values().data();
  PYM_ASSERT(zone.values().size() >= cells * p * n, "select: zone values shorter than its shape");
  // Without Gauss points or tested components there is nothing to compare, and every cell of the
  // zone is kept.
  const bool test = p > 0 && !tested->empty();
  PYM_ASSERT(SubMesh::type_and_cells(submesh).second >= cells, "select: zone has more cells than its submesh");
  SubMesh sub = SubMesh::kept_cells(submesh, [&](std::size_t c, std::span<const std::uint32_t>) {
    // The submesh may have more cells than the zone; those past the zone's count have no values
    // and are dropped.
    if (c >= cells) return false;
    // Values run by component, then Gauss point, then cell. With n = 3 and p = 4, point 1 of cell
    // 2 starts at 3 * (1 + 2 * 4) = 27. The first failing point rejects the cell.
    for (std::size_t g = 0; test && g < p; ++g)
      if (!all_pass(v + n * (g + c * p), *tested, band)) return false;
    return true;
  });
  // Sets the default colour whatever kept_cells left on the submesh.
  sub.set_face_color(Rgb{});
  return SubMeshHandle::make(std::move(sub));
}

std::optional<SubMeshHandle> select_zone(const SubNodeField& z, const ValueBand& b, const ComponentSelection& c) {
  return select_node_zone(z, b, c);
}
std::optional<SubMeshHandle> select_zone(const SubElementField& z, const ValueBand& b, const ComponentSelection& c) {
  return select_cell_zone(z, b, c);
}

// Zone after zone, each read-locked while its submesh is built.
template <class A>
Mesh select_zones(const A& field, const ValueBand& band, const ComponentSelection& components) {
  Mesh out;
  for (const auto& h : field.subs()) {
    // Declared outside the block so that the result outlives the zone's lock and is added after
    // its release.
    std::optional<SubMeshHandle> sub;
    {
      const auto z = h.read();
      sub = select_zone(*z, band, components);
    }
    if (sub) out.add_sub(std::move(*sub));
  }
  return out;
}

// Takes no lock on the zone itself, unlike select_zones, because the caller already holds it.
template <class Z>
Mesh select_one(const Z& zone, const ValueBand& band, const ComponentSelection& components) {
  Mesh out;
  if (auto sub = select_zone(zone, band, components)) out.add_sub(std::move(*sub));
  return out;
}

}  // namespace

Mesh select(const NodeField& field, const ValueBand& band, const ComponentSelection& components) {
  return select_zones(field, band, components);
}
Mesh select(const ElementField& field, const ValueBand& band, const ComponentSelection& components) {
  return select_zones(field, band, components);
}
Mesh select(const SubNodeField& zone, const ValueBand& band, const ComponentSelection& components) {
  return select_one(zone, band, components);
}
Mesh select(const SubElementField& zone, const ValueBand& band, const ComponentSelection& components) {
  return select_one(zone, band, components);
}

}  // namespace pym::mesh_ops
