#include "models/heat_conduction.hpp"

#include "models/naming.hpp"
#include "models/cell_geometry.hpp"
#include "models/symmetry.hpp"
#include "models/tensor.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Thermal};
constexpr std::string_view kOptional[] = {"rho", "cp"};

}  // namespace

std::vector<std::string> thermal_primal_vars() { return {"T"}; }
std::vector<std::string> thermal_dual_vars() { return {"q"}; }

std::optional<VariableNames> thermal_variables(std::span<const std::string>) {
  return VariableNames{thermal_primal_vars(), thermal_dual_vars()};
}

BlockSpec thermal_layout(SubSpaceHandle space, SubMeshHandle support) {
  return BlockSpec::single({std::move(space)}, thermal_dual_vars(), thermal_primal_vars(), std::move(support));
}

std::vector<std::string> heat_flux_names(std::size_t dim) { return axis_names("flux_", dim); }

extern constinit const PhysicsKind kHeatConductionKind{PhysicsKind::Table{
    .name = "HeatConduction",
    .categories = kCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Thermal, LayoutShape::Thermal, LayoutShape::None, LayoutShape::None},
    .computed_blocks = true,
    .optional_material = kOptional,
    .variables = thermal_variables,
    .states = [](const NameContext& c) { return heat_flux_names(c.dim); },
}};

}  // namespace pym

// ---- the record ----

namespace pym {

namespace {

// A degenerate dimension or cell size is an internal error.
void check_cell(const CellGeometry& cell) {
  PYM_ASSERT(cell.dim() >= 1 && cell.dim() <= 3, "HeatConduction: space dimension outside 1 … 3");
  PYM_ASSERT(cell.nodes_per_cell() * cell.dim() <= MAX_CELL_DOFS, "HeatConduction: too many shape gradients");
}

}  // namespace

HeatConduction::HeatConduction(SubSpaceHandle fespace, SubMeshHandle support, std::size_t dim,
                               MaterialSymmetry symmetry)
    : Physics(kHeatConductionKind),
      fespace_(std::move(fespace)),
      support_(std::move(support)),
      dim_(dim),
      symmetry_(symmetry) {}

SubModelHandle heat_conduction(const SubSpaceHandle& fespace, MaterialSymmetry symmetry) {
  check_not_model_embedded(fespace, "shape values");
  SubMeshHandle submesh;
  std::size_t dim = 0;
  {
    const auto s = fespace.read();
    submesh = s->submesh();
    dim = s->space_dim();
  }
  SubMeshHandle support = submesh.read()->to_poi1();
  return SubModel::make<HeatConduction>(fespace, std::move(support), dim, symmetry);
}

void HeatConduction::internal_forces(const ForceArgs& args, std::span<double> out) const {
  PYM_ASSERT(args.state != nullptr, "HeatConduction: internal forces without a flux state");
  const CellGeometry& cell = args.cells[0];
  check_cell(cell);
  const std::size_t n = cell.nodes_per_cell(), d = cell.dim();
  PYM_ASSERT(args.state_indices.size() >= d, "HeatConduction: flux indices shorter than the dimension");
  double grad[MAX_CELL_DOFS];
  for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
    cell.shape_gradients(g, grad);
    const double w = cell.integration_weight(g);
    const auto state = args.state->point_slice(cell.cell(), g);
    for (std::size_t a = 0; a < n; ++a) {
      double s = 0.0;
      for (std::size_t k = 0; k < d; ++k) s += grad[a * d + k] * state[args.state_indices[k]];
      out[a] += w * s;
    }
  }
}

std::string HeatConduction::describe() const {
  return describe_submodel("HeatConduction(" + std::string(symmetry_text(symmetry_)) + ")", primal_vars(),
                           dual_vars(), support_node_count(support_));
}

std::vector<std::string> HeatConduction::material_components() const {
  return conductivity_components(symmetry_, dim_);
}

ElementKernel HeatConduction::element_kernel(BlockKind kind, const SubElementField& material,
                                             const SubElementField* state) const {
  return standard_element_kernel(*this, kind, material, state);
}

void HeatConduction::element_matrix(const ElementArgs& a, std::span<double> out) const {
  const CellGeometry& cell = a.cells[0];
  check_cell(cell);
  const std::size_t n = cell.nodes_per_cell(), d = cell.dim();
  const bool isotropic = symmetry_ == MaterialSymmetry::Isotropic;
  Tensor2 k{};
  if (!isotropic) k = conductivity_tensor(a.material.point_slice(cell.cell(), 0), a.kernel.material, symmetry_, dim_);
  double grad[MAX_CELL_DOFS];
  for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
    cell.shape_gradients(g, grad);
    const double w = cell.integration_weight(g);
    if (isotropic) {
      const double wk = w * a.material.point_slice(cell.cell(), g)[a.kernel.material[0]];
      for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t q = 0; q < n; ++q) {
          double s = 0.0;
          for (std::size_t i = 0; i < d; ++i) s += grad[p * d + i] * grad[q * d + i];
          out[p * n + q] += wk * s;
        }
      }
      continue;
    }
    for (std::size_t p = 0; p < n; ++p) {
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

void HeatConduction::element_mass(const ElementArgs& a, std::span<double> out) const {
  const CellGeometry& cell = a.cells[0];
  const auto first = a.material.point_slice(cell.cell(), 0);
  const auto optional = [&](std::size_t i, const char* name, const char* what) {
    const std::uint32_t at = i < a.kernel.optional_material.size() ? a.kernel.optional_material[i] : kAbsentComponent;
    if (at == kAbsentComponent) {
      fail(std::string("HeatConduction capacity matrix: material component `") + name + "` (" + what +
           ") is required");
    }
    return first[at];
  };
  const double rho = optional(0, "rho", "density");
  const double cp = optional(1, "cp", "specific heat");
  const std::size_t n = cell.nodes_per_cell();
  double scratch[MAX_CELL_DOFS];
  for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
    const auto shape = cell.shape_values(g, scratch);
    const double w = cell.integration_weight(g) * rho * cp;
    for (std::size_t p = 0; p < n; ++p)
      for (std::size_t q = 0; q < n; ++q) out[p * n + q] += w * shape[p] * shape[q];
  }
}

std::vector<std::string> HeatConduction::stress_components() const {
  return heat_flux_names(fespace_.read()->space_dim());
}

std::vector<std::string> HeatConduction::strain_components() const { return axis_names("grad_T_", dim_); }

PointKernel HeatConduction::point_kernel(const SubElementField& deformation, const SubElementField& previous_state,
                                         const SubElementField& material) const {
  PointKernelNames names;
  names.deformation = strain_components();
  names.material = material_components();
  names.optional_material = optional_material_components();
  return build_point_kernel(names, deformation, previous_state, material);
}

SubElementField HeatConduction::initial_state(const SubElementField&) const {
  return SubElementField::create(fespace_, heat_flux_names(fespace_.read()->space_dim()));
}

void HeatConduction::integrate_point(const PointArgs& args, std::span<double> out) const {
  const std::size_t d = args.cell ? args.cell->dim() : dim_;
  PYM_ASSERT(d >= 1 && d <= 3 && args.kernel.deformation.size() >= d && out.size() >= d,
             "HeatConduction: point update outside its dimension");
  const Tensor2 k = conductivity_tensor(args.material, args.kernel.material, symmetry_, d);
  for (std::size_t i = 0; i < d; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < d; ++j) s += k[i * 3 + j] * args.deformation[args.kernel.deformation[j]];
    out[i] = s;
  }
}

}  // namespace pym
