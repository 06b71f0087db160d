/*
 * Gathers the fields of a beam into a Setup and checks a Setup against its space. The caller runs
 * check_beam on the result of beam_fields before it makes the beam.
 */
#include "archive/physics/beam.hpp"

namespace pym::archive {

BeamRecord::Setup beam_fields(Fields<BeamRecord>& f) {
  BeamRecord::Setup s;
  s.space = f.space(&BeamRecord::fespace);
  s.support = f.submesh(&BeamRecord::support);
  s.config = f.variant<BeamConfiguration>(3, &BeamRecord::configuration);
  return s;
}

void check_beam(const BeamRecord::Setup& setup, SubModelHandle (*build)(const SubSpaceHandle&), std::string_view who) {
  (void)build(setup.space);
  const std::size_t dim = setup.space.read()->space_dim();
  // Configuration index 1 fits a 2-D space and no other.
  if (static_cast<std::size_t>(setup.config) + 1 != dim) {
    fail(std::string(who) + ": configuration " + std::string(beam_configuration_text(setup.config)) +
         " does not match a " + std::to_string(dim) + "-D space");
  }
  check_domain(setup.space, setup.support, dim, who);
}

}  // namespace pym::archive
