// The catalogue of damage laws, in index order.
#include <algorithm>
#include <iterator>

#include "base/error.hpp"
#include "models/damage/law.hpp"
#include "models/symmetry.hpp"

namespace pym {

namespace {

// A law's index is its position here, and damage_law and damage_law_index both translate through
// this order, so a law inserted before another shifts the index of those behind it. Append new
// laws at the end to keep the existing numbers.
constinit const DamageLaw* const kLaws[] = {
    &kMazarsLaw,
    &kDamageTcLaw,
    &kSicSicLaw,
};

}  // namespace

// The constants come first and the axis names after them. This is the slot order that
// check_material and the laws use when they read material.at(k).
std::vector<std::string> DamageLaw::material_components(std::size_t dim) const {
  std::vector<std::string> out(t_.constants.begin(), t_.constants.end());
  if (t_.material_axes)
    for (std::string& a : material_axis_names(dim)) out.push_back(std::move(a));
  return out;
}

std::size_t DamageLaw::material_count(std::size_t dim) const {
  // The axis part must equal the length of material_axis_names(dim), because check_material
  // indexes the name list up to this count. A law with 11 constants and material axes has 13
  // components in 2D and 17 otherwise.
  return t_.constants.size() + (t_.material_axes ? (dim == 2 ? 2 : 6) : 0);
}

std::vector<std::string> DamageLaw::internal_variables() const {
  return std::vector<std::string>(t_.internal_variables.begin(), t_.internal_variables.end());
}

DamageUpdate DamageLaw::update(const Sym6& strain, std::span<const double> previous, const DamageMaterial& material,
                               std::size_t dim) const {
  const std::size_t n = material_count(dim);
  PYM_ASSERT(material.indices.size() >= n, "DamageLaw::update: fewer material indices than the law's components");
  // Only the first n indices are checked, as further ones are tolerated and not read by the range
  // checks.
  for (std::size_t k = 0; k < n; ++k)
    PYM_ASSERT(material.indices[k] < material.values.size(), "DamageLaw::update: material index past the values");
  PYM_ASSERT(previous.size() <= kMaxDamageInternal, "DamageLaw::update: more than eight previous values");
  // Runs on each update, so a law may divide by a Positive constant without testing it again.
  check_material(material, dim);
  return t_.update(strain, previous, material, dim);
}

void DamageLaw::check_material(const DamageMaterial& material, std::size_t dim) const {
  const std::size_t n = material_count(dim);
  PYM_ASSERT(material.indices.size() >= n, "DamageLaw::check_material: fewer material indices than components");
  const ParameterOwner owner{"damage", t_.name};
  // Ranges and constants are parallel arrays: entry k of one describes entry k of the other.
  for (std::size_t k = 0; k < t_.constants.size(); ++k)
    checked_parameter(owner, t_.constants[k], material.at(k), t_.ranges[k]);
  // Axis components need only be finite. Their names are built inside the failing branch because
  // material_components allocates a list of strings.
  for (std::size_t k = t_.constants.size(); k < n; ++k)
    if (!parameter_within(material.at(k), ParameterRange::Finite))
      fail_parameter(owner, material_components(dim)[k], material.at(k), ParameterRange::Finite);
}

// With young = 200 and poisson = 0.25, lambda is 50 / (0.5 × 1.25) = 80 and mu is 200 / 2.5 = 80.
// The divisors vanish at poisson = 0.5 and -1, so the ratio must lie strictly between them.
Lame lame_constants(double young, double poisson) {
  return Lame{(young * poisson) / ((1.0 - 2.0 * poisson) * (1.0 + poisson)), young / (2.0 * (1.0 + poisson))};
}

// Entries 3 to 5 are tensor shear strains, not doubled engineering ones, hence the factor 2 mu on
// them as on the normal entries.
Sym6 effective_stress(const Sym6& e, const Lame& l) {
  const double t = l.lambda * (e[0] + e[1] + e[2]);
  const double m = 2.0 * l.mu;
  return {t + m * e[0], t + m * e[1], t + m * e[2], m * e[3], m * e[4], m * e[5]};
}

std::span<const DamageLaw* const> damage_laws() { return kLaws; }

const DamageLaw& damage_law(std::uint8_t index) {
  PYM_ASSERT(index < std::size(kLaws), "damage_law: law index past the catalogue");
  return *kLaws[index];
}

std::uint8_t damage_law_index(const DamageLaw& law) {
  // Compares addresses, so a copy of a law is not found even if its table is equal.
  const auto it = std::find(std::begin(kLaws), std::end(kLaws), &law);
  PYM_ASSERT(it != std::end(kLaws), "damage_law_index: a law outside the catalogue");
  return static_cast<std::uint8_t>(it - std::begin(kLaws));
}

std::string_view damage_law_text(std::uint8_t index) { return damage_law(index).name(); }

}  // namespace pym
