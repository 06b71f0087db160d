/*
 * Integrates the matrices and vectors of a scalar field whose flux is a material tensor times the
 * gradient. integrate_point turns a gradient into a flux, that flux becomes the state, and
 * internal_forces contracts it with the shape gradients; element_matrix applies the same tensor
 * between two gradients. Both tensor users call check_tensor before building anything from the
 * values. Derived classes supply the names, the law text and the storage factors, and element
 * results are added to `out`, so the caller decides what it starts from.
 */
#include "models/scalar_transport.hpp"

#include <array>

#include "base/error.hpp"
#include "models/cell_geometry.hpp"
#include "models/drivers.hpp"
#include "models/naming.hpp"
#include "models/parameter_check.hpp"
#include "models/symmetry.hpp"
#include "models/tensor.hpp"
#include "models/transfer.hpp"

namespace pym {
namespace {

// A degenerate dimension or cell size is an internal error.
void check_cell(const CellGeometry& cell, std::string_view name) {
  // Three is a hard limit: the tensor is indexed with a stride of 3 and the row buffers hold three
  // entries.
  PYM_ASSERT(cell.dim() >= 1 && cell.dim() <= 3, std::string(name) + ": space dimension outside 1 … 3");
  // Gradients go into a stack array of MAX_CELL_DOFS values, n · d of them; 8 nodes in 3D need 24.
  PYM_ASSERT(cell.nodes_per_cell() * cell.dim() <= MAX_CELL_DOFS, std::string(name) + ": too many shape gradients");
}

// ∫ c N_a N_b, c given at each point: apart from the material reads, its loops compile as alone.
[[gnu::noinline]] void add_storage_products(const CellGeometry& cell, const double* c, std::span<double> out) {
  // `c` is indexed by Gauss point and must hold at least n_gauss() values.
  accumulate_nn(cell, cell, 1, [&](std::size_t g, std::size_t) { return cell.integration_weight(g) * c[g]; }, out);
}

}  // namespace

ScalarTransport::ScalarTransport(const PhysicsKind& kind, SubSpaceHandle fespace, SubMeshHandle support,
                                 std::size_t dim, MaterialSymmetry symmetry)
    : Physics(kind), fespace_(std::move(fespace)), support_(std::move(support)), dim_(dim), symmetry_(symmetry) {}

// Rows carry the dual names and columns the primal ones. Stiffness and mass both return this
// block, so they share one pattern.
BlockSpec ScalarTransport::layout() const {
  return BlockSpec::single({fespace_}, dual_vars(), primal_vars(), support_);
}

void ScalarTransport::internal_forces(const ForceArgs& args, std::span<double> out) const {
  PYM_ASSERT(args.state != nullptr, std::string(name()) + ": internal forces without a flux state");
  const CellGeometry& cell = args.cells[0];
  check_cell(cell, name());
  const std::size_t n = cell.nodes_per_cell(), d = cell.dim();
  // Only the first d indices are read, so a longer list is accepted.
  PYM_ASSERT(args.state_indices.size() >= d, std::string(name()) + ": flux indices shorter than the dimension");
  double grad[MAX_CELL_DOFS];
  for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
    cell.shape_gradients(g, grad);
    const double w = cell.integration_weight(g);
    const auto state = args.state->point_slice(cell.cell(), g);
    for (std::size_t a = 0; a < n; ++a) {
      double s = 0.0;
      // Gradients are stored node by node, d values each, while the flux components are found
      // through state_indices and need not be adjacent in the state.
      for (std::size_t k = 0; k < d; ++k) s += grad[a * d + k] * state[args.state_indices[k]];
      out[a] += w * s;
    }
  }
}

ElementKernel ScalarTransport::element_kernel(BlockKind kind, const SubElementField& material,
                                              const SubElementField* state) const {
  return standard_element_kernel(*this, kind, material, state);
}

