// Dirichlet: variable, target_dual, multiplier, imposed_value, imposed_mesh, multiplier_mesh, sense.
#include "archive/physics_record.hpp"
#include "models/dirichlet.hpp"
#include "models/naming.hpp"

namespace pym::archive {
namespace {

SubModelHandle dirichlet_record(RecordIO& io) {
  using P = Dirichlet;
  Fields<P> f(io);
  std::string variable = f.text(&P::variable);
  std::string target_dual = f.text(&P::target_dual);
  // Both names can be worked out from the variable, so they are taken only for the comparison
  // below and make does not receive them.
  const std::string multiplier = f.text([](const P& p) { return p.primal_vars()[0]; });
  const std::string imposed_value = f.text([](const P& p) { return p.dual_vars()[0]; });
  Mesh imposed = f.mesh(&P::imposed_mesh);
  Mesh multipliers = f.mesh(&P::multiplier_submesh);
  const auto sense = f.variant<RelationSense>(3, &P::sense);
  return f.build([&] {
    // The record derives its multiplier and imposed-value names from the variable.
    if (multiplier != multiplier_name(variable) || imposed_value != imposed_value_name(variable))
      fail("Dirichlet: the multiplier and imposed-value names do not follow the variable `" + variable + "`");
    // Equal submesh counts let the loop below use one index for both meshes.
    if (imposed.size() != multipliers.size()) {
      fail("Dirichlet: imposed_mesh has " + std::to_string(imposed.size()) + " submesh(es) but multiplier_mesh has " +
           std::to_string(multipliers.size()));
    }
    // The sizes are equal by now, so testing one mesh for emptiness covers both; two empty meshes
    // need not share a Coords.
    if (imposed.size() > 0 && !imposed.coords().same(multipliers.coords()))
      fail("Dirichlet: imposed_mesh and multiplier_mesh must share a Coords");
    // Both meshes pass this check before the loop reads their cell counts as numbers of nodes and
    // multipliers.
    check_poi1_mesh(imposed, "imposed_mesh", "Dirichlet");
    check_poi1_mesh(multipliers, "multiplier_mesh", "Dirichlet");
    // Compared submesh by submesh, because equal totals are not enough: 3 and 2 nodes against 2
    // and 3 multipliers fail at submesh 0.
    for (std::size_t i = 0; i < imposed.size(); ++i) {
      const std::size_t a = imposed.subs()[i].read()->cell_count();
      const std::size_t b = multipliers.subs()[i].read()->cell_count();
      if (a != b) {
        fail("Dirichlet: submesh " + std::to_string(i) + " has " + std::to_string(a) + " constrained node(s) but " +
             std::to_string(b) + " multiplier(s)");
      }
    }
    // The variable is moved only here, since the name check and its message still read it.
    return SubModel::make<P>(std::move(variable), std::move(target_dual), std::move(imposed), std::move(multipliers),
                             sense);
  });
}

}  // namespace

extern constinit const PhysicsRecord kDirichletRecord{&kDirichletKind, dirichlet_record};

}  // namespace pym::archive
