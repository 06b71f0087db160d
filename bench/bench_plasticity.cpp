// Plasticity point updates and tangents: Gauss points per second of integrate_behavior and of the
// point tangent, for the laws perfect, isotropic and gurson, in 3-D (HEX8) and plane stress
// (QUA4), at 1 thread and at every thread. Strains at point k, entry i: 2e-3·sin(0.37k + 1.1i)
// (tensor shears), the same as bench_plasticity.py feeds its numpy radial return.
//
// bench_plasticity [N]     N cells per edge (default 40 in 3-D, 4·N... in 2-D the same point count)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "assembly_kernels.hpp"
#include "solid_grid.hpp"
#include "base/parallel.hpp"
#include "containers/submesh.hpp"
#include "coords.hpp"
#include "models/drivers.hpp"
#include "models/plasticity.hpp"
#include "models/plasticity/law.hpp"

using namespace pym;

namespace {

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run(std::size_t dim, Kinematics kin, std::size_t n) {
  const SubSpaceHandle space = grid(dim, n);
  const struct {
    const char* name;
    std::uint8_t law;
    std::vector<std::string> names;
    std::vector<double> values;
  } laws[] = {
      {"perfect", 0, {"E", "nu", "sigma_y"}, {210000.0, 0.3, 250.0}},
      {"isotropic", 1, {"E", "nu", "sigma_y", "H"}, {210000.0, 0.3, 250.0, 1000.0}},
      {"gurson", 9, {"E", "nu", "sigma_y", "q_1", "q_2", "q_3", "f_0", "f_c", "f_f"},
       {210000.0, 0.3, 250.0, 1.5, 1.0, 2.25, 0.001, 0.15, 0.25}},
  };
  for (const auto& l : laws) {
    const SubModelHandle sub = plasticity_sub_model(space, kin, l.law);
    const SubElementFieldHandle mat = assembly_kernels::uniform_material(space, l.names, l.values);
    const std::vector<std::string> strains = sub.read()->record().behavior()->strain_components();
    SubElementField def = SubElementField::create(space, strains);
    const std::size_t points = def.cell_count() * def.gauss_count();
    static const std::size_t kSetting3[] = {0, 1, 2, 3, 4, 5}, kSetting2[] = {0, 1, 5};
    const std::size_t* setting = dim == 3 ? kSetting3 : kSetting2;
    for (std::size_t c = 0; c < def.cell_count(); ++c)
      for (std::size_t g = 0; g < def.gauss_count(); ++g) {
        const std::size_t k = c * def.gauss_count() + g;
        for (std::size_t j = 0; j < strains.size(); ++j)
          def.point_slice_mut(c, g)[j] = 2e-3 * std::sin(0.37 * double(k) + 1.1 * double(setting[j]));
      }
    const SubElementFieldHandle d = SubElementFieldHandle::make(std::move(def));
    const SubElementFieldHandle prev = SubElementFieldHandle::make(sub.read()->initial_state(mat));
    for (const std::size_t threads : {std::size_t{1}, par::max_threads()}) {
      par::ThreadLimit limit(threads);
      const double t_int = seconds([&] { sub.read()->integrate_behavior(d, prev, mat, 0.0); });
      const Behavior& b = *sub.unlocked().record().behavior();
      const PointKernel kernel = b.point_kernel(d.unlocked(), prev.unlocked(), mat.unlocked());
      const std::size_t nn = dim == 3 ? 36 : 9;
      std::vector<std::string> out;
      for (std::size_t i = 0; i < nn; ++i) out.push_back("d" + std::to_string(i));
      const double t_tan = seconds([&] {
        gauss_pointwise(space, d, prev, mat, out,
                        [&](const CellGeometry& cell, std::size_t g, std::span<const double> de,
                            std::span<const double> pr, std::span<const double> ma, std::span<double> o) {
                          b.tangent_point(PointArgs{&cell, g, kernel, de, pr, ma, 0.0}, o);
                        });
      });
      std::printf("%-10s %-12s %-8zu %12.4f %14.3e %12.4f %14.3e\n", l.name, kin == Kinematics::Full3D ? "3-D" : "plane_stress",
                  threads, t_int, points / t_int, t_tan, points / t_tan);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 24;
  std::printf("%-10s %-12s %-8s %12s %14s %12s %14s\n", "law", "setting", "threads", "update s", "points/s",
              "tangent s", "points/s");
  run(3, Kinematics::Full3D, n);
  run(2, Kinematics::PlaneStress, static_cast<std::size_t>(std::lround(std::pow(double(n), 1.5))));
  return 0;
}
