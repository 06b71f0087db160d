// Damage: the small-strain solid whose stress a damage law (models/damage/law) softens.
#include "models/damage.hpp"

#include <array>

#include "base/error.hpp"
#include "models/cell_geometry.hpp"
#include "models/continuum/continuum.hpp"
#include "models/continuum/internal_forces.hpp"
#include "models/continuum/voigt.hpp"
#include "models/damage/law.hpp"
#include "models/tensor.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Mechanical};

}  // namespace

// `extern` gives this constant external linkage, and `constinit` guarantees that it is initialised
// at compile time, so no start-up order affects it.
extern constinit const PhysicsKind kDamageKind{PhysicsKind::Table{
    .name = "Damage",
    .categories = kCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Continuum, LayoutShape::Continuum, LayoutShape::Continuum, LayoutShape::None},
    .computed_blocks = true,
    .optional_material = kContinuumOptionalMaterial,
    .variables = continuum_variables,
}};

// This order is a contract with DamageRecord::integrate_point, which writes its output by
// position: stresses, the damage, then the internal variables. Change both together.
std::vector<std::string> damage_state_names(std::size_t dim, Kinematics kinematics, std::uint8_t law) {
  std::vector<std::string> out = stress_component_names(dim, kinematics);
  out.emplace_back("damage");
  for (std::string& v : damage_law(law).internal_variables()) out.push_back(std::move(v));
  return out;
}

namespace {

// Binds a continuum record to one damage law. The record stores the law as an index in its physics
// byte; the object keeps the resolved pointer, which it does not own, and forwards material names,
// checks and updates to it.
class DamageRecord final : public ContinuumSolid {
 public:
  // The base is initialised first and takes over `c`, so the law index is read back through
  // continuum() rather than from the moved-from argument.
  explicit DamageRecord(Continuum c)
      : ContinuumSolid(kDamageKind, std::move(c)), law_(&damage_law(continuum().physics_byte)) {}

  std::string describe() const override {
    const std::string_view details[] = {kinematics_text(continuum().kinematics), law_->name()};
    return describe_with(details);
  }

  std::vector<std::string> material_components() const override {
    return law_->material_components(continuum().space_dim);
  }

  // The isotropic elastic stiffness of E and ν at each point, whatever the law, once the law
  // accepts the point's material.
  void element_matrix(const ElementArgs& args, std::span<double> out) const override {
    isotropic_element_matrix(args, out);
  }

  void check_stiffness_material(std::span<const double> values, const ElementKernel& kernel) const override {
    law_->check_material(DamageMaterial{values, kernel.material}, continuum().space_dim);
  }

  // Returns the whole stored state, with the damage and the internal variables after the stresses.
  std::vector<std::string> stress_components() const override {
    return damage_state_names(continuum().space_dim, continuum().kinematics, continuum().physics_byte);
  }
  std::vector<std::string> internal_variables() const override { return law_->internal_variables(); }

  PointKernel point_kernel(const SubElementField& deformation, const SubElementField& previous_state,
                           const SubElementField& material) const override {
    return solid_point_kernel(internal_variables(), deformation, previous_state, material);
  }

  // Gathers the strain into a full tensor, completes its zz entry where the setting does not store
  // one, lets the law update it, and packs the result in the order of damage_state_names.
  void integrate_point(const PointArgs& args, std::span<double> out) const override {
    const Continuum& c = continuum();
    const PointKernel& k = args.kernel;
    const std::span<const std::size_t> pos = setting_positions(c.space_dim, c.kinematics);
    // Two material indices are the minimum because the plane-stress branch reads ν at index 1.
    PYM_ASSERT(k.deformation.size() >= pos.size() && k.material.size() >= 2,
               "Damage::integrate_point: the point kernel is not resolved");
    Sym6 strain{};
    // Shears stay tensor components, as the laws expect, unlike the doubled ones of
    // engineering_strain. In a plane setting the three values go to entries 0, 1 and 5.
    for (std::size_t i = 0; i < pos.size(); ++i) strain[pos[i]] = args.deformation[k.deformation[i]];
    if (c.kinematics == Kinematics::PlaneStress) {
      const double nu = args.material[k.material[1]];
      // Solves λ·tr(ε) + 2μ·ε_zz = 0, so the undamaged out-of-plane stress vanishes. With ν = 0.25
      // and ε_xx + ε_yy = 0.003, ε_zz is −0.001.
      strain[2] = -nu / (1.0 - nu) * (strain[0] + strain[1]);
    } else if (c.kinematics == Kinematics::PlaneStrain) {
      strain[2] = held_out_of_plane_strain(args);
    }
    // The history may be empty; the law then receives an empty span and chooses its own starting
    // values, as damage_tc does with its initial thresholds.
    const std::size_t n_prev = k.previous_state.size();
    PYM_ASSERT(n_prev <= kMaxDamageInternal, "Damage: more than eight internal variables");
    std::array<double, kMaxDamageInternal> prev{};
    for (std::size_t i = 0; i < n_prev; ++i) prev[i] = args.previous_state[k.previous_state[i]];
    const DamageUpdate u = law_->update(strain, std::span<const double>(prev.data(), n_prev),
                                        DamageMaterial{args.material, k.material}, c.space_dim);
    // The required length is known only after the update, since the law reports how many variables
    // it wrote. Plane damage_tc needs 3 + 1 + 4 = 8 entries.
    PYM_ASSERT(out.size() >= pos.size() + 1 + u.count, "Damage::integrate_point: output shorter than the state");
    std::size_t at = 0;
    // The same positions that scattered the strain select the stresses, so plane settings do not
    // store σ_zz.
    for (std::size_t i : pos) out[at++] = u.stress[i];
    out[at++] = u.damage;
    for (std::size_t i = 0; i < u.count; ++i) out[at++] = u.state[i];
    // Only the entries just written are tested. Names and values for the message are collected
    // inside this branch, so a finite result does not pay for those allocations.
    if (!all_finite(out.first(at))) {
      const std::vector<std::string> names = law_->material_components(c.space_dim);
      std::vector<double> values;
      // The second bound keeps the lookup inside the resolved indices if the law names more
      // components than the kernel holds.
      for (std::size_t i = 0; i < names.size() && i < k.material.size(); ++i)
        values.push_back(args.material[k.material[i]]);
      fail_non_finite(ParameterOwner{"damage", law_->name()}, "the integrated state",
                      args.cell->cell_text() + ", Gauss point " + std::to_string(args.gauss), out.first(at), names,
                      values);
    }
  }

 private:
  const DamageLaw* law_;
};

}  // namespace

SubModelHandle damage_sub_model(const SubSpaceHandle& space, Kinematics kinematics, const DamageLaw& law) {
  // The law travels as its catalogue index inside the record, and the DamageRecord constructor
  // turns it back into a table.
  return SubModel::make<DamageRecord>(continuum_sub_model(space, kinematics, "Damage", damage_law_index(law)));
}

SubModelHandle damage_from_record(Continuum record) {
  // Checked before construction, because the constructor immediately looks the law up by this
  // byte.
  PYM_ASSERT(record.physics_byte < damage_laws().size(), "damage_from_record: law index past the catalogue");
  return SubModel::make<DamageRecord>(std::move(record));
}

}  // namespace pym
