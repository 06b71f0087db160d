#include "models/physics_table.hpp"

#include "base/error.hpp"

namespace pym {
namespace {

using C = PhysicsCategory;
using L = LayoutShape;

constexpr PhysicsCategory kThermal[] = {C::Thermal};
constexpr PhysicsCategory kConstraint[] = {C::Constraint};
constexpr PhysicsCategory kMechanical[] = {C::Mechanical};
constexpr PhysicsCategory kDiffusion[] = {C::Diffusion};
constexpr PhysicsCategory kRadiative[] = {C::Thermal, C::Radiation};
constexpr PhysicsCategory kOwnTags[] = {C::Mechanical, C::Thermal, C::Constraint,
                                        C::Other,      C::Diffusion, C::Radiation};

constexpr std::string_view kHeatOptional[] = {"rho", "cp"};
constexpr std::string_view kRhoOnly[] = {"rho"};
constexpr std::string_view kContinuumOptional[] = {"alpha", "rho"};
constexpr std::string_view kFickOptional[] = {"poro"};
constexpr std::string_view kRadiationOptional[] = {"sigma"};

constexpr std::array<L, 4> kNoLayouts = {L::None, L::None, L::None, L::None};

// Indexed by PhysicsKind.
const std::array<PhysicsTraits, kPhysicsKindCount> kTraits = {{
    {PhysicsKind::HeatConduction, kThermal, false, true, true, false,
     {L::Thermal, L::Thermal, L::None, L::None}, false, OptionalSource::Fixed, kHeatOptional},
    {PhysicsKind::BoundaryTransfer, {}, true, true, false, false,
     {L::Own, L::None, L::None, L::None}, false, OptionalSource::Fixed, {}},
    {PhysicsKind::Dirichlet, kConstraint, false, false, false, true, kNoLayouts, false,
     OptionalSource::Fixed, {}},
    {PhysicsKind::Mpc, kConstraint, false, false, false, true, kNoLayouts, false, OptionalSource::Fixed, {}},
    {PhysicsKind::Embedded, kConstraint, false, false, false, true, kNoLayouts, false,
     OptionalSource::Fixed, {}},
    {PhysicsKind::Contact, kConstraint, false, false, false, true, kNoLayouts, false,
     OptionalSource::Fixed, {}},
    {PhysicsKind::Truss, kMechanical, false, true, true, false,
     {L::Continuum, L::Continuum, L::Continuum, L::None}, false, OptionalSource::Fixed, kRhoOnly},
    {PhysicsKind::Elasticity, kMechanical, false, true, true, false,
     {L::Continuum, L::Continuum, L::Continuum, L::Continuum}, false, OptionalSource::Fixed, kContinuumOptional},
    {PhysicsKind::Plasticity, kMechanical, false, true, true, false,
     {L::Continuum, L::Continuum, L::Continuum, L::Continuum}, false, OptionalSource::ByPlasticityLaw, {}},
    {PhysicsKind::Damage, kMechanical, false, true, true, false,
     {L::Continuum, L::Continuum, L::Continuum, L::None}, false, OptionalSource::Fixed, kContinuumOptional},
    {PhysicsKind::Timoshenko, kMechanical, false, true, true, false,
     {L::Beam, L::Beam, L::ByBeam, L::None}, false, OptionalSource::ByBeam, {}},
    {PhysicsKind::Fick, kDiffusion, false, true, true, false, {L::Own, L::Own, L::None, L::None}, false,
     OptionalSource::Fixed, kFickOptional},
    {PhysicsKind::InterfaceTransfer, {}, true, true, false, false, kNoLayouts, false,
     OptionalSource::Fixed, {}},
    {PhysicsKind::Radiation, kRadiative, false, true, true, false,
     {L::Thermal, L::None, L::None, L::Thermal}, false, OptionalSource::Fixed, kRadiationOptional},
    {PhysicsKind::Bernoulli, kMechanical, false, true, true, false,
     {L::Own, L::Own, L::OwnByBeam, L::None}, false, OptionalSource::ByBeam, {}},
    {PhysicsKind::Shell, kMechanical, false, true, true, false, {L::Own, L::None, L::None, L::None}, false,
     OptionalSource::ByShellTheory, {}},
    {PhysicsKind::Flux, {}, true, true, false, false, kNoLayouts, true, OptionalSource::Fixed, {}},
}};

std::vector<std::string> owned(std::span<const std::string_view> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

std::vector<std::string> prefixed_axes(std::string_view prefix, std::size_t dim) {
  std::vector<std::string> out;
  out.reserve(dim);
  for (std::size_t a = 0; a < dim; ++a) out.push_back(std::string(prefix) + std::string(axis_letter(a)));
  return out;
}

std::vector<std::string> with_prefix(std::string_view prefix, std::span<const std::string> names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(std::string(prefix) + n);
  return out;
}

std::string joined(std::span<const std::string> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

std::string var_lines(std::span<const std::string> primals, std::span<const std::string> duals) {
  return "\n  primal var(s): " + joined(primals) + "\n  dual var(s):   " + joined(duals);
}

}  // namespace

const PhysicsTraits& physics_traits(PhysicsKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  PYM_ASSERT(i < kTraits.size(), "physics_traits: unknown physics kind");
  return kTraits[i];
}

std::span<const PhysicsCategory> own_category_list(PhysicsCategory category) {
  const auto i = static_cast<std::size_t>(category);
  PYM_ASSERT(i < std::size(kOwnTags), "own_category_list: a physics stores a tag among the first six");
  return std::span<const PhysicsCategory>(kOwnTags + i, 1);
}

LayoutShape layout_shape(PhysicsKind kind, BlockKind block, BeamConfiguration beam) {
  const LayoutShape s = physics_traits(kind).layouts[static_cast<std::size_t>(block)];
  const bool planar = beam == BeamConfiguration::Planar1D;
  if (s == L::ByBeam) return planar ? L::None : L::Beam;
  if (s == L::OwnByBeam) return planar ? L::None : L::Own;
  return s;
}

// ---- Variable names ----

std::string_view axis_letter(std::size_t axis) {
  static constexpr std::string_view kLetters[] = {"x", "y", "z"};
  PYM_ASSERT(axis < 3, "axis_letter: axis past the third");
  return kLetters[axis];
}

std::vector<std::string> displacement_vars(std::size_t dim) { return prefixed_axes("u_", dim); }
std::vector<std::string> force_vars(std::size_t dim) { return prefixed_axes("f_", dim); }
std::vector<std::string> thermal_primal_vars() { return {"T"}; }
std::vector<std::string> thermal_dual_vars() { return {"q"}; }

std::vector<std::string> beam_primal_vars(BeamConfiguration config) {
  switch (config) {
    case BeamConfiguration::Planar1D:
      return {"w", "theta"};
    case BeamConfiguration::Frame2D:
      return {"u_x", "u_y", "r_z"};
    case BeamConfiguration::Frame3D:
      return shell_primal_vars();
  }
  panic("beam_primal_vars: unknown configuration");
}

std::vector<std::string> beam_dual_vars(BeamConfiguration config) {
  switch (config) {
    case BeamConfiguration::Planar1D:
      return {"f_w", "m_theta"};
    case BeamConfiguration::Frame2D:
      return {"f_x", "f_y", "m_z"};
    case BeamConfiguration::Frame3D:
      return shell_dual_vars();
  }
  panic("beam_dual_vars: unknown configuration");
}

std::vector<std::string> shell_primal_vars() { return {"u_x", "u_y", "u_z", "r_x", "r_y", "r_z"}; }
std::vector<std::string> shell_dual_vars() { return {"f_x", "f_y", "f_z", "m_x", "m_y", "m_z"}; }
std::vector<std::string> fick_primal_vars(std::string_view species) { return {"c_" + std::string(species)}; }
std::vector<std::string> fick_dual_vars(std::string_view species) { return {"j_" + std::string(species)}; }
std::vector<std::string> contact_primal_vars() { return {"lambda_contact"}; }
std::vector<std::string> contact_dual_vars() { return {"contact_gap"}; }
std::vector<std::string> mpc_primal_vars() { return {"lambda_mpc"}; }
std::vector<std::string> mpc_dual_vars() { return {"mpc_rhs"}; }
std::string multiplier_name(std::string_view variable) { return "lambda_" + std::string(variable); }
std::string imposed_value_name(std::string_view variable) { return "imposed_" + std::string(variable); }

// ---- Layouts ----

BlockSpec thermal_layout(SubSpaceHandle space, SubMeshHandle support) {
  return BlockSpec::single({std::move(space)}, thermal_dual_vars(), thermal_primal_vars(), std::move(support));
}

BlockSpec continuum_layout(SubSpaceHandle space, SubMeshHandle support, std::size_t dim) {
  return BlockSpec::single({std::move(space)}, force_vars(dim), displacement_vars(dim), std::move(support));
}

BlockSpec beam_layout(SubSpaceHandle space, SubMeshHandle support, BeamConfiguration config) {
  return BlockSpec::single({std::move(space)}, beam_dual_vars(config), beam_primal_vars(config), std::move(support));
}

// ---- Material lists ----

std::vector<std::string> fixed_optional_material(PhysicsKind kind) {
  const PhysicsTraits& t = physics_traits(kind);
  PYM_ASSERT(t.optional_source == OptionalSource::Fixed, "fixed_optional_material: the list depends on the record");
  return owned(t.optional_material);
}

std::vector<std::string> beam_optional_material(BeamConfiguration config) {
  if (config == BeamConfiguration::Planar1D) return {"A", "rho"};
  return {"rho"};
}

std::vector<std::string> shell_optional_material(bool kirchhoff) {
  if (kirchhoff) return {"rho"};
  return {"rho", "k_s"};
}

std::vector<std::string> truss_material_components() { return {"E", "A"}; }
std::vector<std::string> radiation_material_components() { return {"emis", "T_inf"}; }
std::vector<std::string> radiation_optional_material() { return {"sigma"}; }

std::vector<std::string> boundary_transfer_material_components(std::span<const std::string> primals) {
  std::vector<std::string> out = with_prefix("h_", primals);
  for (std::string& a : with_prefix("a_ext_", primals)) out.push_back(std::move(a));
  return out;
}

std::vector<std::string> flux_material_components(std::string_view dual) { return {"phi_" + std::string(dual)}; }

std::vector<std::string> gurson_material_components() {
  return {"E", "nu", "sigma_y", "q_1", "q_2", "q_3", "f_0", "f_c", "f_f"};
}

// ---- State components ----

std::vector<std::string> tensor_component_names(std::string_view prefix, std::size_t dim) {
  PYM_ASSERT(dim <= 3, "tensor_component_names: dimension past 3");
  std::vector<std::string> out;
  out.reserve(dim * (dim + 1) / 2);
  for (std::size_t i = 0; i < dim; ++i)
    for (std::size_t j = i; j < dim; ++j)
      out.push_back(std::string(prefix) + "_" + std::string(axis_letter(i)) + std::string(axis_letter(j)));
  return out;
}

std::vector<std::string> stress_component_names(std::size_t dim, Kinematics kinematics) {
  if (dim != 2) return {"sigma_xx", "sigma_yy", "sigma_zz", "sigma_yz", "sigma_xz", "sigma_xy"};
  if (kinematics == Kinematics::Axisymmetric) return {"sigma_xx", "sigma_yy", "sigma_zz", "sigma_xy"};
  return {"sigma_xx", "sigma_yy", "sigma_xy"};
}

std::vector<std::string> continuum_state_components(std::size_t dim, bool axisymmetric) {
  std::vector<std::string> out = tensor_component_names("sigma", dim);
  if (axisymmetric) out.emplace_back("sigma_zz");
  return out;
}

std::vector<std::string> heat_flux_names(std::size_t dim) { return prefixed_axes("flux_", dim); }
std::vector<std::string> truss_state_components() { return {"n"}; }
std::vector<std::string> radiation_state_components() { return {"flux"}; }

std::vector<std::string> bernoulli_state_components(BeamConfiguration config) {
  switch (config) {
    case BeamConfiguration::Planar1D:
      return {"M"};
    case BeamConfiguration::Frame2D:
      return {"N", "M"};
    case BeamConfiguration::Frame3D:
      return {"N", "M_y", "M_z", "T"};
  }
  panic("bernoulli_state_components: unknown configuration");
}

std::vector<std::string> shell_state_components(bool kirchhoff) {
  std::vector<std::string> out = {"N_xx", "N_yy", "N_xy", "M_xx", "M_yy", "M_xy", "M_drill"};
  if (!kirchhoff) {
    out.emplace_back("Q_xz");
    out.emplace_back("Q_yz");
  }
  return out;
}

std::vector<std::string> interface_jump_names(std::span<const std::string> primals) {
  return with_prefix("jump_", primals);
}

// ---- Point-kernel names ----

PointKernelNames radiation_point_names() {
  return {{"T"}, {}, radiation_material_components(), radiation_optional_material()};
}

PointKernelNames bernoulli_point_names(BeamConfiguration config) {
  switch (config) {
    case BeamConfiguration::Planar1D:
      return {{"kappa"}, {}, {"E", "I"}, {"A", "rho"}};
    case BeamConfiguration::Frame2D:
      return {{"eps", "kappa"}, {}, {"E", "A", "I"}, {"rho"}};
    case BeamConfiguration::Frame3D:
      return {{"eps", "kappa_y", "kappa_z", "torsion"}, {}, {"E", "A", "I_y", "I_z", "J", "G"}, {"rho"}};
  }
  panic("bernoulli_point_names: unknown configuration");
}

// ---- Texts ----

std::string plain_type_label(std::string_view name) { return "SubModel<" + std::string(name) + ">"; }

std::size_t support_node_count(const SubMeshHandle& support) { return support.read()->cell_count(); }

std::string describe_submodel(std::string_view head, std::span<const std::string> primals,
                              std::span<const std::string> duals, std::size_t support_nodes) {
  return "SubModel<" + std::string(head) + ">" + var_lines(primals, duals) + "\n  support: " +
         std::to_string(support_nodes) + " node(s)";
}

std::string describe_head(PhysicsKind kind, std::span<const std::string_view> details) {
  std::string out(physics_kind_name(kind));
  if (details.empty()) return out;
  out += '(';
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (i > 0) out += ", ";
    out += details[i];
  }
  out += ')';
  return out;
}

std::string describe_interface(std::span<const std::string> primals, std::span<const std::string> duals,
                               std::size_t pairs) {
  return "SubModel<InterfaceTransfer>" + var_lines(primals, duals) + "\n  interface: " + std::to_string(pairs) +
         " facing cell pair(s)";
}

std::string describe_flux(PhysicsCategory category, std::size_t cells, std::string_view dual) {
  return "Flux<" + std::string(physics_category_word(category)) + "> sur " + std::to_string(cells) +
         " maille(s) → " + std::string(dual);
}

// ---- Bernoulli bending block ----

void add_bernoulli_bending(double ei, double half_length, std::span<const double> d2h, double weight,
                           std::span<double, 16> block) {
  PYM_ASSERT(d2h.size() >= 4, "add_bernoulli_bending: a row of second derivatives holds fewer than four values");
  const double h = half_length;
  double b[4];
  for (std::size_t k = 0; k < 4; ++k) {
    const double v = (k % 2 == 1) ? d2h[k] * h : d2h[k];
    b[k] = v / (h * h);
  }
  const double scale = ei * weight;
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) block[i * 4 + j] += scale * b[i] * b[j];
}

}  // namespace pym
