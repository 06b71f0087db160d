/*
 * Exchanges the primals of a boundary space with ambient values through film coefficients, as a
 * stiffness block, an external force and an internal force. The builder refuses an empty pair
 * list, resolves the pairs against the target model and takes the support from the space before
 * the sub-model is made. Material components come in one fixed order, coefficients then ambients,
 * and the force kernels slice their index lists by that order. The matrix and both forces check
 * the coefficients before accumulating anything.
 */
#include "models/boundary_transfer.hpp"

#include "models/naming.hpp"
#include "models/non_finite.hpp"

namespace pym {

std::vector<std::string> boundary_transfer_material_components(std::span<const std::string> primals) {
  std::vector<std::string> out = prefixed_names("h_", primals);
  // The ambients must follow the whole run of coefficients, because external_force_element finds
  // them by position. For u_x and u_y the order is h_u_x, h_u_y, a_ext_u_x, a_ext_u_y.
  for (std::string& a : prefixed_names("a_ext_", primals)) out.push_back(std::move(a));
  return out;
}

// constinit makes the compiler reject a table that needs run-time initialisation, so other static
// initialisers may read this object whatever their order.
extern constinit const PhysicsKind kBoundaryTransferKind{PhysicsKind::Table{
    .name = "BoundaryTransfer",
    .domain = true,
    .external = true,
    .layouts = {LayoutShape::Own, LayoutShape::None, LayoutShape::None, LayoutShape::None},
    .computed_blocks = true,
    .states = [](const NameContext& c) { return std::vector<std::string>(c.primals.begin(), c.primals.end()); },
    .material = [](const NameContext& c) { return boundary_transfer_material_components(c.primals); },
}};

void fail_nothing_to_transfer(std::string_view name) {
  fail(std::string(name) +
       ": nothing to transfer — give at least one (primal, dual) pair, e.g. [(\"T\", \"q\")] for a thermal exchange "
       "or [(\"u_x\", \"f_x\"), …] for an elastic one");
}

BoundaryTransfer::BoundaryTransfer(SubSpaceHandle fespace, SubMeshHandle support, std::vector<TransferPair> pairs,
                                   PhysicsCategory nature)
    : Physics(kBoundaryTransferKind),
      fespace_(std::move(fespace)),
      support_(std::move(support)),
      pairs_(std::move(pairs)),
      nature_{nature} {}

SubModelHandle boundary_transfer(const SubSpaceHandle& fespace, const Model& target,
                                 std::vector<TransferPair> pairs) {
  if (pairs.empty()) fail_nothing_to_transfer("BoundaryTransfer");
  // Has to run before the pairs are moved into the sub-model below.
  const PhysicsCategory nature = resolve_transfer_pairs("BoundaryTransfer", target, pairs);
  SpaceSupport s = space_support(fespace);
  return SubModel::make<BoundaryTransfer>(fespace, std::move(s.support), std::move(pairs), nature);
}

void BoundaryTransfer::element_block(BlockKind kind, const ElementArgs& args, std::span<double> out) const {
  lawless_element_block(kind, args, out);
}

std::optional<BlockSpec> BoundaryTransfer::stiffness_layout() const {
  // external_layouts dereferences this optional without testing it, so a value must be returned on
  // every path. The symmetry is left to the default of BlockSpec::single, which is full.
  return BlockSpec::single({fespace_}, dual_vars(), primal_vars(), support_);
}

std::vector<std::string> BoundaryTransfer::material_components() const {
  return boundary_transfer_material_components(primal_vars());
}

ElementKernel BoundaryTransfer::element_kernel(BlockKind kind, const SubElementField& material,
                                               const SubElementField* state) const {
  return standard_element_kernel(*this, kind, material, state);
}

void BoundaryTransfer::element_matrix(const ElementArgs& args, std::span<double> out) const {
  const std::size_t p = pairs_.size();
  // P indices are enough here, since the ambients do not enter the matrix.
  PYM_ASSERT(args.kernel.material.size() >= p, "BoundaryTransfer: the film coefficients are not resolved");
  check_exchange_coefficients(name(), pairs_, args.cells[0], args.material, args.kernel.material);
  accumulate_ntn_block(args.cells[0], args.cells[0], args.material, args.kernel.material, p, 1.0, out);
}

void BoundaryTransfer::external_force_element(const ForceArgs& args, std::span<double> out) const {
  const std::size_t p = pairs_.size();
  PYM_ASSERT(args.material != nullptr && args.material_indices.size() >= 2 * p,
             "BoundaryTransfer: external forces without film coefficients and ambients");
  check_exchange_coefficients(name(), pairs_, args.cells[0], *args.material, args.material_indices);
  // With two pairs, indices 0 and 1 are the coefficients and 2 and 3 the ambients; the two factors
  // are multiplied pair by pair.
  const PointFactor factors[] = {{args.material, args.material_indices.first(p)},
                                 {args.material, args.material_indices.subspan(p, p)}};
  accumulate_n_vector(args.cells[0], factors, p, out);
}

void BoundaryTransfer::internal_forces(const ForceArgs& args, std::span<double> out) const {
  const std::size_t p = pairs_.size();
  PYM_ASSERT(args.state != nullptr && args.state_indices.size() >= p && args.material != nullptr &&
                 args.material_indices.size() >= p,
             "BoundaryTransfer: internal forces without the primal values and film coefficients");
  const CellGeometry& cell = args.cells[0];
  refusing_at(*this, args.material, cell,
              [&] { check_exchange_coefficients(name(), pairs_, cell, *args.material, args.material_indices); });
  // Same sum as the external force, with the primals of the state in place of the ambients. For h
  // = 10, u = 25 and a_ext = 20 the densities are 250 inside and 200 outside, a net exchange of 50
  // that vanishes when u reaches a_ext.
  const PointFactor factors[] = {{args.material, args.material_indices.first(p)},
                                 {args.state, args.state_indices.first(p)}};
  accumulate_n_vector(args.cells[0], factors, p, out);
}

std::string BoundaryTransfer::describe() const {
  return describe_submodel("BoundaryTransfer", primal_vars(), dual_vars(), support_node_count(support_));
}

}  // namespace pym
