// Damage: the small-strain solid whose stress a damage law (models/damage/law) softens, one law
// per sub-model chosen by its index. Its only stiffness is the undamaged isotropic one; it has no
// tangent.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/option_enums.hpp"
#include "models/continuum/continuum.hpp"
#include "models/sub_model.hpp"

namespace pym {

// The state a Damage sub-model stores at every Gauss point: the stresses of the setting, "damage",
// the law's internal variables.
std::vector<std::string> damage_state_names(std::size_t dim, Kinematics kinematics, std::uint8_t law);

class DamageLaw;

// One Damage sub-model of law `law` (a table of models/damage/law.hpp) over a sub-space; the
// checks and messages of continuum_sub_model.
SubModelHandle damage_sub_model(const SubSpaceHandle& space, Kinematics kinematics, const DamageLaw& law);
// The sub-model of a checked record (the archive); its physics byte is the law index.
SubModelHandle damage_from_record(Continuum record);

}  // namespace pym
