// Weak divergence of an element field and thermal strains at its Gauss points.
#pragma once
#include <string_view>

#include "containers/element_field.hpp"
#include "containers/finite_element_space/finite_element_space.hpp"
#include "containers/node_field.hpp"

namespace pym {

// d_i = ∫ ∇N_i · A dΩ per node, summed over every zone of `field` holding the node: the zones of
// the POI1 supports of the zones' submeshes, in order, each (node, component) held once
// (hold_pairs_once), so zones on one space give one zone and a later support keeps the nodes
// no earlier one holds: "div_<prefix>" for the vector <prefix>_x …, "div_<prefix>_x" … for the symmetric tensor
// <prefix>_xx, <prefix>_xy, … (with <prefix>_zz, the hoop term, in the axisymmetric frame).
// Fails with the ambiguity and the neither-rank messages, or the scatter_to_nodes refusals.
NodeField divergence(const ElementField& field, std::string_view prefix);

// ε_th = α·(T − t_ref) on the diagonal strains, 0.0 elsewhere, from the temperature zone ("T") and
// the material zone carrying "alpha" on each sub-space; a 2-D zone also carries eps_zz (the hoop
// strain, or the out-of-plane strain that plane-strain integration reads). A zone of either field
// on another Coords than the space is refused with "mismatched Coords".
ElementField thermal_strain(const ElementField& temperature, const ElementField& materials,
                            const FiniteElementSpace& space, double t_ref);

}  // namespace pym
