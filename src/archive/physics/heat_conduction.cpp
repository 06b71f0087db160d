// HeatConduction: fespace, support, space_dim, symmetry.
#include "archive/physics_record.hpp"
#include "models/heat_conduction.hpp"

namespace pym::archive {
namespace {

SubModelHandle heat_conduction_record(RecordIO& io) {
  using P = HeatConduction;
  Fields<P> f(io);
  SubSpaceHandle space = f.space(&P::fespace);
  SubMeshHandle support = f.submesh(&P::support);
  // The stored dimension, not one read from the space, goes to both check_domain and the finished
  // record.
  const std::size_t dim = f.u64(&P::space_dim);
  const auto symmetry = f.variant<MaterialSymmetry>(3, &P::symmetry);
  return f.build([&] {
    check_domain(space, support, dim, "HeatConduction");
    // Comes after the domain check, so a record that fails both is reported for its domain.
    check_not_model_embedded(space, "shape values");
    return SubModel::make<P>(space, support, dim, symmetry);
  });
}

}  // namespace

extern constinit const PhysicsRecord kHeatConductionRecord{&kHeatConductionKind, heat_conduction_record};

}  // namespace pym::archive
