/*
 * Walks the model twice, taking each sub-model's read lock in turn: first for the row supports of
 * ordinary blocks and the multiplier submeshes of constraints, then for the supports of external
 * terms. Declarations on one support share an entry, found by the support's identity.
 */
#include "models/dual_layout.hpp"

#include <algorithm>
#include <unordered_map>

#include "models/physics.hpp"

namespace pym {

std::vector<DualSupport> dual_layout(const Model& model) {
  std::vector<DualSupport> out;
  std::unordered_map<const void*, std::size_t> at;
  auto declare = [&](const SubMeshHandle& support, const std::vector<std::string>& names) {
    const auto [it, fresh] = at.try_emplace(support.identity(), out.size());
    if (fresh) {
      out.push_back(DualSupport{support, {}});
    }
    // Taken after the push_back, which may reallocate `out`; `at` stores indices rather than
    // pointers for the same reason.
    std::vector<std::string>& held = out[it->second].names;
    for (const std::string& n : names)
      if (std::find(held.begin(), held.end(), n) == held.end()) held.push_back(n);
  };
  for (const SubModelHandle& h : model.subs()) {
    const auto sub = h.read();
    const Physics& p = sub->record();
    for (const BlockSpec& spec : p.block_layouts())
      if (!spec.is_constraint()) declare(spec.row_support(), spec.dual_vars);
    if (const ConstraintModel* c = p.constraint_model()) {
      const std::vector<std::string> duals = p.dual_vars();
      for (const SubMeshHandle& s : c->multiplier_submesh().subs()) declare(s, duals);
    }
  }
  // A separate pass, so that a support known only from external terms comes after the block and
  // multiplier supports of the whole model.
  for (const SubModelHandle& h : model.subs()) {
    const auto sub = h.read();
    for (const BlockSpec& spec : sub->record().external_layouts()) declare(spec.support, spec.dual_vars);
  }
  return out;
}

}  // namespace pym
