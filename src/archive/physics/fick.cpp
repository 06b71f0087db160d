// Fick: fespace, support, space_dim, symmetry, species.
#include "archive/physics_record.hpp"
#include "models/fick.hpp"

namespace pym::archive {
namespace {

SubModelHandle fick_record(RecordIO& io) {
  using P = Fick;
  Fields<P> f(io);
  SubSpaceHandle space = f.space(&P::fespace);
  SubMeshHandle support = f.submesh(&P::support);
  // The record stores the dimension separately, so check_domain gets this value along with the
  // space.
  const std::size_t dim = f.u64(&P::space_dim);
  const auto symmetry = f.variant<MaterialSymmetry>(3, &P::symmetry);
  std::string species = f.text(&P::species);
  return f.build([&] {
    // The species is checked together with the space, and must be before make takes the text away.
    check_fick(space, species);
    check_domain(space, support, dim, "Fick");
    return SubModel::make<P>(space, support, dim, symmetry, std::move(species));
  });
}

}  // namespace

extern constinit const PhysicsRecord kFickRecord{&kFickKind, fick_record};

}  // namespace pym::archive
