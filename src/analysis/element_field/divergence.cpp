/*
 * Turns Gauss point fields into two results: nodal divergences integrated against shape gradients,
 * and thermal strains evaluated point by point. The divergence works zone by zone, decides from
 * the component names whether the field is a vector or a symmetric tensor, scatters the cell
 * integrals to nodes, and finally sums what several zones give to the same node. The thermal
 * strain pairs a temperature zone with a material zone on each sub-space and hands both to a
 * pointwise closure. Both resolve component names to positions once per zone, before the loops
 * over cells.
 */
#include "analysis/element_field/divergence.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "containers/field.hpp"
#include "models/continuum/internal_forces.hpp"
#include "models/drivers.hpp"
#include "models/kernel.hpp"
#include "models/model.hpp"
#include "models/naming.hpp"
#include "models/point_closures.hpp"

namespace pym {
namespace {

// Order does not matter and extra components are allowed; an empty `names` would count as carried.
bool carries(std::span<const std::string> zone, std::span<const std::string> names) {
  return std::all_of(names.begin(), names.end(),
                     [&](const std::string& n) { return std::find(zone.begin(), zone.end(), n) != zone.end(); });
}

// Refuses a zone of `field` on another registry than `space`.
void check_field_coords(const ElementField& field, const SubSpaceHandle& space) {
  for (const SubElementFieldHandle& h : field.subs())
    SubElementField::check_support_coords(space, SubElementField::support_of(h));
}

}  // namespace

// The result is a nodal integral, not a pointwise derivative: each node receives the weighted sum
// of its shape gradient contracted with the field, with no change of sign.
NodeField divergence(const ElementField& field, std::string_view prefix) {
  std::vector<SubNodeField> out;
  const std::string p(prefix);
  for (const SubElementFieldHandle& h : field.subs()) {
    SubSpaceHandle space;
    std::vector<std::string> vector_names, tensor_names, components;
    std::size_t d = 0;
    bool axisymmetric = false;
    {
      // The scope limits the read access to copying out what is needed; the same pattern follows
      // for the space.
      auto zone = h.read();
      space = zone->support();
      components = zone->components();
    }
    SubMeshHandle submesh;
    {
      auto s = space.read();
      d = s->space_dim();
      axisymmetric = s->axisymmetric();
      submesh = s->submesh();
    }
    vector_names = axis_names(p + "_", d);
    tensor_names = tensor_component_names(p, d);
    // A body of revolution also has a hoop component, so a tensor without it is not recognised as
    // one here.
    if (axisymmetric) tensor_names.push_back(p + "_zz");
    // For prefix q in 2-D, q_x and q_y make a vector. The two name sets do not overlap, so a zone
    // can carry both, one or neither, and only exactly one is accepted.
    const bool vector = carries(components, vector_names), tensor = carries(components, tensor_names);
    if (vector && tensor) {
      fail("divergence: the field carries both `" + p + "_x…` and `" + p + "_xx…`, so the rank of `" + p +
           "` is ambiguous — split them into two fields");
    }
    if (!vector && !tensor) {
      fail("divergence: no `" + p + "` of either rank in this " + std::to_string(d) + "-D field — expected the vector " +
           name_list(vector_names) + " or the symmetric tensor " + name_list(tensor_names) + ", and it carries " +
           name_list(components));
    }
    // Maps the required order to positions in the zone: if it stores T, q_x, q_y, the vector
    // indices are 1 and 2.
    const std::vector<std::uint32_t> indices =
        resolve_components(vector ? vector_names : tensor_names, components, "divergence");
    const SubMeshHandle support = submesh.read()->to_poi1();
    const SubSpaceHandle spaces[] = {space};
    const SubElementFieldHandle zones[] = {h};
    // The closures below borrow this reference, and `field` keeps the zone alive while they run.
    const SubElementField& zone = h.unlocked();
    SubNodeField result =
        vector ? scatter_to_nodes(spaces, support, {"div_" + p}, zones,
                                  [&](std::span<const CellGeometry> cells, std::span<double> e) {
                                    const CellGeometry& cell = cells[0];
                                    const std::size_t m = cell.nodes_per_cell();
                                    // Flat storage with d entries per node: the derivative of node
                                    // o along axis k is at o·d + k.
                                    double grad[MAX_CELL_DOFS];
                                    for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
                                      cell.shape_gradients(g, grad);
                                      const double w = cell.integration_weight(g);
                                      const auto a = zone.point_slice(cell.cell(), g);
                                      for (std::size_t o = 0; o < m; ++o) {
                                        double s = 0.0;
                                        // Adds w·(∇N_o · a) to node o. In 2-D with gradient (0.5,
                                        // -1), a = (4, 1) and w = 2, the node gains 2·(2 - 1) = 2.
                                        for (std::size_t k = 0; k < d; ++k) s += grad[o * d + k] * a[indices[k]];
                                        e[o] += w * s;
                                      }
                                    }
                                  })
               : scatter_to_nodes(spaces, support, axis_names("div_" + p + "_", d), zones,
                                  [&](std::span<const CellGeometry> cells, std::span<double> e) {
                                    // The tensor case reuses the internal force kernel of the
                                    // continuum models, which gives one value per axis and node.
                                    continuum_internal_forces(ForceArgs{cells, &zone, indices, nullptr, {}}, e);
                                  });
    out.push_back(std::move(result));
  }
  // Neighbouring zones share nodes, and each holds only its own part of the integral, so shared
  // entries are added.
  return hold_pairs_once(std::move(out), SharedPairs::Sum);
}

