/*
 * Computes the element blocks and the axial-force update of straight two-node bars. The factory
 * truss() checks the space before it builds a sub-model, and each cell method then derives axis
 * and length afresh through truss_cell_axis, so no geometry is cached. integrate_point turns
 * strains into `n`, which internal_forces and element_geometric later read back from the state.
 * The stiffness and geometric blocks differ only in their scale and d × d matrix and share
 * add_bar_pattern; the block and force methods add into `out` without clearing it.
 */
#include "models/truss.hpp"

#include <cmath>

#include "atoms/element_type.hpp"
#include "base/error.hpp"
#include "models/cell_geometry.hpp"
#include "models/continuum/continuum.hpp"
#include "models/drivers.hpp"
#include "models/naming.hpp"
#include "models/parameter_check.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Mechanical};
constexpr std::string_view kOptional[] = {"rho"};

// Same order as truss_material_components: index 0 or 1 picks both the kernel position and the
// name reported here.
constexpr std::string_view kSection[] = {"E", "A"};

// Section value i (0: E, 1: A), refused unless positive and finite.
double section_value(double value, std::size_t i) {
  return checked_parameter(ParameterOwner{{}, "Truss"}, kSection[i], value, ParameterRange::Positive);
}

// The cell's value of required component i.
double material_at(const ElementArgs& a, std::size_t i) {
  return section_value(CellMaterial(a).held("Truss")[a.kernel.material[i]], i);
}

// Adds s·[[B, −B], [−B, B]] into the 2d × 2d block, B the d × d matrix b(i, j).
template <class B>
void add_bar_pattern(std::size_t d, double s, B&& b, std::span<double> out) {
  // Row i is component i of the first node, row d + i that of the second. With d = 2, n is 4 and
  // b(0, 1) is added to out[1] and out[11], subtracted from out[3] and out[9]. Opposite signs make
  // a uniform translation produce no force.
  const std::size_t n = 2 * d;
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j < d; ++j) {
      const double v = s * b(i, j);
      out[i * n + j] += v;
      out[(d + i) * n + d + j] += v;
      out[i * n + d + j] -= v;
      out[(d + i) * n + j] -= v;
    }
  }
}

}  // namespace

std::vector<std::string> truss_material_components() { return {"E", "A"}; }
std::vector<std::string> truss_state_components() { return {"n"}; }

extern constinit const PhysicsKind kTrussKind{PhysicsKind::Table{
    .name = "Truss",
    .categories = kCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Continuum, LayoutShape::Continuum, LayoutShape::Continuum, LayoutShape::None},
    .computed_blocks = true,
    .optional_material = kOptional,
    .variables = continuum_variables,
    .states = [](const NameContext&) { return truss_state_components(); },
    .material = [](const NameContext&) { return truss_material_components(); },
}};

TrussAxis truss_cell_axis(const CellGeometry& cell, std::size_t dim) {
  TrussAxis axis;
  const std::size_t d = std::min<std::size_t>(dim, 3);
  if (d > 0) {
    const auto x0 = cell.node_position(0), x1 = cell.node_position(1);
    double l2 = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
      // Holds the raw node difference until the last loop: nodes at (0, 0) and (3, 4) give (3, 4),
      // length 5, then (0.6, 0.8).
      axis.e[i] = x1[i] - x0[i];
      l2 += axis.e[i] * axis.e[i];
    }
    axis.length = std::sqrt(l2);
  }
  // Written as a negation so that a NaN length is refused too; it must come before the division
  // below.
  if (d == 0 || !(axis.length > kZeroLength))
    fail("Truss: cell " + std::to_string(cell.cell()) + " has zero length");
  for (std::size_t i = 0; i < d; ++i) axis.e[i] /= axis.length;
  return axis;
}

Truss::Truss(SubSpaceHandle space, SubMeshHandle support, std::size_t dim)
    : Physics(kTrussKind), space_(std::move(space)), support_(std::move(support)), dim_(dim) {
  // The cell methods index the three entries of axis.e up to dim_, so a larger value would run
  // past the array.
  PYM_ASSERT(dim_ >= 1 && dim_ <= 3, "Truss: a record of " + std::to_string(dim_) + " displacement components");
}

SubModelHandle truss(const SubSpaceHandle& fespace) {
  SubMeshHandle submesh;
  ElementType type{};
  std::size_t dim = 0;
  bool axisymmetric = false;
  {
    // Everything needed is copied out in this scope, so the space's read guard is released before
    // the submesh is read below.
    const auto s = fespace.read();
    submesh = s->submesh();
    type = s->element_type();
    dim = s->space_dim();
    axisymmetric = s->axisymmetric();
  }
  if (axisymmetric) {
    fail("Truss: axisymmetric geometries are not supported \u2014 a segment in a meridian plane is a shell of "
         "revolution, not a bar");
  }
  if (type != ElementType::SEG2)
    fail("Truss: a bar needs SEG2 elements, got " + std::string(element_type_name(type)));
  if (dim < 1 || dim > 3) fail("Truss: a bar lives in a 1-, 2- or 3-D space, got " + std::to_string(dim) + "-D");
  SubMeshHandle support = submesh.read()->to_poi1();
  return SubModel::make<Truss>(fespace, std::move(support), dim);
}

std::vector<std::string> Truss::primal_vars() const { return displacement_vars(dim_); }
std::vector<std::string> Truss::dual_vars() const { return force_vars(dim_); }

std::optional<BlockSpec> Truss::stiffness_layout() const { return continuum_layout(space_, support_, dim_); }

