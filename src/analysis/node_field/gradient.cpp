/*
 * Differentiates a node field at the Gauss points of each sub-space, giving either the gradient of
 * its components or the small strains of a displacement. Both functions choose output names and a
 * matching closure per sub-space, leave the evaluation to nodal_pointwise and collect the zones
 * into one ElementField.
 */
#include "analysis/node_field/gradient.hpp"

#include <string>
#include <vector>

#include "base/error.hpp"
#include "models/drivers.hpp"
#include "models/naming.hpp"
#include "models/point_closures.hpp"

namespace pym {

ElementField gradient(const NodeField& field, const FiniteElementSpace& space) {
  const std::vector<std::string> names = field.components();
  std::vector<SubElementFieldHandle> zones;
  for (const SubSpaceHandle& s : space.subs()) {
    const std::size_t d = s.read()->space_dim();
    std::vector<std::string> outputs;
    for (const std::string& c : names) {
      // Components u and v in 2-D give grad_u_x, grad_u_y, grad_v_x, grad_v_y; the dimension is
      // asked of each sub-space separately.
      for (const std::string& a : axis_names("grad_" + c + "_", d)) outputs.push_back(a);
    }
    zones.push_back(SubElementFieldHandle::make(
        nodal_pointwise(s, field, names, std::move(outputs), gradient_closure(names.size()),
                        AbsentPairs("gradient", {}, true))));
  }
  return ElementField::from_subs(std::move(zones));
}

ElementField deformation(const NodeField& u, const FiniteElementSpace& space) {
  const std::vector<std::string> names = u.components();
  std::vector<SubElementFieldHandle> zones;
  for (const SubSpaceHandle& s : space.subs()) {
    std::size_t d = 0;
    bool axisymmetric = false;
    {
      // The block drops the read lock before the handle is passed on to the helpers below.
      auto r = s.read();
      if (r->model_embedded()) fail_model_embedded("shape values");
      d = r->space_dim();
      axisymmetric = r->axisymmetric();
    }
    // Only the number of components is tested, not their names: their order alone decides which
    // axis each one stands for.
    if (names.size() != d) {
      std::string message = "deformation: the displacement field carries " + std::to_string(names.size()) +
                            " component(s) but the FE space is " + std::to_string(d) +
                            "-D — expected exactly one displacement component per axis";
      // A solution also holds its multipliers: name the components every node of the space holds.
      if (names.size() > d) {
        const std::vector<std::string> held = components_held_on(s, u, names);
        // The hint appears only if the selection would pass the count test above: in 2-D, exactly
        // two held components.
        if (held.size() == d) message += "; select them, as " + component_selection(held);
      }
      fail(message);
    }
    // Built anew for each sub-space because both of its members are moved out below.
    StrainLayout layout = small_strain_layout(d, axisymmetric);
    zones.push_back(SubElementFieldHandle::make(nodal_pointwise(
        s, u, names, std::move(layout.names), deformation_closure(std::move(layout.pairs), d, axisymmetric),
        AbsentPairs("deformation", {}, true))));
  }
  return ElementField::from_subs(std::move(zones));
}

}  // namespace pym
