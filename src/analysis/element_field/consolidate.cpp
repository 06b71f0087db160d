/*
 * Forwards to ElementField::consolidate and returns its result.
 */
#include "analysis/element_field/consolidate.hpp"

namespace pym::element_field {

ElementField consolidate(const ElementField& field) { return ElementField::consolidate(field); }

}  // namespace pym::element_field
