// Bernoulli: fespace, support, configuration.
#include "archive/physics/beam.hpp"
#include "models/bernoulli.hpp"

namespace pym::archive {
namespace {

SubModelHandle bernoulli_record(RecordIO& io) {
  Fields<BeamRecord> f(io);
  BeamRecord::Setup s = beam_fields(f);
  // The check must come before make, because the move gives s away. The theory's own builder is
  // passed in to check the space.
  return f.build([&] {
    check_beam(s, bernoulli, "Bernoulli");
    return SubModel::make<Bernoulli>(std::move(s));
  });
}

}  // namespace

extern constinit const PhysicsRecord kBernoulliRecord{&kBernoulliKind, bernoulli_record};

}  // namespace pym::archive
