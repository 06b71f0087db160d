// Truss: fespace, support, space_dim.
#include "archive/physics_record.hpp"
#include "models/truss.hpp"

namespace pym::archive {
namespace {

SubModelHandle truss(RecordIO& io) {
  using P = Truss;
  Fields<P> f(io);
  SubSpaceHandle space = f.space(&P::fespace);
  SubMeshHandle support = f.submesh(&P::support);
  const std::size_t dim = f.u64(&P::dimension);
  return f.build([&] {
    check_domain(space, support, dim, "Truss");
    checked_truss_space(space);  // the kernels read two nodes per cell and at most three axes
    return SubModel::make<P>(space, support, dim);
  });
}

}  // namespace

extern constinit const PhysicsRecord kTrussRecord{&kTrussKind, truss};

}  // namespace pym::archive
