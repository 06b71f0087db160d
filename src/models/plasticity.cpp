// Plasticity: the small-strain solid whose stress comes from a path-dependent law
// (models/plasticity/law).
#include "models/plasticity.hpp"

#include <algorithm>
#include <array>

#include "base/error.hpp"
#include "models/cell_geometry.hpp"
#include "models/continuum/continuum.hpp"
#include "models/continuum/internal_forces.hpp"
#include "models/continuum/voigt.hpp"
#include "models/naming.hpp"
#include "models/parameter_check.hpp"
#include "models/plasticity/law.hpp"
#include "models/tensor.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Mechanical};

constexpr const char* kSuffixes[6] = {"xx", "yy", "zz", "yz", "xz", "xy"};

std::vector<std::string> six(const char* prefix) {
  std::vector<std::string> out;
  for (const char* s : kSuffixes) out.push_back(std::string(prefix) + s);
  return out;
}

bool has_out_of_plane(std::size_t dim, Kinematics k) { return dim == 2 && k != Kinematics::Axisymmetric; }

void append(std::vector<std::string>& out, std::vector<std::string> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

extern constinit const PhysicsKind kPlasticityKind{PhysicsKind::Table{
    .name = "Plasticity",
    .categories = kCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Continuum, LayoutShape::Continuum, LayoutShape::Continuum, LayoutShape::Continuum},
    .computed_blocks = true,
    .optional_source = OptionalSource::ByPlasticityLaw,
    .variables = continuum_variables,
    .states = [](const NameContext& c) { return continuum_state_components(c.dim, c.axisymmetric); },
}};

std::vector<std::string> plasticity_state_names(std::size_t dim, Kinematics kinematics, std::uint8_t law) {
  std::vector<std::string> out = stress_component_names(dim, kinematics);
  append(out, six("eps_p_"));
  out.emplace_back("p");
  append(out, six("eps_"));
  if (has_out_of_plane(dim, kinematics)) out.emplace_back("sigma_zz");
  append(out, plasticity_law(law).internal_variables());
  return out;
}

std::vector<std::string> plasticity_previous_state_names(std::size_t dim, Kinematics kinematics, std::uint8_t law) {
  std::vector<std::string> out = six("eps_");
  append(out, stress_component_names(dim, kinematics));
  if (has_out_of_plane(dim, kinematics)) out.emplace_back("sigma_zz");
  append(out, six("eps_p_"));
  out.emplace_back("p");
  append(out, plasticity_law(law).internal_variables());
  return out;
}

namespace {

// What a point reads: the end-of-step strain, the previous state and the material.
struct PointInput {
  Vec6 strain{};
  std::array<double, kMaxInternal> internal{};
  LawState state;
  LawMaterial material;
};

class PlasticityRecord final : public ContinuumSolid {
 public:
  explicit PlasticityRecord(Continuum c)
      : ContinuumSolid(kPlasticityKind, std::move(c)), law_(&plasticity_law(continuum().physics_byte)) {}

  const PlasticityLaw& law() const { return *law_; }

  std::string describe() const override {
    const std::string_view details[] = {kinematics_text(continuum().kinematics)};
    return describe_with(details);
  }

  std::vector<std::string> material_components() const override { return law_->material_components(); }
  std::vector<std::string> optional_material_components() const override {
    return law_->optional_material_components();
  }

  // The isotropic elastic stiffness of E and ν at each point, whatever the law, once the law
  // accepts the point's material.
  void element_matrix(const ElementArgs& args, std::span<double> out) const override {
    isotropic_element_matrix(args, out);
  }

  void check_stiffness_material(std::span<const double> values, const ElementKernel& kernel) const override {
    law_->check_material(LawMaterial::of(values, kernel.material, kernel.optional_material));
  }

