// Dirichlet: Lagrange-multiplier constraints "lambda_<v>" paired with "imposed_<v>".
#include "models/naming.hpp"
#include "models/physics_kind.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Constraint};

}  // namespace

extern constinit const PhysicsKind kDirichletKind{PhysicsKind::Table{
    .name = "Dirichlet",
    .categories = kCategories,
    .constraint = true,
    .variables = multiplier_variables,
}};

}  // namespace pym
