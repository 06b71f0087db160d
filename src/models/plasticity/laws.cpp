// The catalogue of plasticity laws, in index order.
#include "base/error.hpp"
#include "models/plasticity/law.hpp"

namespace pym {

extern const PlasticityLaw kPerfectLaw, kIsotropicLaw, kDruckerPragerLaw, kOttosenLaw, kCreepNortonLaw,
    kCreepBlackburnLaw, kCreepLemaitreLaw, kViscoplasticChabocheLaw, kViscoplasticLemaitreChabocheLaw, kGursonLaw;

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

}  // namespace pym
