#include "models/contact.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Constraint};

}  // namespace

std::vector<std::string> contact_primal_vars() { return {"lambda_contact"}; }
std::vector<std::string> contact_dual_vars() { return {"contact_gap"}; }

extern constinit const PhysicsKind kContactKind{PhysicsKind::Table{
    .name = "Contact",
    .categories = kCategories,
    .constraint = true,
    .variables = [](std::span<const std::string>) {
      return std::optional<VariableNames>(VariableNames{contact_primal_vars(), contact_dual_vars()});
    },
}};

}  // namespace pym
