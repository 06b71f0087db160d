#include "models/mpc.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Constraint};

}  // namespace

std::vector<std::string> mpc_primal_vars() { return {"lambda_mpc"}; }
std::vector<std::string> mpc_dual_vars() { return {"mpc_rhs"}; }

extern constinit const PhysicsKind kMpcKind{PhysicsKind::Table{
    .name = "Mpc",
    .categories = kCategories,
    .constraint = true,
}};

}  // namespace pym
