// Plasticity: the small-strain solid whose stress comes from a path-dependent law
// (models/plasticity/law), one law per sub-model chosen by its index.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/option_enums.hpp"
#include "models/continuum/continuum.hpp"
#include "models/sub_model.hpp"

namespace pym {

// The state a Plasticity sub-model stores at every Gauss point: the stresses of the setting,
// eps_p_xx … eps_p_xy, p, eps_xx … eps_xy, sigma_zz (2-D, not axisymmetric), the law's variables.
std::vector<std::string> plasticity_state_names(std::size_t dim, Kinematics kinematics, std::uint8_t law);
// The same names in the order the previous state is read: the six strains, the stresses of the
// setting, sigma_zz (2-D, not axisymmetric), the six plastic strains, p, the law's variables.
std::vector<std::string> plasticity_previous_state_names(std::size_t dim, Kinematics kinematics, std::uint8_t law);

class PlasticityLaw;

// One Plasticity sub-model of law `law` (a table of models/plasticity/law.hpp) over a sub-space;
// the checks and messages of continuum_sub_model.
SubModelHandle plasticity_sub_model(const SubSpaceHandle& space, Kinematics kinematics, const PlasticityLaw& law);

// The sub-model of a record as it stands, its physics byte the law index (the archive's load path,
// which checks the record itself).
SubModelHandle plasticity_from_record(Continuum record);

}  // namespace pym
