// InterfaceTransfer: pairs, side_a, side_b, support_a, support_b, nature.
#include "archive/physics_record.hpp"
#include "models/boundary_transfer.hpp"
#include "models/interface_transfer.hpp"

namespace pym::archive {
namespace {

SubModelHandle interface_transfer(RecordIO& io) {
  using P = InterfaceTransfer;
  Fields<P> f(io);
  std::vector<TransferPair> pairs = f.pairs(&P::pairs);
  SubSpaceHandle side_a = f.space(&P::side_a);
  SubSpaceHandle side_b = f.space(&P::side_b);
  SubMeshHandle support_a = f.submesh(&P::support_a);
  SubMeshHandle support_b = f.submesh(&P::support_b);
  const auto nature = f.variant<PhysicsCategory>(6, &P::nature);
  return f.build([&] {
    if (pairs.empty()) fail_nothing_to_transfer("InterfaceTransfer");
    check_domain(side_a, support_a, side_a.read()->space_dim(), "InterfaceTransfer");
    check_domain(side_b, support_b, side_b.read()->space_dim(), "InterfaceTransfer");
    return SubModel::make<P>(std::move(pairs), side_a, side_b, support_a, support_b, nature);
  });
}

}  // namespace

extern constinit const PhysicsRecord kInterfaceTransferRecord{&kInterfaceTransferKind, interface_transfer};

}  // namespace pym::archive