void ScalarTransport::check_tensor(std::span<const double> values, std::span<const std::uint32_t> positions) const {
  using enum ParameterRange;
  const std::size_t constants = second_order_constant_count(symmetry_);
  // Positions list the constants first, then the axes: none when isotropic, one direction of two
  // components in 2D, otherwise two directions of three components.
  const std::size_t axes = symmetry_ == MaterialSymmetry::Isotropic ? 0 : dim_ == 2 ? 2 : 6;
  PYM_ASSERT(positions.size() >= constants + axes, std::string(name()) + ": fewer material positions than names");
  // Anisotropic entries may be negative off the diagonal, so only finiteness is asked of each one;
  // their sign is judged together by the definiteness test below.
  const ParameterRange range = symmetry_ == MaterialSymmetry::Anisotropic ? Finite : Positive;
  // The names and the owner's text are built only to refuse.
  auto owner = [&] { return std::string(symmetry_text(symmetry_)) + " " + std::string(law_name()); };
  for (std::size_t k = 0; k < constants + axes; ++k) {
    // Axis components may be zero or negative, as in (0, -1), so they are held to finiteness
    // whatever the symmetry.
    const ParameterRange r = k < constants ? range : Finite;
    if (!parameter_within(values[positions[k]], r))
      fail_parameter(ParameterOwner{{}, owner()}, material_components().at(k), values[positions[k]], r);
  }
  if (symmetry_ != MaterialSymmetry::Anisotropic) return;
  std::array<double, 6> entries;
  for (std::size_t k = 0; k < 6; ++k) entries[k] = values[positions[k]];
  // The six entries are the upper triangle by rows, mirrored here into a full matrix. Entries 2,
  // 1, 0, 2, 0, 1 give rows (2, 1, 0), (1, 2, 0), (0, 0, 1), which pass since 2·2 − 1·1 = 3; with
  // 3 as the second entry the minor is 4 − 9 = -5 and the tensor is refused.
  const double full[9] = {entries[0], entries[1], entries[2], entries[1], entries[3],
                          entries[4], entries[2], entries[4], entries[5]};
  if (positive_definite(full, 3, 3)) return;
  // This vector must outlive `shown`, whose views point into its strings.
  const std::vector<std::string> names = material_components();
  const std::string_view shown[] = {names[0], names[1], names[2], names[3], names[4], names[5]};
  fail_not_positive_definite(ParameterOwner{{}, owner()}, shown, entries, "tensor");
}

void ScalarTransport::element_matrix(const ElementArgs& a, std::span<double> out) const {
  const CellGeometry& cell = a.cells[0];
  check_cell(cell, name());
  const std::size_t n = cell.nodes_per_cell(), d = cell.dim();
  const bool isotropic = symmetry_ == MaterialSymmetry::Isotropic;
  Tensor2 k{};
  double scalar = 0.0;
  double grad[MAX_CELL_DOFS];
  const CellMaterial material(a);
  for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
    material.read_point(g, [&](std::span<const double> point) {
      // Checked before the tensor is built, so a bad constant or axis is refused by name and does
      // not reach the matrix.
      check_tensor(point, a.kernel.material);
      if (isotropic)
        scalar = point[a.kernel.material[0]];
      else
        k = second_order_material_tensor(point, a.kernel.material, symmetry_, dim_);
    });
    cell.shape_gradients(g, grad);
    const double w = cell.integration_weight(g);
    if (isotropic) {
      add_gradient_products(grad, n, d, w * scalar, out.data());
      continue;
    }
    for (std::size_t p = 0; p < n; ++p) {
      // Computed once per row so that the inner loop costs only d products. With ∇N_p = (1, 0) and
      // K rows (2, 1) and (1, 3), kg is (2, 1); against ∇N_q = (0, 1) the entry is 1 · w.
      double kg[3] = {0.0, 0.0, 0.0};  // (∇N_p)ᵀ K
      for (std::size_t j = 0; j < d; ++j)
        for (std::size_t i = 0; i < d; ++i) kg[j] += grad[p * d + i] * k[i * 3 + j];
      for (std::size_t q = 0; q < n; ++q) {
        double s = 0.0;
        for (std::size_t j = 0; j < d; ++j) s += kg[j] * grad[q * d + j];
        out[p * n + q] += w * s;
      }
    }
  }
}

