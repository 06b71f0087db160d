// Flux: fespace, support, dual, nature.
#include "archive/physics_record.hpp"
#include "models/flux.hpp"

namespace pym::archive {
namespace {

SubModelHandle flux_record(RecordIO& io) {
  using P = Flux;
  Fields<P> f(io);
  SubSpaceHandle space = f.space(&P::fespace);
  SubMeshHandle support = f.submesh(&P::support);
  std::string dual = f.text(&P::dual);
  // Six categories are allowed, indices 0 to 5.
  const auto nature = f.variant<PhysicsCategory>(6, &P::category);
  return f.build([&] {
    const std::size_t dim = space.read()->space_dim();  // released before check_domain locks it again
    check_domain(space, support, dim, "Flux");
    // Checks the space together with the name of the dual, so it has to run before the move in the
    // next line empties that name.
    check_flux_space(space, dual);
    return SubModel::make<P>(space, support, std::move(dual), nature);
  });
}

}  // namespace

extern constinit const PhysicsRecord kFluxRecord{&kFluxKind, flux_record};

}  // namespace pym::archive