  void element_tangent(const ElementArgs& args, std::span<double> out) const override {
    const CellGeometry& cell = args.cells[0];
    const BlockInputs& in = args.inputs;
    PYM_ASSERT(in.deformation != nullptr && in.previous_state != nullptr && in.point_kernel != nullptr,
               "Plasticity::element_tangent: no tangent inputs");
    std::array<double, 36> compact, d;
    for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
      const PointArgs p{&cell,
                        g,
                        *in.point_kernel,
                        in.deformation->point_slice(cell.cell(), g),
                        in.previous_state->point_slice(cell.cell(), g),
                        args.material.point_slice(cell.cell(), g),
                        in.dt};
      std::size_t n = 0;
      try {
        n = tangent_point(p, compact);
      } catch (ParameterRefusal& refusal) {
        refusal.set_gauss(g);
        throw;
      }
      d.fill(0.0);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) d[i * 6 + j] = compact[i * n + j];
      add_stiffness_at_point(cell, g, continuum().kinematics, d, out);
    }
  }

  std::vector<std::string> stress_components() const override {
    return plasticity_state_names(continuum().space_dim, continuum().kinematics, continuum().physics_byte);
  }
  std::vector<std::string> internal_variables() const override {
    return plasticity_previous_state_names(continuum().space_dim, continuum().kinematics, continuum().physics_byte);
  }

  PointKernel point_kernel(const SubElementField& deformation, const SubElementField& previous_state,
                           const SubElementField& material) const override {
    return solid_point_kernel(internal_variables(), deformation, previous_state, material);
  }

  bool is_rate_dependent() const override { return law_->is_rate_dependent(); }
  bool needs_local_iterations() const override { return law_->needs_local_iterations(); }

  SubElementField initial_state(const SubElementField& material) const override {
    const SubSpaceHandle& space = continuum().space;
    std::size_t cells = 0, points = 0;
    {
      auto s = space.read();
      cells = s->cell_count();
      points = s->gauss_count();
    }
    if (material.cell_count() != cells || material.gauss_count() != points) {
      fail("material: " + std::to_string(material.cell_count()) + " cells × " +
           std::to_string(material.gauss_count()) + " Gauss points, but this FE subspace has " +
           std::to_string(cells) + " × " + std::to_string(points));
    }
    SubElementField state = SubElementField::create(space, stress_components());
    const std::vector<std::string> seeds = law_->initial_state_components();
    const std::vector<std::string> vars = law_->internal_variables();
    for (std::size_t k = 0; k < std::min(seeds.size(), vars.size()); ++k) {
      const std::size_t to = position(state.components(), vars[k]);
      const std::size_t from = position(material.components(), seeds[k]);
      for (std::size_t c = 0; c < cells; ++c)
        for (std::size_t g = 0; g < points; ++g) state.point_slice_mut(c, g)[to] = material.point_slice(c, g)[from];
    }
    return state;
  }

  std::size_t tangent_point(const PointArgs& args, std::span<double> out) const override {
    PointInput in;
    read_point(args, in);
    const PointUpdate u = law_->integrate_point(in.strain, in.state, in.material, continuum().kinematics, args.dt);
    std::array<double, 13 + kMaxInternal> update{};
    std::copy(u.update.stress.begin(), u.update.stress.end(), update.begin());
    std::copy(u.update.plastic_strain.begin(), u.update.plastic_strain.end(), update.begin() + 6);
    update[12] = u.update.p;
    std::copy_n(u.update.internal.begin(), u.update.internal_count, update.begin() + 13);
    if (!all_finite(update)) fail_point(args, in, "the integrated state", update);
    const Tangent6 c = law_->consistent_tangent(u.strain, in.state, in.material, args.dt);
    if (!all_finite(c)) fail_point(args, in, "the tangent", c);
    std::array<double, 36> d;
    const std::size_t n = reduce_stiffness(c, reduction(), d);
    PYM_ASSERT(out.size() >= n * n, "Plasticity::tangent_point: output shorter than n × n");
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) out[i * n + j] = d[i * 6 + j];
    return n;
  }

  void integrate_point(const PointArgs& args, std::span<double> out) const override {
    PointInput in;
    read_point(args, in);
    const Continuum& c = continuum();
    const PointUpdate u = law_->integrate_point(in.strain, in.state, in.material, c.kinematics, args.dt);
    const std::span<const std::size_t> pos = setting_positions(c.space_dim, c.kinematics);
    const std::size_t n_internal = law_->internal_variables().size();
    const bool zz = has_out_of_plane(c.space_dim, c.kinematics);
    PYM_ASSERT(out.size() >= pos.size() + 13 + (zz ? 1 : 0) + n_internal,
               "Plasticity::integrate_point: output shorter than the state");
    std::size_t k = 0;
    for (std::size_t i : pos) out[k++] = u.update.stress[i];
    for (double v : u.update.plastic_strain) out[k++] = v;
    out[k++] = u.update.p;
    for (double v : u.strain) out[k++] = v;
    if (zz) out[k++] = u.update.stress[2];
    for (std::size_t i = 0; i < std::min(n_internal, u.update.internal_count); ++i) out[k++] = u.update.internal[i];
    if (!all_finite(out.first(k))) fail_point(args, in, "the integrated state", out.first(k));
  }

 private:
  static std::size_t position(std::span<const std::string> names, const std::string& name) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    fail("unknown component: " + name);
  }

  Kinematics reduction() const {
    return continuum().space_dim == 2 ? continuum().kinematics : Kinematics::Full3D;
  }

  void read_point(const PointArgs& args, PointInput& in) const {
    const Continuum& c = continuum();
    const PointKernel& k = args.kernel;
    in.material = LawMaterial::of(args.material, k.material, k.optional_material);
    const std::span<const std::size_t> pos = setting_positions(c.space_dim, c.kinematics);
    for (std::size_t i = 0; i < pos.size(); ++i) in.strain[pos[i]] = args.deformation[k.deformation[i]];
    if (c.kinematics == Kinematics::PlaneStrain) in.strain[2] = held_out_of_plane_strain(args);
    const std::span<const std::uint32_t> prev = k.previous_state;
    auto at = [&](std::size_t i) { return args.previous_state[prev[i]]; };
    std::size_t r = 0;
    for (std::size_t i = 0; i < 6; ++i) in.state.strain[i] = at(r++);
    for (std::size_t i : pos) in.state.stress[i] = at(r++);
    if (has_out_of_plane(c.space_dim, c.kinematics)) in.state.stress[2] = at(r++);
    for (std::size_t i = 0; i < 6; ++i) in.state.plastic_strain[i] = at(r++);
    in.state.p = at(r++);
    const std::size_t n_internal = prev.size() - r;
    PYM_ASSERT(n_internal <= kMaxInternal, "Plasticity: more than eight internal variables");
    for (std::size_t i = 0; i < n_internal; ++i) in.internal[i] = at(r++);
    in.state.internal = std::span<const double>(in.internal.data(), n_internal);
    // Named with its cell and point before a law reads it (a return or a plane-stress iteration may
    // refuse it for a reason of its own).
    if (!all_finite(in.strain)) fail_point(args, in, "the strain read", in.strain);
  }

  // A non-finite strain read, or a finite material that drove the law out of range.
  [[noreturn]] void fail_point(const PointArgs& args, const PointInput& in, std::string_view what,
                               std::span<const double> result) const {
    if (!all_finite(in.strain)) {
      what = "the strain read";
      result = in.strain;
    }
    const std::vector<std::string> names = law_->material_components();
    std::vector<double> values;
    for (std::size_t i = 0; i < names.size(); ++i) values.push_back(in.material.at(i));
    fail_non_finite(ParameterOwner{"plasticity", law_->name()}, what,
                    args.cell->cell_text() + ", Gauss point " + std::to_string(args.gauss), result, names, values);
  }

  const PlasticityLaw* law_;
};

}  // namespace

SubModelHandle plasticity_sub_model(const SubSpaceHandle& space, Kinematics kinematics, const PlasticityLaw& law) {
  return SubModel::make<PlasticityRecord>(
      continuum_sub_model(space, kinematics, "Plasticity", plasticity_law_index(law)));
}

SubModelHandle plasticity_from_record(Continuum record) {
  PYM_ASSERT(record.physics_byte < plasticity_laws().size(), "plasticity_from_record: law index past the catalogue");
  return SubModel::make<PlasticityRecord>(std::move(record));
}

}  // namespace pym
