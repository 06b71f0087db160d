// InterfaceTransfer: side_a, side_b, support_a, support_b, components (primal, dual), nature.
#include "archive/physics_record.hpp"
#include "models/boundary_transfer.hpp"
#include "models/interface_transfer.hpp"

namespace pym::archive {
namespace {

SubModelHandle interface_transfer_record(RecordIO& io) {
  using P = InterfaceTransfer;
  Fields<P> f(io);
  SubSpaceHandle side_a = f.space(&P::side_a);
  SubSpaceHandle side_b = f.space(&P::side_b);
  SubMeshHandle support_a = f.submesh(&P::support_a);
  SubMeshHandle support_b = f.submesh(&P::support_b);
  std::vector<TransferPair> pairs = f.pairs(&P::pairs);
  const auto nature = f.variant<PhysicsCategory>(6, &P::nature);
  return f.build([&] {
    if (pairs.empty()) fail_nothing_to_transfer("InterfaceTransfer");
    // The kernels pair cell k of one side with cell k of the other.
    std::size_t cells[2] = {}, dims[2] = {};
    ElementType types[2] = {};
    // Each pass holds the read access of one side only and lets it go at the end of the body, so
    // neither is held when check_domain reads the spaces again.
    for (int i = 0; i < 2; ++i) {
      const auto s = (i == 0 ? side_a : side_b).read();
      cells[i] = s->cell_count();
      dims[i] = s->space_dim();
      types[i] = s->element_type();
    }
    // Equal counts and types are both required: 10 cells against 12 fail, and so do 10 against 10
    // of another type. The dimensions are not compared with each other; each goes to the check of
    // its own side.
    if (cells[0] != cells[1] || types[0] != types[1])
      fail("InterfaceTransfer: the two sides are not facing cell for cell");
    check_domain(side_a, support_a, dims[0], "InterfaceTransfer");
    check_domain(side_b, support_b, dims[1], "InterfaceTransfer");
    return SubModel::make<P>(std::move(pairs), side_a, side_b, support_a, support_b, nature);
  });
}

}  // namespace

extern constinit const PhysicsRecord kInterfaceTransferRecord{&kInterfaceTransferKind, interface_transfer_record};

}  // namespace pym::archive
