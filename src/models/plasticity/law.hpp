// Plasticity laws: one stateless table per law, gathered in a catalogue whose order is the law
// index a Plasticity sub-model stores.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/option_enums.hpp"
#include "models/parameter_check.hpp"

namespace pym {

// Six stress or strain entries xx, yy, zz, yz, xz, xy, shears as tensor components.
using Vec6 = std::array<double, 6>;
// Row = stress entry, column = strain entry; shear columns map engineering shears (γ = 2ε).
using Tangent6 = std::array<double, 36>;

inline constexpr std::size_t kMaxInternal = 8;

// The material a law reads at a point: values, the positions of its required and optional
// components in them (kAbsentComponent for an optional one the field lacks), and the Lamé
// constants of the first two required ones (E, ν).
struct LawMaterial {
  std::span<const double> values;
  std::span<const std::uint32_t> required;
  std::span<const std::uint32_t> optional;
  double lambda = 0.0;
  double mu = 0.0;

  double at(std::size_t k) const { return values[required[k]]; }
  static LawMaterial of(std::span<const double> values, std::span<const std::uint32_t> required,
                        std::span<const std::uint32_t> optional);
};

// The converged state at the start of the step.
struct LawState {
  std::span<const double> internal;  // at most kMaxInternal
  Vec6 strain{};
  Vec6 stress{};
  Vec6 plastic_strain{};
  double p = 0.0;
};

// A return mapping's result.
struct LawUpdate {
  std::array<double, kMaxInternal> internal{};
  std::size_t internal_count = 0;
  Vec6 stress{};
  Vec6 plastic_strain{};
  double p = 0.0;
};

// A point update: the return and the strain it used (under plane stress with the solved ε_zz and
// zero ε_yz, ε_xz).
struct PointUpdate {
  LawUpdate update;
  Vec6 strain{};
};

class PlasticityLaw {
 public:
  // What a law file fills in.
  struct Table {
    std::string_view name{};
    std::span<const std::string_view> material{};           // required; "E", "nu" first
    std::span<const ParameterRange> ranges{};                // of each required component, in order
    std::span<const std::string_view> optional_material{};
    std::span<const std::string_view> internal_variables{};
    std::span<const std::string_view> initial_state{};  // material components seeding the internal variables
    bool rate_dependent = false;
    bool local_iterations = false;
    // The numerical tangent's step relative to max|ε|: a law whose return is smooth in the strain
    // only to a coarser level than its rounding takes a larger one.
    double tangent_step = 1e-6;
    // The bounds that tie parameters together, after the ranges; throws the law's Error.
    void (*check_bounds)(const LawMaterial& m) = nullptr;
    // From a trial stress; throws the law's Error.
    LawUpdate (*return_mapping)(const PlasticityLaw& law, const Vec6& trial, const LawState& a,
                                const LawMaterial& m, double dt) = nullptr;
    // The consistent tangent at a trial stress, when the law has one in closed form.
    std::optional<Tangent6> (*closed_form_tangent)(const Vec6& trial, const LawState& a,
                                                   const LawMaterial& m) = nullptr;
  };

  // Built at compile time only, where an incomplete table stops the compilation (see below).
  consteval explicit PlasticityLaw(const Table& t) : t_(t) { check_table(t); }
  PlasticityLaw(const PlasticityLaw&) = delete;
  PlasticityLaw& operator=(const PlasticityLaw&) = delete;

  std::string_view name() const { return t_.name; }
  std::vector<std::string> material_components() const { return owned(t_.material); }
  std::vector<std::string> optional_material_components() const { return owned(t_.optional_material); }
  std::vector<std::string> internal_variables() const { return owned(t_.internal_variables); }
  std::vector<std::string> initial_state_components() const { return owned(t_.initial_state); }
  bool is_rate_dependent() const { return t_.rate_dependent; }
  bool needs_local_iterations() const { return t_.local_iterations; }

  // Refuses the first required component outside its range, naming the law, the component and
  // its value, then a material outside the law's joint bounds.
  void check_material(const LawMaterial& m) const;
  // The law's own return from a trial stress, after check_material.
  LawUpdate return_mapping(const Vec6& trial, const LawState& a, const LawMaterial& m, double dt) const;
  std::optional<Tangent6> closed_form_tangent(const Vec6& trial, const LawState& a, const LawMaterial& m) const;
  // The point update from the end-of-step strain; PlaneStress solves σ_zz = 0 on ε_zz.
  PointUpdate integrate_point(const Vec6& strain, const LawState& a, const LawMaterial& m, Kinematics kinematics,
                              double dt) const;
  // Secant on ε_zz (at most 50 steps) with ε_yz = ε_xz = 0; fails with "plasticity (<law>): the
  // plane-stress iteration did not converge in 50 steps — the strain increment may be too large"
  // when it stops with |σ_zz| ≥ (μ + 1)·1e-10. The material is checked once, before the iteration.
  PointUpdate integrate_plane_stress(const Vec6& strain, const LawState& a, const LawMaterial& m, double dt) const;
  // The symmetric part of the unsymmetric tangent.
  Tangent6 consistent_tangent(const Vec6& strain, const LawState& a, const LawMaterial& m, double dt) const;
  // The closed form at the trial stress of `strain`, else the numerical tangent.
  Tangent6 unsymmetric_tangent(const Vec6& strain, const LawState& a, const LawMaterial& m, double dt) const;
  // Central differences through the return, step tangent_step·max(max|ε_i|, 1e-8) (1e-6 unless the
  // law sets it), the material checked once.
  Tangent6 numerical_tangent(const Vec6& strain, const LawState& a, const LawMaterial& m, double dt) const;

