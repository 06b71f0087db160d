// Mpc: terms (mesh, variable, target_dual, coefficient), multiplier_mesh, multiplier, imposed_value, sense.
#include "archive/physics_record.hpp"
#include "models/mpc.hpp"

namespace pym::archive {
namespace {

SubModelHandle mpc_record(RecordIO& io) {
  using P = Mpc;
  Fields<P> f(io);
  std::vector<MpcTerm> terms = f.sequence<MpcTerm>(&P::terms, [](Fields<MpcTerm>& g) {
    return MpcTerm{g.mesh(&MpcTerm::mesh), g.text(&MpcTerm::variable), g.text(&MpcTerm::target_dual),
                   g.f64(&MpcTerm::coefficient)};
  });
  const Mesh multipliers = f.mesh(&P::multiplier_submesh);
  const std::string multiplier = f.text([](const P& p) { return p.primal_vars()[0]; });
  const std::string imposed_value = f.text([](const P& p) { return p.dual_vars()[0]; });
  const auto sense = f.variant<RelationSense>(3, &P::sense);
  return f.build([&] {
    if (multiplier != mpc_primal_vars()[0] || imposed_value != mpc_dual_vars()[0])
      fail("Mpc: the multiplier and right-hand side are named `" + multiplier + "` and `" + imposed_value + "`");
    // The builder checks the meshes against each other and makes the record over them.
    return mpc(std::move(terms), multipliers, sense);
  });
}

}  // namespace

extern constinit const PhysicsRecord kMpcRecord{&kMpcKind, mpc_record};

}  // namespace pym::archive