void Truss::internal_forces(const ForceArgs& args, std::span<double> out) const {
  PYM_ASSERT(args.state != nullptr && !args.state_indices.empty(), "Truss: internal forces without the state `n`");
  const CellGeometry& cell = args.cells[0];
  const TrussAxis axis = truss_cell_axis(cell, dim_);
  // A single value, at point 0, stands for the whole bar: the force is taken as constant along it.
  const double n = args.state->point_slice(cell.cell(), 0)[args.state_indices[0]];
  for (std::size_t i = 0; i < dim_; ++i) {
    // The two nodes receive opposite forces, so their sum is zero: n = 10 along (0.6, 0.8) adds
    // −6, −8, then 6, 8.
    out[i] -= n * axis.e[i];
    out[dim_ + i] += n * axis.e[i];
  }
}

std::string Truss::describe() const {
  return describe_submodel(name(), primal_vars(), dual_vars(), support_node_count(support_));
}

std::vector<std::string> Truss::state_reads(BlockKind kind) const {
  if (kind == BlockKind::Geometric) return truss_state_components();
  return {};
}

ElementKernel Truss::element_kernel(BlockKind kind, const SubElementField& material,
                                    const SubElementField* state) const {
  return standard_element_kernel(*this, kind, material, state);
}

void Truss::element_matrix(const ElementArgs& a, std::span<double> out) const {
  const TrussAxis axis = truss_cell_axis(a.cells[0], dim_);
  // Read in its own statement so that E is checked before A, and is the one reported when both are
  // bad.
  const double e = material_at(a, 0);
  const double k = e * material_at(a, 1) / axis.length;
  add_bar_pattern(dim_, k, [&](std::size_t i, std::size_t j) { return axis.e[i] * axis.e[j]; }, out);
}

void Truss::element_mass(const ElementArgs& a, std::span<double> out) const {
  const TrussAxis axis = truss_cell_axis(a.cells[0], dim_);
  // The density is optional for the model as a whole, so its absence, an empty list or the absent
  // marker, is refused only here.
  const std::uint32_t at = a.kernel.optional_material.empty() ? kAbsentComponent : a.kernel.optional_material[0];
  if (at == kAbsentComponent) fail("Truss mass matrix: material component `rho` (density) is required");
  const double rho =
      checked_parameter(ParameterOwner{{}, "Truss"}, "rho", CellMaterial(a).held("Truss")[at], ParameterRange::NonNegative);
  // Each direction receives 2m + 2m + m + m = 6m, the bar's full mass ρ·A·L. No axis component
  // enters, so the block is the same for every orientation.
  const double m = axis.length * (rho * material_at(a, 1)) / 6.0;
  const std::size_t n = 2 * dim_;
  for (std::size_t k = 0; k < dim_; ++k) {
    out[k * n + k] += 2.0 * m;
    out[(dim_ + k) * n + dim_ + k] += 2.0 * m;
    out[k * n + dim_ + k] += m;
    out[(dim_ + k) * n + k] += m;
  }
}

void Truss::element_geometric(const ElementArgs& a, std::span<double> out) const {
  PYM_ASSERT(a.inputs.state != nullptr && !a.kernel.state.empty(), "Truss: a geometric block without its state");
  const CellGeometry& cell = a.cells[0];
  const TrussAxis axis = truss_cell_axis(cell, dim_);
  // Keeps the sign of `n`: compression gives a negative factor, which lowers the stiffness across
  // the bar.
  const double t = a.inputs.state->point_slice(cell.cell(), 0)[a.kernel.state[0]] / axis.length;
  // I − eeᵀ removes the axial direction, leaving only transverse terms; in 1-D it is 1 − 1 = 0 and
  // the block adds nothing.
  add_bar_pattern(dim_, t, [&](std::size_t i, std::size_t j) { return (i == j ? 1.0 : 0.0) - axis.e[i] * axis.e[j]; },
                  out);
}

std::vector<std::string> Truss::strain_components() const { return tensor_component_names("eps", dim_); }

PointKernel Truss::point_kernel(const SubElementField& deformation, const SubElementField& previous_state,
                                const SubElementField& material) const {
  return standard_point_kernel(*this, deformation, previous_state, material);
}

SubElementField Truss::initial_state(const SubElementField&) const {
  return SubElementField::create(space_, truss_state_components());
}

void Truss::integrate_point(const PointArgs& p, std::span<double> out) const {
  PYM_ASSERT(p.cell != nullptr, "Truss: a point update without its cell");
  const TrussAxis axis = truss_cell_axis(*p.cell, dim_);
  // The strain names run over i ≤ j, j fastest: eps_xx, eps_xy, …, eps_yy, …
  double axial = 0.0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < dim_; ++i) {
    for (std::size_t j = i; j < dim_; ++j, ++k) {
      const double eps = p.deformation[p.kernel.deformation[k]];
      // Each off-diagonal pair is visited once, hence the factor 2. With e = (0.6, 0.8), eps_xx =
      // 0.01, eps_xy = 0.005 and eps_yy = 0, axial is 0.0036 + 0.0048 = 0.0084.
      axial += (i == j ? 1.0 : 2.0) * axis.e[i] * axis.e[j] * eps;
    }
  }
  const double e = section_value(p.material[p.kernel.material[0]], 0);
  // Assigned, not added, unlike the element blocks. The force depends on the given strain alone;
  // no previous state is read.
  out[0] = e * section_value(p.material[p.kernel.material[1]], 1) * axial;
}

}  // namespace pym
