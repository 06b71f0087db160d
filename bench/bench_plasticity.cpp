// Plasticity point updates and tangents: Gauss points per second of integrate_behavior and of the
// point tangent, in 3-D (HEX8) and plane stress (QUA4), at 1 thread and at every thread, for every
// law (the rate-dependent ones over dt = 1). Strains at point k, entry i: 2e-3·sin(0.37k + 1.1i)
// (tensor shears), the same as bench_plasticity.py feeds its numpy evaluations; ottosen takes a
// tenth of them, since far past its tension cap no plane-stress state exists.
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
#include "base/error.hpp"
#include "solid_grid.hpp"
#include "base/parallel.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"
#include "models/drivers.hpp"
#include "models/plasticity.hpp"
#include "models/plasticity/law.hpp"

using namespace pym;

namespace {

// Compares the cost of updating a material state with that of computing its tangent, over a table
// of plasticity laws. For each law, run() builds a model, a uniform material, a prescribed strain
// field and an initial state, then times both operations at one thread and at the maximum. The
// strains depend only on the point number and component, so each thread count sees the same input.
// main() calls run() once for solids and once for plane stress.
double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Prints one row per law and thread count for one setting. The space is shared by all laws, while
// model, material, strains and state are rebuilt for each.
void run(std::size_t dim, Kinematics kin, std::size_t n) {
  const SubSpaceHandle space = grid(dim, n);
  // The law number selects what is run, while name is only the printed label, so the two must be
  // kept in step. names and values pair by position.
  const struct {
    const char* name;
    std::uint8_t law;
    std::vector<std::string> names;
    std::vector<double> values;
    // Rows that leave this out run with a zero time step; the creep and viscoplastic rows set 1.0.
    double dt = 0.0;
    // Amplitude of the strain sine. A row that overrides it must also spell out dt, as ottosen
    // does with 0.0, 2e-4.
    double strain = 2e-3;
  } laws[] = {
      {"perfect", 0, {"E", "nu", "sigma_y"}, {210000.0, 0.3, 250.0}},
      {"isotropic", 1, {"E", "nu", "sigma_y", "H"}, {210000.0, 0.3, 250.0, 1000.0}},
      {"drucker_prager", 2, {"E", "nu", "friction", "k", "psi"}, {210000.0, 0.3, 0.2, 400.0, 0.1}},
      {"ottosen", 3, {"E", "nu", "a", "b", "k_1", "k_2", "sigma_c"},
       {210000.0, 0.3, 1.2759, 3.1962, 11.7365, 0.9801, 300.0}, 0.0, 2e-4},
      // n = 1, as bench_plasticity.py's closed form.
      {"creep_norton", 4, {"E", "nu", "K", "n"}, {210000.0, 0.3, 1e5, 1.0}, 1.0},
      {"creep_blackburn", 5, {"E", "nu", "A_1", "alpha_1", "r_1", "B_s", "beta_s"},
       {210000.0, 0.3, 1e-3, 0.01, 1.0, 1e-6, 0.01}, 1.0},
      {"creep_lemaitre", 6, {"E", "nu", "K", "N", "M"}, {210000.0, 0.3, 500.0, 3.0, 0.3}, 1.0},
      {"viscoplastic_chaboche", 7, {"E", "nu", "k", "K", "n", "C_1", "gamma_1", "b", "Q"},
       {210000.0, 0.3, 100.0, 500.0, 3.0, 20000.0, 100.0, 10.0, 50.0}, 1.0},
      {"viscoplastic_lemaitre_chaboche", 8,
       {"E", "nu", "k", "K", "n", "C_1", "gamma_1", "b", "Q", "S", "s", "D_c"},
       {210000.0, 0.3, 100.0, 500.0, 3.0, 20000.0, 100.0, 10.0, 50.0, 1.0, 1.0, 0.3}, 1.0},
      {"gurson", 9, {"E", "nu", "sigma_y", "q_1", "q_2", "q_3", "f_0", "f_c", "f_f"},
       {210000.0, 0.3, 250.0, 1.5, 1.0, 2.25, 0.001, 0.15, 0.25}},
  };
  // The try block sits inside the loop, so a law that throws Error prints a failure row and the
  // next law still runs. Rows already printed for it remain.
  for (const auto& l : laws) try {
    const SubModelHandle sub = plasticity_sub_model(space, kin, plasticity_law(l.law));
    const SubElementFieldHandle mat = assembly_kernels::uniform_material(space, l.names, l.values);
    const std::vector<std::string> strains = sub.read()->record().behavior()->strain_components();
    SubElementField def = SubElementField::create(space, strains);
    // Taken here because def is moved into a handle further down.
    const std::size_t points = def.cell_count() * def.gauss_count();
    // Maps a strain component to the index i of the sine formula. Plane stress uses 0, 1, 5, so
    // its shear gets the value of the last 3-D component: at k = 0 that is 2e-3 · sin(5.5) ≈
    // −1.41e-3. The law must not report more components than the chosen array holds.
    static const std::size_t kSetting3[] = {0, 1, 2, 3, 4, 5}, kSetting2[] = {0, 1, 5};
    const std::size_t* setting = dim == 3 ? kSetting3 : kSetting2;
    for (std::size_t c = 0; c < def.cell_count(); ++c)
      for (std::size_t g = 0; g < def.gauss_count(); ++g) {
        // Points are numbered through cell by cell: with 8 points per cell, point 3 of cell 2 is k
        // = 19.
        const std::size_t k = c * def.gauss_count() + g;
        for (std::size_t j = 0; j < strains.size(); ++j)
          def.point_slice_mut(c, g)[j] = l.strain * std::sin(0.37 * double(k) + 1.1 * double(setting[j]));
      }
    const SubElementFieldHandle d = SubElementFieldHandle::make(std::move(def));
    // Both timings start from this state; the updated one is discarded, so the second thread count
    // repeats the same step.
    const SubElementFieldHandle prev = SubElementFieldHandle::make(sub.read()->initial_state(mat));
    for (const std::size_t threads : {std::size_t{1}, par::max_threads()}) {
      // Lives for one pass of the loop, so the limit covers both timings of a row.
      par::ThreadLimit limit(threads);
      const double t_int = seconds([&] { sub.read()->integrate_behavior(d, prev, mat, l.dt); });
      const Behavior& b = *sub.unlocked().record().behavior();
      // Built once outside the timed call and shared by all points, so its set-up does not count
      // in the tangent time.
      const PointKernel kernel = b.point_kernel(d.unlocked(), prev.unlocked(), mat.unlocked());
      // Size of the flattened tangent: 6 × 6 in 3-D, 3 × 3 in plane stress. The names made from it
      // give the output field one component per entry.
      const std::size_t nn = dim == 3 ? 36 : 9;
      std::vector<std::string> out;
      for (std::size_t i = 0; i < nn; ++i) out.push_back("d" + std::to_string(i));
      const double t_tan = seconds([&] {
        gauss_pointwise(space, d, prev, mat, out,
                        [&](const CellGeometry& cell, std::size_t g, std::span<const double> de,
                            std::span<const double> pr, std::span<const double> ma, std::span<double> o) {
                          b.tangent_point(PointArgs{&cell, g, kernel, de, pr, ma, l.dt}, o);
                        });
      });
      std::printf("%-30s %-12s %-8zu %12.4f %14.3e %12.4f %14.3e\n", l.name, kin == Kinematics::Full3D ? "3-D" : "plane_stress",
                  threads, t_int, points / t_int, t_tan, points / t_tan);
    }
  } catch (const Error& e) {
    std::printf("%-30s %-12s failed: %s\n", l.name, kin == Kinematics::Full3D ? "3-D" : "plane_stress",
                e.display().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // atol turns text that is not a number into 0.
  const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 24;
  std::printf("%-30s %-12s %-8s %12s %14s %12s %14s\n", "law", "setting", "threads", "update s", "points/s",
              "tangent s", "points/s");
  run(3, Kinematics::Full3D, n);
  // Raising n to 1.5 makes the square of the 2-D edge count match n³: 24 gives 117.58, rounded to
  // 118, so 13924 cells against 13824.
  run(2, Kinematics::PlaneStress, static_cast<std::size_t>(std::lround(std::pow(double(n), 1.5))));
  return 0;
}
