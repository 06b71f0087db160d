// BoundaryTransfer: fespace, support, pairs, nature.
#include "archive/physics_record.hpp"
#include "models/boundary_transfer.hpp"

namespace pym::archive {
namespace {

SubModelHandle boundary_transfer_record(RecordIO& io) {
  using P = BoundaryTransfer;
  Fields<P> f(io);
  SubSpaceHandle space = f.space(&P::fespace);
  SubMeshHandle support = f.submesh(&P::support);
  std::vector<TransferPair> pairs = f.pairs(&P::pairs);
  const auto nature = f.variant<PhysicsCategory>(6, &P::nature);
  return f.build([&] {
    // Tested first, before the space is read or its domain checked.
    if (pairs.empty()) fail_nothing_to_transfer("BoundaryTransfer");
    // The record stores no dimension, so the one used for the check comes from the space itself.
    const std::size_t dim = space.read()->space_dim();  // released before check_domain locks it again
    check_domain(space, support, dim, "BoundaryTransfer");
    // Only pairs is moved, and this is its last use after the test for emptiness.
    return SubModel::make<P>(space, support, std::move(pairs), nature);
  });
}

}  // namespace

extern constinit const PhysicsRecord kBoundaryTransferRecord{&kBoundaryTransferKind, boundary_transfer_record};

}  // namespace pym::archive
