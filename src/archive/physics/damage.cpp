// Damage: continuum, law.
#include "archive/physics/continuum.hpp"
#include "models/damage.hpp"
#include "models/damage/law.hpp"

namespace pym::archive {
namespace {

SubModelHandle damage_record(RecordIO& io) {
  Fields<ContinuumSolid> f(io);
  Continuum c = continuum_fields(f);
  // The bound follows the table of laws, so an accepted byte is below its size: with two laws,
  // only 0 and 1 pass.
  c.physics_byte = f.variant<std::uint8_t>(static_cast<std::uint32_t>(damage_laws().size()),
                                           [](const ContinuumSolid& p) { return p.continuum().physics_byte; });
  return f.build([&] {
    // Needs c whole, so it precedes the move.
    check_continuum(c, "Damage");
    return damage_from_record(std::move(c));
  });
}

}  // namespace

extern constinit const PhysicsRecord kDamageRecord{&kDamageKind, damage_record};

}  // namespace pym::archive
