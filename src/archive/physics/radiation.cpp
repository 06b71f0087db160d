// Radiation: fespace, support.
#include "archive/physics_record.hpp"
#include "models/radiation.hpp"

namespace pym::archive {
namespace {

SubModelHandle radiation_record(RecordIO& io) {
  using P = Radiation;
  Fields<P> f(io);
  SubSpaceHandle space = f.space(&P::fespace);
  SubMeshHandle support = f.submesh(&P::support);
  return f.build([&] {
    check_domain(space, support, space.read()->space_dim(), "Radiation");
    check_not_model_embedded(space, "shape values");
    return SubModel::make<P>(space, support);
  });
}

}  // namespace

extern constinit const PhysicsRecord kRadiationRecord{&kRadiationKind, radiation_record};

}  // namespace pym::archive
