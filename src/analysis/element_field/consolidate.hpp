// Consolidation of element fields (ElementField::consolidate): zones on the same sub-space handle
// are fused into one zone carrying the union of their names; values both define must agree
// exactly, Gauss point by Gauss point, and so must zones on sub-spaces placing the same points
// where they carry one name. A zone alone on its sub-space is kept as the same handle. Inputs are
// only read.
#pragma once
#include "containers/element_field.hpp"

namespace pym::element_field {

// Fails with "incoherent ElementField on shared support: cell <c>, gauss <g>, component <name>:
// <a> ≠ <b>", or "incoherent ElementField: cell <c>, ..." across sub-spaces.
ElementField consolidate(const ElementField& field);

}  // namespace pym::element_field
