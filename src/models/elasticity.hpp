// Elasticity: the linear elastic solid, σ = D ε with D by material symmetry and kinematics.
#pragma once

#include "base/option_enums.hpp"
#include "containers/finite_element_space/sub_space.hpp"
#include "models/continuum/continuum.hpp"
#include "models/sub_model.hpp"

namespace pym {

// One Elasticity sub-model over a sub-space; the checks and messages of continuum_sub_model.
SubModelHandle elasticity_sub_model(const SubSpaceHandle& space, Kinematics kinematics, MaterialSymmetry symmetry);
// The sub-model of a record as it stands, its physics byte the symmetry (the archive's load path,
// which checks the record itself).
SubModelHandle elasticity_from_record(Continuum record);

}  // namespace pym