 private:
  // A table needs a name, a return mapping, one range per required component and at most
  // kMaxInternal internal variables, seeded by at most as many components: a table that misses one
  // reaches the call of a function that is not constexpr, which the compiler names in its error.
  static consteval void check_table(const Table& t) {
    if (t.name.empty()) plasticity_law_table_without_a_name();
    if (t.return_mapping == nullptr) plasticity_law_table_without_a_return_mapping();
    if (t.ranges.size() != t.material.size()) plasticity_law_table_without_a_range_per_component();
    if (t.internal_variables.size() > kMaxInternal) plasticity_law_table_with_more_than_kMaxInternal_variables();
    if (t.initial_state.size() > t.internal_variables.size()) plasticity_law_table_seeding_more_than_its_variables();
  }
  static void plasticity_law_table_without_a_name() {}
  static void plasticity_law_table_without_a_return_mapping() {}
  static void plasticity_law_table_without_a_range_per_component() {}
  static void plasticity_law_table_with_more_than_kMaxInternal_variables() {}
  static void plasticity_law_table_seeding_more_than_its_variables() {}

  // return_mapping on a material check_material has accepted.
  LawUpdate checked_return(const Vec6& trial, const LawState& a, const LawMaterial& m, double dt) const;
  static std::vector<std::string> owned(std::span<const std::string_view> names) {
    return std::vector<std::string>(names.begin(), names.end());
  }

  Table t_;
};

// The optional material of every law but drucker_prager.
inline constexpr std::string_view kPlasticityOptionalMaterial[] = {"alpha", "rho"};

// σ(A) + λ·tr(Δε)·1 + 2μ·Δε with Δε = ε − ε(A).
Vec6 elastic_trial(const Vec6& strain, const LawState& a, const LawMaterial& m);
// No plastic flow: the trial stress, the previous ε_p, p and internal variables.
LawUpdate elastic_result(const Vec6& trial, const LawState& a);
// The value when above zero and finite, else "plasticity (<law>): <name> = <value> must be positive"
// ("… must be finite" for NaN and infinities).
double positive_parameter(std::string_view law, std::string_view name, double value);
// The value when finite and within `range`, else the message of checked_parameter for the law.
double law_parameter(std::string_view law, std::string_view name, double value, ParameterRange range);
// Refuses E when G = E/(2(1 + ν)) underflowed to 0, for a bound against 3G that would otherwise
// blame another parameter.
void check_shear_modulus(std::string_view law, const LawMaterial& m);
// Whether the material carries optional component `slot` of the law's optional list.
bool has_parameter(const LawMaterial& m, std::size_t slot);
// Optional component `slot` of the law's optional list, or `fallback` when absent.
double parameter_or(const LawMaterial& m, std::size_t slot, double fallback);
// √(3/2 s:s).
double von_mises_stress(const Vec6& s);
// Mean stress, deviator (tensor shears) and q² = 3·J2 of a stress.
struct StressSplit {
  double mean = 0.0;
  Vec6 s{};
  double q2 = 0.0;
};
StressSplit split_stress(const Vec6& t);
// The isotropic elastic matrix of λ, μ (engineering shear columns).
Tangent6 elastic_tangent(double lambda, double mu);

// The laws, one file each (models/plasticity/<law>.cpp).
extern const PlasticityLaw kPerfectLaw, kIsotropicLaw, kDruckerPragerLaw, kOttosenLaw, kCreepNortonLaw,
    kCreepBlackburnLaw, kCreepLemaitreLaw, kViscoplasticChabocheLaw, kViscoplasticLemaitreChabocheLaw, kGursonLaw;

// The laws in index order ("perfect" … "gurson"); the index is what a sub-model stores.
std::span<const PlasticityLaw* const> plasticity_laws();
// The law of an index; an index past the catalogue is an internal error.
const PlasticityLaw& plasticity_law(std::uint8_t index);
// The index of a law; a law outside the catalogue is an internal error.
std::uint8_t plasticity_law_index(const PlasticityLaw& law);

}  // namespace pym
