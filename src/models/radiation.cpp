/*
 * Evaluates a radiating boundary at its Gauss points: one film matrix built on the far-field
 * temperature, one tangent built on the current temperature, and the flux itself. The two matrices
 * share the 4σ helper and are integrated by accumulate_nn, while integrate_point supplies the flux
 * state that internal_forces later weights by the shape functions. Material values pass
 * check_point before they are used, and kAbsentComponent is the marker that switches σ to the
 * built-in constant.
 */
#include "models/radiation.hpp"

#include "base/error.hpp"
#include "models/cell_geometry.hpp"
#include "models/heat_conduction.hpp"
#include "models/naming.hpp"
#include "models/parameter_check.hpp"
#include "models/transfer.hpp"

namespace pym {
namespace {

// Thermal comes first, so a lookup that answers with the first nature reports this sub-model as
// thermal, while a filter on either category keeps it.
constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Thermal, PhysicsCategory::Radiation};
constexpr std::string_view kOptional[] = {"sigma"};

// ε in [0, 1], T∞ an absolute temperature and σ, when the material carries it, zero or positive,
// at a point; `material` the positions of ε and T∞.
void check_point(std::span<const double> m, std::span<const std::uint32_t> material, std::uint32_t sigma) {
  using enum ParameterRange;
  // The owner names the law in a refusal; its first field is left empty.
  constexpr ParameterOwner owner{{}, "Radiation"};
  checked_parameter(owner, "emis", m[material[0]], UnitInterval);
  const double t_inf = m[material[1]];
  // Tested by hand instead of through checked_parameter so that the refusal can add the reason. A
  // far field of -10 is refused with the kelvin hint, while 0 is accepted and simply removes the
  // incoming term.
  if (!parameter_within(t_inf, NonNegative))
    fail_parameter(owner, "T_inf", t_inf, NonNegative, "the far-field temperature is absolute (kelvin with the "
                                                       "default sigma)");
  // The marker is not a position in `m`, so it must be tested before the read.
  if (sigma != kAbsentComponent) checked_parameter(owner, "sigma", m[sigma], NonNegative);
}

// 4σ at a point: four times "sigma" when the material carries it.
double four_sigma(std::span<const double> m, std::uint32_t at) {
  // The constant already holds the factor: 4 · 5.670374419e-8 = 2.2681497676e-7. A material value
  // is plain σ and is multiplied here.
  return at == kAbsentComponent ? kFourStefanBoltzmann : 4.0 * m[at];
}

// 4σεT³ as T·T·T·((4σ)·ε).
double point_term(double t, double four_sigma_eps) { return t * t * t * four_sigma_eps; }

// A point kernel may carry an empty optional list, and reading its first entry would then be out
// of bounds; the marker stands in for it.
std::uint32_t first_or_absent(std::span<const std::uint32_t> positions) {
  return positions.empty() ? kAbsentComponent : positions[0];
}

}  // namespace

// The order is a contract: position 0 is read as ε and position 1 as T∞ wherever the kernel's
// material positions are used.
std::vector<std::string> radiation_material_components() { return {"emis", "T_inf"}; }
std::vector<std::string> radiation_optional_material() { return {"sigma"}; }
std::vector<std::string> radiation_state_components() { return {"flux"}; }

// These lists fix what the kernel positions mean: deformation[0] is the temperature, and the
// optional position is "sigma". The second list is empty because no formula here reads a previous
// state.
PointKernelNames radiation_point_names() {
  return {{"T"}, {}, radiation_material_components(), radiation_optional_material()};
}

// `extern` gives this const object external linkage, and `constinit` guarantees constant
// initialisation, so other static initialisers can use it. The optional names are written a second
// time in kOptional and must stay equal to radiation_optional_material().
extern constinit const PhysicsKind kRadiationKind{PhysicsKind::Table{
    .name = "Radiation",
    .categories = kCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Thermal, LayoutShape::None, LayoutShape::None, LayoutShape::Thermal},
    .computed_blocks = true,
    .optional_material = kOptional,
    .variables = thermal_variables,
    .material = [](const NameContext&) { return radiation_material_components(); },
}};

// The previous state is unnamed because the tangent depends on the current temperature alone. For
// T = 300, ε = 0.8 and the default σ, the point value is 2.7e7 · 1.8145e-7 ≈ 4.90, which is then
// weighted and spread over N_a N_b.
void radiation_element_tangent(std::span<const CellGeometry> cells, const PointKernel& kernel,
                               const SubElementField& deformation, const SubElementField&,
                               const SubElementField& material, std::span<double> out) {
  PYM_ASSERT(!cells.empty() && !kernel.deformation.empty() && kernel.material.size() >= 2,
             "radiation_element_tangent: no cell or unresolved positions");
  const CellGeometry& cell = cells[0];
  const std::uint32_t sigma = first_or_absent(kernel.optional_material);
  accumulate_nn(
      cell, cell, 1,
      [&](std::size_t g, std::size_t) {
        // Material is read and checked at each Gauss point, so ε, T∞ and σ may vary within a cell.
        const auto m = material.point_slice(cell.cell(), g);
        check_point(m, kernel.material, sigma);
        const double t = deformation.point_slice(cell.cell(), g)[kernel.deformation[0]];
        return cell.integration_weight(g) * point_term(t, four_sigma(m, sigma) * m[kernel.material[0]]);
      },
      out);
}

