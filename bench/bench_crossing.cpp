// The envelope's facet crossing search on closed torus surfaces of 10^5 to 10^6 facets (10^7 with
// --large), on one thread and on all: milliseconds, facets per second and the speed-up. A second
// row per size folds one node through the surface, so the search stops at the first crossing.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/parallel.hpp"
#include "best_ms.hpp"
#include "meshing/tetrahedralization/intersect.hpp"

using namespace pym;
using namespace pym::mesh_ops::internal::tet;

namespace {

struct Surface {
  std::size_t outer = 0;  // a node on the outer equator
  std::vector<Point3> points;
  std::vector<std::array<std::uint32_t, 3>> facets;
};

Surface torus(std::size_t facets) {
  const auto nv = static_cast<std::size_t>(std::sqrt(static_cast<double>(facets) / 2.0 / 4.0)) + 3;
  const std::size_t nu = facets / (2 * nv) + 3;
  Surface s;
  s.outer = (nu / 2) * nv;
  s.points.reserve(nu * nv);
  for (std::size_t i = 0; i < nu; ++i)
    for (std::size_t j = 0; j < nv; ++j) {
      const double u = 2 * M_PI * static_cast<double>(i) / static_cast<double>(nu);
      const double v = 2 * M_PI * static_cast<double>(j) / static_cast<double>(nv);
      s.points.push_back({(1 + 0.3 * std::cos(v)) * std::cos(u), (1 + 0.3 * std::cos(v)) * std::sin(u), 0.3 * std::sin(v)});
    }
  const auto at = [&](std::size_t i, std::size_t j) { return static_cast<std::uint32_t>((i % nu) * nv + (j % nv)); };
  for (std::size_t i = 0; i < nu; ++i)
    for (std::size_t j = 0; j < nv; ++j) {
      s.facets.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      s.facets.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const bool large = argc > 1 && std::strcmp(argv[1], "--large") == 0;
  std::vector<std::size_t> sizes{100'000, 1'000'000};
  if (large) sizes.push_back(10'000'000);
  std::printf("%-10s %-8s %12s %12s %14s %9s\n", "facets", "surface", "1 thread ms", "N threads ms", "facets/s (N)", "speed-up");
  for (const std::size_t f : sizes) {
    Surface s = torus(f);
    for (const bool folded : {false, true}) {
      if (folded) s.points[s.outer] = {0.0, 0.0, 0.0};  // its facets pass through the inner wall
      bool found = false;
      double one = 0.0;
      {
        par::ThreadLimit limit(1);
        one = best_ms(1, [&] { found = find_crossing_facets(s.points, s.facets).has_value(); });
      }
      const double all = best_ms(2, [&] { found = find_crossing_facets(s.points, s.facets).has_value(); });
      std::printf("%-10zu %-8s %12.1f %12.1f %14.3g %9.2f%s\n", s.facets.size(), folded ? "folded" : "closed", one, all,
                  static_cast<double>(s.facets.size()) / (all * 1e-3), one / all, found == folded ? "" : "  (unexpected)");
    }
  }
  return 0;
}
