// The catalogue of plasticity laws, in index order.
#include "base/error.hpp"
#include "models/plasticity/law.hpp"

namespace pym {

namespace {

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

std::uint8_t plasticity_law_index(const PlasticityLaw& law) {
  for (std::size_t i = 0; i < std::size(kLaws); ++i)
    if (kLaws[i] == &law) return static_cast<std::uint8_t>(i);
  PYM_ASSERT(false, "plasticity_law_index: a law outside the catalogue");
  return 0;
}

}  // namespace pym