// Works in three stages: resolve the factors' positions, form the coefficient at every Gauss
// point, then integrate. A missing component or a negative value is refused in the first two
// stages, before anything is added to `out`.
void ScalarTransport::add_storage(const ElementArgs& a, const char* what, std::span<const StorageFactor> factors,
                                  std::span<double> out) const {
  constexpr std::size_t kMaxFactors = 4;
  PYM_ASSERT(factors.size() <= kMaxFactors, std::string(name()) + ": more storage factors than a point holds");
  std::uint32_t at[kMaxFactors];
  for (std::size_t f = 0; f < factors.size(); ++f) {
    const StorageFactor& factor = factors[f];
    const std::span<const std::uint32_t> optional = a.kernel.optional_material;
    // A factor can be missing in two ways, an index past the end of the list or an entry holding
    // the absent marker; both end in the same refusal.
    at[f] = factor.optional < optional.size() ? optional[factor.optional] : kAbsentComponent;
    if (at[f] == kAbsentComponent)
      fail(std::string(what) + ": material component `" + factor.name + "` (" + factor.role + ") is required");
  }
  const CellGeometry& cell = a.cells[0];
  // The coefficient of every point first, the products after, in a loop of their own.
  constexpr std::size_t kMaxPoints = 64;
  // The coefficients live in a fixed stack array, so a richer quadrature needs a larger
  // kMaxPoints.
  PYM_ASSERT(cell.n_gauss() <= kMaxPoints, std::string(name()) + ": more Gauss points than a cell's storage holds");
  double at_point[kMaxPoints];
  double coefficient = 0.0;
  CellMaterial(a).for_each_point(
      cell.n_gauss(),
      [&](std::span<const double> point) {
        for (std::size_t f = 0; f < factors.size(); ++f) {
          const double v = checked_parameter(ParameterOwner{{}, what}, factors[f].name, point[at[f]],
                                             ParameterRange::NonNegative);
          // The first factor assigns instead of multiplying, which restarts the product at each
          // material read. Factors 7800 and 500 give 3.9e6; with no factors the coefficient stays
          // 0 and nothing is contributed.
          coefficient = f == 0 ? v : coefficient * v;
        }
      },
      [&](std::size_t g) { at_point[g] = coefficient; });
  add_storage_products(cell, at_point, out);
}

PointKernel ScalarTransport::point_kernel(const SubElementField& deformation, const SubElementField& previous_state,
                                          const SubElementField& material) const {
  return standard_point_kernel(*this, deformation, previous_state, material);
}

// The components are the stress names, the same list state_components returns, so the initial
// state has the shape integrate_point fills.
SubElementField ScalarTransport::initial_state(const SubElementField&) const {
  return SubElementField::create(fespace_, stress_components());
}

void ScalarTransport::integrate_point(const PointArgs& args, std::span<double> out) const {
  // The cell's dimension wins when a cell is given; without one the dimension fixed at
  // construction is used. check_tensor counts the axes from the latter in both cases.
  const std::size_t d = args.cell ? args.cell->dim() : dim_;
  PYM_ASSERT(d >= 1 && d <= 3 && args.kernel.deformation.size() >= d && out.size() >= d,
             std::string(name()) + ": point update outside its dimension");
  check_tensor(args.material, args.kernel.material);
  const Tensor2 k = second_order_material_tensor(args.material, args.kernel.material, symmetry_, d);
  for (std::size_t i = 0; i < d; ++i) {
    double s = 0.0;
    // The flux overwrites `out`, unlike the element routines, which add. With first tensor row (2,
    // 1) and gradient (1, 3), the first component is 2 + 3 = 5, with no minus sign.
    for (std::size_t j = 0; j < d; ++j) s += k[i * 3 + j] * args.deformation[args.kernel.deformation[j]];
    out[i] = s;
  }
}

std::string ScalarTransport::describe_with_symmetry() const {
  return describe_submodel(std::string(name()) + "(" + std::string(symmetry_text(symmetry_)) + ")", primal_vars(),
                           dual_vars(), support_node_count(support_));
}

}  // namespace pym
