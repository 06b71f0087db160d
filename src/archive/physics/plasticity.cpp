// Plasticity: continuum, law.
#include "archive/physics/continuum.hpp"
#include "models/plasticity.hpp"
#include "models/plasticity/law.hpp"

namespace pym::archive {
namespace {

SubModelHandle plasticity_record(RecordIO& io) {
  Fields<ContinuumSolid> f(io);
  Continuum c = continuum_fields(f);
  // The byte is stored as a variant index bounded by the number of plasticity laws. It follows the
  // continuum fields in the payload, so this call must stay after continuum_fields.
  c.physics_byte = f.variant<std::uint8_t>(static_cast<std::uint32_t>(plasticity_laws().size()),
                                           [](const ContinuumSolid& p) { return p.continuum().physics_byte; });
  return f.build([&] {
    check_continuum(c, "Plasticity");
    return plasticity_from_record(std::move(c));
  });
}

}  // namespace

// A namespace-scope const has internal linkage by default; extern lets the table of records in
// physics_records.cpp take this address.
extern constinit const PhysicsRecord kPlasticityRecord{&kPlasticityKind, plasticity_record};

}  // namespace pym::archive
