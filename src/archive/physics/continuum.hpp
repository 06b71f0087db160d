// The Continuum struct that opens the records of the small-strain solids.
#pragma once
#include <string_view>

#include "archive/physics_record.hpp"
#include "models/continuum/continuum.hpp"

namespace pym::archive {

// fespace, support, space_dim, kinematics; the physics byte is the solid's own field.
Continuum continuum_fields(Fields<ContinuumSolid>& f);
// The builder's checks of the space under the kinematics, then check_domain.
void check_continuum(const Continuum& c, std::string_view who);

}  // namespace pym::archive
