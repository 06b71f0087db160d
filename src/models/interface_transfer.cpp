/*
 * Couples two facing meshes that share no node through an exchange proportional to the jump of
 * each primal variable. The factory checks tolerance, pairs and facing nodes before it builds the
 * sub-model, because the later steps match cells and points by index alone. A stiffness request
 * yields one block on each side and two coupling blocks of opposite sign. For internal forces,
 * solution_at_gauss first forms the jump seen from one side, and internal_forces then integrates
 * it on that side's cells.
 */
#include "models/interface_transfer.hpp"

#include <cmath>

#include "atoms/element_type.hpp"
#include "base/format.hpp"
#include "models/boundary_transfer.hpp"
#include "models/drivers.hpp"
#include "models/naming.hpp"
#include "models/non_finite.hpp"
#include "models/parameter_check.hpp"

namespace pym {

std::vector<std::string> interface_jump_names(std::span<const std::string> primals) {
  return prefixed_names("jump_", primals);
}

std::string describe_interface(std::span<const std::string> primals, std::span<const std::string> duals,
                               std::size_t pairs) {
  return plain_type_label("InterfaceTransfer") + variable_lines(primals, duals) + "\n  interface: " +
         std::to_string(pairs) + " facing cell pair(s)";
}

// Both name rules follow the primals, so a model exchanging "T" has the state "jump_T" and the
// material component "h_T".
extern constinit const PhysicsKind kInterfaceTransferKind{PhysicsKind::Table{
    .name = "InterfaceTransfer",
    .domain = true,
    .states = [](const NameContext& c) { return interface_jump_names(c.primals); },
    .material = [](const NameContext& c) { return prefixed_names("h_", c.primals); },
    .extent = "interface",
}};

namespace {

constexpr const char* kName = "InterfaceTransfer";

// A NaN or infinite tolerance would pair any two sides, a negative one none.
void check_tolerance(double tol) {
  // The call is made for its refusal; the value itself is used unchanged. Zero is accepted and
  // then demands facing nodes at exactly the same position.
  checked_parameter(ParameterOwner{{}, "interface_transfer"}, "tol", tol, ParameterRange::NonNegative);
}

// Element types, cell counts and facing node positions of the two sides' submeshes.
void check_facing(const SubMeshHandle& a, const SubMeshHandle& b, double tol) {
  LockSet locks;
  locks.read(a);
  locks.read(b);
  const SubMesh& ma = a.unlocked();
  const SubMesh& mb = b.unlocked();
  // This test and the cell count below must come before the node loop: together they make both
  // connectivities equally long, which lets one slot index serve both sides. Three SEG2 cells, for
  // instance, give six slots on each side.
  if (ma.element_type() != mb.element_type()) {
    fail(std::string(kName) + ": the two sides must carry the same element type — " +
         std::string(element_type_name(ma.element_type())) + " facing " +
         std::string(element_type_name(mb.element_type())));
  }
  if (ma.cell_count() != mb.cell_count()) {
    fail(std::string(kName) + ": the two sides must be conforming — " + std::to_string(ma.cell_count()) +
         " cell(s) facing " + std::to_string(mb.cell_count()));
  }
  const CoordsHandle& ca = ma.coords();
  const CoordsHandle& cb = mb.coords();
  LockSet coords_locks;  // one lock when both sides hang off one Coords
  coords_locks.read(ca);
  if (!cb.same(ca)) coords_locks.read(cb);
  const Coords& xa = ca.unlocked();
  const Coords& xb = cb.unlocked();
  // Sides of different dimension are compared on their shared leading coordinates only, which also
  // keeps the position reads in range.
  const std::size_t d = std::min<std::size_t>(xa.dim(), xb.dim());
  const std::span<const std::uint32_t> na = ma.connectivity(), nb = mb.connectivity();
  // Pairing is by slot, not by nearest node, so the same cells listed in another order are
  // refused. A node shared by several cells is tested once for each slot it fills.
  for (std::size_t s = 0; s < na.size(); ++s) {
    if (!xa.is_alive(na[s])) fail(node_not_found(na[s]));
    if (!xb.is_alive(nb[s])) fail(node_not_found(nb[s]));
    const std::span<const double> pa = xa.position(na[s]), pb = xb.position(nb[s]);
    double sum = 0.0;
    for (std::size_t k = 0; k < d; ++k) sum += (pa[k] - pb[k]) * (pa[k] - pb[k]);
    const double distance = std::sqrt(sum);
    // A NaN distance compares false with the tolerance, so it needs its own test to be refused.
    // Offsets of 3 and 4 give a distance of 5, which passes for a tolerance of 5 and fails for
    // 4.9.
    if (distance > tol || std::isnan(distance)) {
      fail(std::string(kName) + ": the interface is not node-conforming — the node pair at connectivity slot " +
           std::to_string(s) + " is " + format_exponent(distance, 3) + " apart (tolerance " +
           format_exponent(tol, 3) + "). Local node `k` of a cell must face local node `k` of its counterpart.");
    }
  }
}

// The ids are copied so that they outlive the lock under which the support is read.
std::vector<std::uint32_t> support_ids(const SubMesh& support) {
  const std::span<const std::uint32_t> c = support.connectivity();
  return std::vector<std::uint32_t>(c.begin(), c.end());
}

}  // namespace

InterfaceTransfer::InterfaceTransfer(std::vector<TransferPair> pairs, SubSpaceHandle side_a, SubSpaceHandle side_b,
                                     SubMeshHandle support_a, SubMeshHandle support_b, PhysicsCategory nature)
    : Physics(kInterfaceTransferKind),
      pairs_(std::move(pairs)),
      side_a_(std::move(side_a)),
      side_b_(std::move(side_b)),
      support_a_(std::move(support_a)),
      support_b_(std::move(support_b)),
      nature_{nature} {}

SubModelHandle interface_transfer(const SubSpaceHandle& side_a, const SubSpaceHandle& side_b, const Model& target,
                                  std::vector<TransferPair> pairs, double tol) {
  check_tolerance(tol);
  if (pairs.empty()) fail_nothing_to_transfer(kName);
  const PhysicsCategory nature = resolve_transfer_pairs(kName, target, pairs);
  // The handles are held by value, so the submeshes remain reachable once the spaces are no longer
  // being read.
  const SubMeshHandle mesh_a = side_a.read()->submesh();
  const SubMeshHandle mesh_b = side_b.read()->submesh();
  check_facing(mesh_a, mesh_b, tol);
  SubMeshHandle support_a = mesh_a.read()->to_poi1();
  SubMeshHandle support_b = mesh_b.read()->to_poi1();
  return SubModel::make<InterfaceTransfer>(std::move(pairs), side_a, side_b, std::move(support_a),
                                           std::move(support_b), nature);
}

Model interface_transfer_model(const FiniteElementSpace& side_a, const FiniteElementSpace& side_b,
                               const Model& target, const std::vector<TransferPair>& pairs, double tol) {
  // Tested here although each sub-model tests it again: with no subspace the loop below never
  // runs, and a bad tolerance must be reported before a count mismatch.
  check_tolerance(tol);
  const std::size_t na = side_a.subs().size(), nb = side_b.subs().size();
  if (na != nb) {
    fail("interface_transfer: the two sides must hold the same number of FE subspaces — " + std::to_string(na) +
         " facing " + std::to_string(nb));
  }
  Model m;
  // Subspaces are matched by index, so both spaces must list their parts in the same order. A
  // refusal for one pair abandons the whole model.
  for (std::size_t i = 0; i < na; ++i) m.add_sub(interface_transfer(side_a.subs()[i], side_b.subs()[i], target, pairs, tol));
  return m;
}

void InterfaceTransfer::element_block(BlockKind kind, const ElementArgs& args, std::span<double> out) const {
  lawless_element_block(kind, args, out);
}

std::vector<BlockPlan> InterfaceTransfer::build_blocks(BlockKind kind,
                                                       const std::optional<SubElementFieldHandle>&) const {
  std::vector<BlockPlan> out;
  // The exchange contributes to the stiffness alone; other kinds get an empty plan rather than an
  // error.
  if (kind != BlockKind::Stiffness) return out;
  std::vector<std::uint32_t> ids_a, ids_b;
  {
    // The scope releases the locks as soon as the ids are copied, before the layouts are built. A
    // support shared by both sides is locked once.
    LockSet locks;
    locks.read(support_a_);
    if (!support_b_.same(support_a_)) locks.read(support_b_);
    ids_a = support_ids(support_a_.unlocked());
    ids_b = support_ids(support_b_.unlocked());
  }
  const std::vector<std::string> duals = dual_vars(), primals = primal_vars();
  const std::uint64_t key = coupling_block_key(ids_a, ids_b, duals, primals, false);
  // The two single blocks go first, side a then side b, followed by the two couplings.
  for (BlockSpec& s : block_layouts()) out.push_back(BlockPlan::computed(std::move(s)));
  out.push_back(BlockPlan::computed(
      BlockSpec::coupling(key, {side_a_}, {side_b_}, duals, primals, support_a_, support_b_)));
  // The reverse coupling swaps rows and columns and needs a key of its own. Setting the lowest bit
  // gives one only while that bit is clear in the first key: 0x40 becomes 0x41, but 0x41 would
  // stay the same.
  out.push_back(BlockPlan::computed(
      BlockSpec::coupling(key | 1u, {side_b_}, {side_a_}, duals, primals, support_b_, support_a_)));
  return out;
}

std::vector<BlockSpec> InterfaceTransfer::block_layouts() const {
  const std::vector<std::string> duals = dual_vars(), primals = primal_vars();
  return {BlockSpec::single({side_a_}, duals, primals, support_a_),
          BlockSpec::single({side_b_}, duals, primals, support_b_)};
}

// The same positive formula serves both sides because the jump already carries the sign. With h =
// 10, u_a = 5 and u_b = 3, the jump is 2 on side a and -2 on side b, so the densities are 20 and
// -20 and the exchange balances.
void InterfaceTransfer::internal_forces(const ForceArgs& args, std::span<double> out) const {
  const std::size_t p = pairs_.size();
  PYM_ASSERT(args.state != nullptr && args.state_indices.size() >= p && args.material != nullptr &&
                 args.material_indices.size() >= p,
             "InterfaceTransfer: internal forces without the jump and the exchange coefficients");
  const CellGeometry& cell = args.cells[0];
  // The coefficients are checked before anything is accumulated, so a refused value leaves the
  // output untouched.
  refusing_at(*this, args.material, cell,
              [&] { check_exchange_coefficients(kName, pairs_, cell, *args.material, args.material_indices); });
  // Both factors list their components in pair order, so entry j multiplies the coefficient and
  // the jump of the same pair.
  const PointFactor factors[] = {{args.material, args.material_indices.first(p)},
                                 {args.state, args.state_indices.first(p)}};
  accumulate_n_vector(args.cells[0], factors, p, out);
}

SubElementFieldHandle InterfaceTransfer::solution_at_gauss(const SubSpaceHandle& space,
                                                           const NodeField& solution) const {
  // Sides are recognised by handle identity: an equal but separate subspace is refused.
  const bool on_a = space.same(side_a_);
  if (!on_a && !space.same(side_b_)) {
    fail(std::string(kName) + ": the jump is taken on one side of the interface — the FE subspace asked for is "
         "neither of its two sides");
  }
  const SubElementFieldHandle at_a = solution_at_points(*this, side_a_, solution);
  const SubElementFieldHandle at_b = solution_at_points(*this, side_b_, solution);
  const std::vector<std::string> primals = primal_vars();
  SubElementField jump = SubElementField::create(space, interface_jump_names(primals));
  // "high" is the side asked for and "low" the facing one, whatever their values; the result is
  // always high minus low.
  const SubElementField& high = on_a ? at_a.unlocked() : at_b.unlocked();
  const SubElementField& low = on_a ? at_b.unlocked() : at_a.unlocked();
  // Components are looked up by name on each side, since the two fields need not store them in the
  // same order.
  const std::vector<std::uint32_t> ih = resolve_components(primals, high.components(), "solution");
  const std::vector<std::uint32_t> il = resolve_components(primals, low.components(), "solution");
  const std::size_t nh = high.cell_count() * high.gauss_count(), nl = low.cell_count() * low.gauss_count();
  if (nh != nl) {
    fail(std::string(kName) + ": the two sides carry " + std::to_string(nh) + " and " + std::to_string(nl) +
         " integration point(s) — a jump needs them point for point");
  }
  PYM_ASSERT(jump.cell_count() == high.cell_count() && jump.gauss_count() == high.gauss_count(),
             "InterfaceTransfer: the jump field and its side differ in shape");
  for (std::size_t c = 0; c < high.cell_count(); ++c)
    for (std::size_t g = 0; g < high.gauss_count(); ++g) {
      const auto h = high.point_slice(c, g);
      // Points are matched by their running number through the whole side. With 3 points per cell
      // on both sides, cell 1 point 2 is number 5, which splits back into cell 1 point 2 of the
      // facing side.
      const std::size_t flat = c * high.gauss_count() + g;
      const auto l = low.point_slice(flat / low.gauss_count(), flat % low.gauss_count());
      const auto out = jump.point_slice_mut(c, g);
      for (std::size_t j = 0; j < primals.size(); ++j) out[j] = h[ih[j]] - l[il[j]];
    }
  return SubElementFieldHandle::make(std::move(jump));
}

std::string InterfaceTransfer::describe() const {
  // Side a's cell count stands for the number of pairs, as the factory refuses sides with
  // different counts.
  return describe_interface(primal_vars(), dual_vars(), side_a_.read()->cell_count());
}

std::vector<std::string> InterfaceTransfer::prefixed_h() const { return prefixed_names("h_", primal_vars()); }

ElementKernel InterfaceTransfer::element_kernel(BlockKind kind, const SubElementField& material,
                                                const SubElementField* state) const {
  return standard_element_kernel(*this, kind, material, state);
}

// The cell serves as both row and column, giving the positive diagonal part for whichever side the
// block belongs to.
void InterfaceTransfer::element_matrix(const ElementArgs& args, std::span<double> out) const {
  check_exchange_coefficients(kName, pairs_, args.cells[0], args.material, args.kernel.material);
  accumulate_ntn_block(args.cells[0], args.cells[0], args.material, args.kernel.material, pairs_.size(), 1.0, out);
}

// Rows belong to the first cell and columns to the facing one, and the factor -1 cancels the
// single block when both sides agree. With unit weight and shapes and h = 10, the rows are (10,
// -10) and (-10, 10): values 5 and 3 give 20 and -20, equal values give zero.
void InterfaceTransfer::coupling_element(const ElementArgs& args, std::span<double> out) const {
  PYM_ASSERT(args.cells.size() >= 2, "InterfaceTransfer: a coupling block without its facing cell");
  check_exchange_coefficients(kName, pairs_, args.cells[0], args.material, args.kernel.material);
  accumulate_ntn_block(args.cells[0], args.cells[1], args.material, args.kernel.material, pairs_.size(), -1.0, out);
}

}  // namespace pym
