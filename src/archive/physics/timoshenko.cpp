// Timoshenko: fespace, support, configuration.
#include "archive/physics/beam.hpp"
#include "models/timoshenko.hpp"

namespace pym::archive {
namespace {

SubModelHandle timoshenko_record(RecordIO& io) {
  Fields<BeamRecord> f(io);
  BeamRecord::Setup s = beam_fields(f);
  return f.build([&] {
    // The checks need the whole setup, so they come before it is moved into the sub-model.
    check_beam(s, timoshenko, "Timoshenko");
    return SubModel::make<Timoshenko>(std::move(s));
  });
}

}  // namespace

extern constinit const PhysicsRecord kTimoshenkoRecord{&kTimoshenkoKind, timoshenko_record};

}  // namespace pym::archive
