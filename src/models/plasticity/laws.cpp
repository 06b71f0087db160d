// The catalogue of plasticity laws, in index order.
#include <algorithm>
#include <iterator>

#include "base/error.hpp"
#include "models/plasticity/law.hpp"

namespace pym {

namespace {

// A law's index is its position here, read by both plasticity_law and plasticity_law_index, so
// inserting or moving an entry renumbers the laws after it.
constinit const PlasticityLaw* const kLaws[] = {
    &kPerfectLaw,
    &kIsotropicLaw,
    &kDruckerPragerLaw,
    &kOttosenLaw,
    &kCreepNortonLaw,
    &kCreepBlackburnLaw,
    &kCreepLemaitreLaw,
    &kViscoplasticChabocheLaw,
    &kViscoplasticLemaitreChabocheLaw,
    &kGursonLaw,
};

}  // namespace

std::span<const PlasticityLaw* const> plasticity_laws() { return kLaws; }

const PlasticityLaw& plasticity_law(std::uint8_t index) {
  PYM_ASSERT(index < std::size(kLaws), "plasticity_law: law index past the catalogue");
  return *kLaws[index];
}

// The search compares addresses, not names, so a copy of a catalogued law is not found. The
// narrowing cast keeps the position intact up to 256 entries.
std::uint8_t plasticity_law_index(const PlasticityLaw& law) {
  const auto it = std::find(std::begin(kLaws), std::end(kLaws), &law);
  PYM_ASSERT(it != std::end(kLaws), "plasticity_law_index: a law outside the catalogue");
  return static_cast<std::uint8_t>(it - std::begin(kLaws));
}

}  // namespace pym