Radiation::Radiation(SubSpaceHandle fespace, SubMeshHandle support)
    : Physics(kRadiationKind), fespace_(std::move(fespace)), support_(std::move(support)) {}

// The result of resolve_transfer_pairs is dropped: the call is there for its refusal, and it runs
// first so that an unsuitable target is reported before the support is built.
SubModelHandle radiation(const SubSpaceHandle& fespace, const Model& target) {
  const TransferPair pair[] = {{"T", "q"}};
  resolve_transfer_pairs("Radiation", target, pair);
  SpaceSupport s = space_support(fespace);
  return SubModel::make<Radiation>(fespace, std::move(s.support));
}

// Taking the names from the thermal helpers puts the film on the same unknowns as conduction. The
// literal "T" and "q" in this sub-model must follow if those names change.
std::vector<std::string> Radiation::primal_vars() const { return thermal_primal_vars(); }
std::vector<std::string> Radiation::dual_vars() const { return thermal_dual_vars(); }

// The tangent layout returns this same block, so both matrices are assembled on one pattern.
std::optional<BlockSpec> Radiation::stiffness_layout() const { return thermal_layout(fespace_, support_); }

// The flux is a scalar through the boundary, so exactly one state index is expected and it is
// weighted by N_a, not by a gradient. The state must have been filled by integrate_point
// beforehand.
void Radiation::internal_forces(const ForceArgs& args, std::span<double> out) const {
  PYM_ASSERT(args.state != nullptr && args.state_indices.size() == 1, "Radiation: internal forces without the flux");
  const PointFactor factors[] = {{args.state, args.state_indices}};
  accumulate_n_vector(args.cells[0], factors, 1, out);
}

std::string Radiation::describe() const {
  return describe_submodel("Radiation", primal_vars(), dual_vars(), support_node_count(support_));
}

ElementKernel Radiation::element_kernel(BlockKind kind, const SubElementField& material,
                                        const SubElementField* state) const {
  return standard_element_kernel(*this, kind, material, state);
}

// Equal to the tangent evaluated at T = T∞, so the matrix does not depend on the current
// temperature, and a far field at 0 gives a zero film. The optional list must have an entry here,
// but that entry may still be the absent marker, which check_point and four_sigma both handle.
void Radiation::element_matrix(const ElementArgs& args, std::span<double> out) const {
  const ElementKernel& k = args.kernel;
  PYM_ASSERT(k.material.size() >= 2 && !k.optional_material.empty(), "Radiation: the film is not resolved");
  const CellGeometry& cell = args.cells[0];
  accumulate_nn(
      cell, cell, 1,
      [&](std::size_t g, std::size_t) {
        const auto m = args.material.point_slice(cell.cell(), g);
        check_point(m, k.material, k.optional_material[0]);
        const double t_inf = m[k.material[1]];
        return cell.integration_weight(g) * (t_inf * t_inf * t_inf) *
               (four_sigma(m, k.optional_material[0]) * m[k.material[0]]);
      },
      out);
}

PointKernel Radiation::point_kernel(const SubElementField& deformation, const SubElementField& previous_state,
                                    const SubElementField& material) const {
  return build_point_kernel(radiation_point_names(), deformation, previous_state, material);
}

void Radiation::element_tangent(const ElementArgs& args, std::span<double> out) const {
  const BlockInputs& in = args.inputs;
  // All three pointers are dereferenced below to form references, so each must be set even though
  // the previous state is not read.
  PYM_ASSERT(in.deformation != nullptr && in.previous_state != nullptr && in.point_kernel != nullptr,
             "Radiation::element_tangent: no tangent inputs");
  radiation_element_tangent(args.cells, *in.point_kernel, *in.deformation, *in.previous_state, args.material, out);
}

SubElementField Radiation::initial_state(const SubElementField&) const {
  return SubElementField::create(fespace_, radiation_state_components());
}

// Gives the unweighted value that radiation_element_tangent integrates; the two must change
// together. The returned 1 matches the single entry written.
std::size_t Radiation::tangent_point(const PointArgs& args, std::span<double> out) const {
  const PointKernel& k = args.kernel;
  PYM_ASSERT(!k.deformation.empty() && k.material.size() >= 2 && !out.empty(),
             "Radiation::tangent_point: unresolved");
  const std::uint32_t sigma = first_or_absent(k.optional_material);
  check_point(args.material, k.material, sigma);
  const double t = args.deformation[k.deformation[0]];
  out[0] = point_term(t, four_sigma(args.material, sigma) * args.material[k.material[0]]);
  return 1;
}

void Radiation::integrate_point(const PointArgs& args, std::span<double> out) const {
  const PointKernel& k = args.kernel;
  PYM_ASSERT(!k.deformation.empty() && k.material.size() >= 2 && !out.empty(), "Radiation::integrate_point: unresolved");
  const std::uint32_t at = first_or_absent(k.optional_material);
  check_point(args.material, k.material, at);
  // The flux needs σ itself, so four_sigma cannot be reused here without making the flux four
  // times too large. With ε = 1, T = 400 and T∞ = 300, the flux is 5.670e-8 · 1.75e10 ≈ 992, and
  // its derivative in T is what tangent_point returns.
  const double sigma = at == kAbsentComponent ? kStefanBoltzmann : args.material[at];
  out[0] = radiative_flux(args.deformation[k.deformation[0]], args.material[k.material[0]],
                          args.material[k.material[1]], sigma);
}

}  // namespace pym
