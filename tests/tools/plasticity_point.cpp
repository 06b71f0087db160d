// Steps one material point of a plasticity law through a strain history, for the Python tests that
// compare the stepped response with an integration of the rate equations. Reads from standard input:
//   LAW COUNT v_1 … v_COUNT     (LAW a law index; the values of its required components, in order)
//   P0 STEPS                    (the starting cumulated strain; the number of steps)
//   STEPS lines: dt e_xx e_yy e_zz e_yz e_xz e_xy   (the end-of-step strain, tensor shears)
// Prints one line per step in 3-D: the six stresses, p, then the internal variables.
#include <array>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <vector>

#include "base/error.hpp"
#include "models/kernel.hpp"
#include "models/plasticity/law.hpp"

using namespace pym;

int main() {
  unsigned law = 0;
  std::size_t count = 0, steps = 0;
  std::cin >> law >> count;
  if (!std::cin || law >= plasticity_laws().size()) {
    std::fprintf(stderr, "plasticity_point: bad header\n");
    return 2;
  }
  std::vector<double> values;
  for (double v; values.size() < count && std::cin >> v;) values.push_back(v);
  std::vector<std::uint32_t> required;
  for (std::uint32_t i = 0; i < values.size(); ++i) required.push_back(i);
  const std::vector<std::uint32_t> optional(8, kAbsentComponent);
  const PlasticityLaw& l = plasticity_law(static_cast<std::uint8_t>(law));
  if (values.size() != count || count != l.material_components().size()) {
    std::fprintf(stderr, "plasticity_point: expected %zu values\n", l.material_components().size());
    return 2;
  }
  const LawMaterial m = LawMaterial::of(values, required, optional);
  LawState a;
  std::array<double, kMaxInternal> internal{};
  std::size_t n_internal = 0;
  std::cin >> a.p >> steps;
  try {
    for (std::size_t k = 0; k < steps; ++k) {
      double dt = 0.0;
      Vec6 e{};
      std::cin >> dt >> e[0] >> e[1] >> e[2] >> e[3] >> e[4] >> e[5];
      if (!std::cin) {
        std::fprintf(stderr, "plasticity_point: short input\n");
        return 2;
      }
      const PointUpdate u = l.integrate_point(e, a, m, Kinematics::Full3D, dt);
      a.strain = u.strain;
      a.stress = u.update.stress;
      a.plastic_strain = u.update.plastic_strain;
      a.p = u.update.p;
      internal = u.update.internal;
      n_internal = u.update.internal_count;
      a.internal = std::span<const double>(internal.data(), n_internal);
      for (double s : a.stress) std::printf("%.17g ", s);
      std::printf("%.17g", a.p);
      for (std::size_t i = 0; i < n_internal; ++i) std::printf(" %.17g", internal[i]);
      std::printf("\n");
    }
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.display().c_str());
    return 1;
  }
  return 0;
}
