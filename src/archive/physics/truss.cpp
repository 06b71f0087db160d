// Truss: fespace, support, space_dim.
#include "archive/physics_record.hpp"
#include "models/truss.hpp"

namespace pym::archive {
namespace {

SubModelHandle truss_record(RecordIO& io) {
  using P = Truss;
  Fields<P> f(io);
  SubSpaceHandle space = f.space(&P::fespace);
  SubMeshHandle support = f.submesh(&P::support);
  const std::size_t dim = f.u64(&P::dimension);
  return f.build([&] {
    (void)truss(space);  // the builder's checks of the space
    check_domain(space, support, dim, "Truss");
    return SubModel::make<P>(space, support, dim);
  });
}

}  // namespace

extern constinit const PhysicsRecord kTrussRecord{&kTrussKind, truss_record};

}  // namespace pym::archive
