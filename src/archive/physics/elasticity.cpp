// Elasticity: continuum, symmetry, law (the one elastic law, 0).
#include "archive/physics/continuum.hpp"
#include "models/elasticity.hpp"

namespace pym::archive {
namespace {

// Two variant fields follow the continuum. The first becomes physics_byte; the second has 0 as its
// one allowed index and is dropped, yet it must be taken to keep its place in the record.
SubModelHandle elasticity_record(RecordIO& io) {
  Fields<ContinuumSolid> f(io);
  Continuum c = continuum_fields(f);
  c.physics_byte = f.variant<std::uint8_t>(3, [](const ContinuumSolid& p) { return p.continuum().physics_byte; });
  (void)f.variant<std::uint8_t>(1, [](const ContinuumSolid&) { return std::uint8_t{0}; });
  return f.build([&] {
    check_continuum(c, "Elasticity");
    return elasticity_from_record(std::move(c));
  });
}

}  // namespace

extern constinit const PhysicsRecord kElasticityRecord{&kElasticityKind, elasticity_record};

}  // namespace pym::archive