ElementField thermal_strain(const ElementField& temperature, const ElementField& materials,
                            const FiniteElementSpace& space, double t_ref) {
  std::vector<SubElementFieldHandle> zones;
  const std::vector<std::string> alpha = {"alpha"}, t = {"T"};
  // Guards front(), which must not be called on an empty list. An empty space skips the checks and
  // yields a field without zones.
  if (!space.subs().empty()) {
    check_field_coords(temperature, space.subs().front());
    check_field_coords(materials, space.subs().front());
  }
  for (std::size_t i = 0; i < space.size(); ++i) {
    const SubSpaceHandle& s = space.subs()[i];
    // Chosen by space alone, so a zone lacking T is refused only when its component is resolved
    // below. The material lookup instead selects by space and by alpha together.
    const SubElementFieldHandle temp =
        explained_zone([&] { return temperature.sub_for_fespace(s); }, "thermal_strain", sub_space_reader(i),
                       "temperature", s, t, temperature, "Interpolate it on `fespace`: interp_to_gauss(T, fespace)");
    const SubElementFieldHandle mat =
        explained_zone([&] { return materials.sub_for_fespace_with_components(s, alpha); }, "thermal_strain",
                       sub_space_reader(i), "materials", s, alpha, materials,
                       "Build it with material_field, with \"alpha\", on a model over `fespace`");
    std::size_t d = 0;
    {
      auto r = s.read();
      d = r->space_dim();
    }
    // Positions are per zone, since another sub-space may store its components in a different
    // order.
    const std::uint32_t i_t = resolve_components(t, temp.read()->components(), "thermal_strain: temperature")[0];
    const std::uint32_t i_alpha = resolve_components(alpha, mat.read()->components(), "material")[0];
    // A 2-D body expands across its plane too: eps_zz is the hoop strain of a body of revolution
    // and the out-of-plane strain that plane strain holds.
    const bool out_of_plane = d == 2;
    StrainLayout layout = small_strain_layout(d, out_of_plane);
    // Read before the call below, which moves `pairs` away. It is the slot right after the
    // in-plane pairs, and matters only when out_of_plane is set.
    const std::size_t zz = layout.pairs.size();
    zones.push_back(SubElementFieldHandle::make(
        gauss_pointwise(s, temp, temp, mat, std::move(layout.names),
                        thermal_strain_closure(i_t, i_alpha, t_ref, std::move(layout.pairs), out_of_plane, zz))));
  }
  return ElementField::from_subs(std::move(zones));
}

}  // namespace pym
