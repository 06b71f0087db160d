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
  // While saving, space and support are empty handles, so anything that dereferences them has to
  // stay inside this lambda.
  return f.build([&] {
    const std::size_t dim = space.read()->space_dim();  // released before check_domain locks it again
    // No dimension is stored: dim comes from the space itself, so the support comparison is the
    // part that can fail here.
    check_domain(space, support, dim, "Radiation");
    return SubModel::make<P>(space, support);
  });
}

}  // namespace

extern constinit const PhysicsRecord kRadiationRecord{&kRadiationKind, radiation_record};

}  // namespace pym::archive
