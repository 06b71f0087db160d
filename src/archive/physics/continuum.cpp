/*
 * Takes the fields shared by the solids' records and checks them afterwards. Between the two calls
 * the solid's own function sets physics_byte.
 */
#include "archive/physics/continuum.hpp"

namespace pym::archive {

Continuum continuum_fields(Fields<ContinuumSolid>& f) {
  Continuum c;
  c.space = f.space([](const ContinuumSolid& p) { return p.continuum().space; });
  c.support = f.submesh([](const ContinuumSolid& p) { return p.continuum().support; });
  c.space_dim = f.u64([](const ContinuumSolid& p) { return p.continuum().space_dim; });
  c.kinematics = f.variant<Kinematics>(4, [](const ContinuumSolid& p) { return p.continuum().kinematics; });
  return c;
}

// The first call is made for its checks alone, and its result is dropped.
void check_continuum(const Continuum& c, std::string_view who) {
  (void)continuum_sub_model(c.space, c.kinematics, who);
  check_domain(c.space, c.support, c.space_dim, who);
}

}  // namespace pym::archive
