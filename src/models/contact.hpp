// Contact: the multiplier and gap names of unilateral contact.
#pragma once
#include <string>
#include <vector>

#include "models/physics.hpp"

namespace pym {

std::vector<std::string> contact_primal_vars();  // "lambda_contact"
std::vector<std::string> contact_dual_vars();    // "contact_gap"

}  // namespace pym
