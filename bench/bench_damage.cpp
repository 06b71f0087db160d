// Damage point updates: Gauss points per second of integrate_behavior for the laws mazars,
// damage_tc and sic_sic on a HEX8 grid, at 1 thread and at every thread. Strains at point k,
// entry i: 2e-4·sin(0.37k + 1.1i) (tensor shears), the same as bench_damage.py feeds its numpy
// Mazars. Prints "<law> <threads> <seconds> <points/s>".
//
// bench_damage [N]     N cells per edge (default 24, 8 points per cell)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "assembly_kernels.hpp"
#include "base/parallel.hpp"
#include "best_ms.hpp"
#include "models/damage.hpp"
#include "models/damage/law.hpp"
#include "solid_grid.hpp"

using namespace pym;

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 24;
  const SubSpaceHandle space = grid(3, n);
  const struct {
    std::uint8_t law;
    std::vector<double> values;
  } laws[] = {
      {0, {30000, 0.2, 1e-4, 1, 10000, 1.2, 1500}},
      {1, {30000, 0.2, 3, 30, 1, 1}},
      {2, {200, 0.25, 5e-4, 1e-3, 0.9, 5e-4, 1e-3, 0.9, 5e-4, 1e-3, 0.9, 1, 1, 0, -1, 1, 0.5}},
  };
  std::printf("%-10s %-8s %12s %14s\n", "law", "threads", "update s", "points/s");
  for (const auto& l : laws) {
    const SubModelHandle sub = damage_sub_model(space, Kinematics::Full3D, damage_law(l.law));
    const SubElementFieldHandle mat =
        assembly_kernels::uniform_material(space, damage_law(l.law).material_components(3), l.values);
    const std::vector<std::string> strains = sub.read()->record().behavior()->strain_components();
    SubElementField def = SubElementField::create(space, strains);
    const std::size_t points = def.cell_count() * def.gauss_count();
    for (std::size_t c = 0; c < def.cell_count(); ++c)
      for (std::size_t g = 0; g < def.gauss_count(); ++g) {
        const std::size_t k = c * def.gauss_count() + g;
        for (std::size_t j = 0; j < 6; ++j)
          def.point_slice_mut(c, g)[j] = 2e-4 * std::sin(0.37 * double(k) + 1.1 * double(j));
      }
    const SubElementFieldHandle d = SubElementFieldHandle::make(std::move(def));
    const SubElementFieldHandle prev = SubElementFieldHandle::make(sub.read()->initial_state(mat));
    for (const std::size_t threads : {std::size_t{1}, par::max_threads()}) {
      par::ThreadLimit limit(threads);
      const double s = best_ms(3, [&] { sub.read()->integrate_behavior(d, prev, mat, 0.0); }) / 1000.0;
      std::printf("%-10s %-8zu %12.4f %14.3e\n", std::string(damage_law_text(l.law)).c_str(), threads, s,
                  double(points) / s);
    }
  }
  return 0;
}
