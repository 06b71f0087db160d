// Shape-value and derivative evaluation per element kind, in nanoseconds per point.
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "atoms/element_kind/element_kind.hpp"

namespace {

using Clock = std::chrono::steady_clock;

volatile double g_sink = 0.0;

template <class F>
double ns_per_point(std::size_t points, F&& eval) {
  // Grow the repeat count until one run lasts long enough to time.
  for (std::size_t reps = 1024;; reps *= 4) {
    const auto t0 = Clock::now();
    for (std::size_t r = 0; r < reps; ++r)
      for (std::size_t g = 0; g < points; ++g) eval(g);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (ns > 2e7 || reps > (1u << 26)) return ns / static_cast<double>(reps * points);
  }
}

}  // namespace

int main() {
  std::printf("%-8s %6s %7s %14s %14s\n", "kind", "nodes", "points", "values ns/pt", "derivs ns/pt");
  for (int t = 0; t < pym::kElementTypeCount; ++t) {
    const pym::ElementKind& k = pym::element_kind(static_cast<pym::ElementType>(t));
    const pym::GaussRule& rule = k.gauss_rule();
    const std::size_t d = k.dimension(), points = rule.size() ? rule.size() : 1;
    std::vector<double> xi = rule.points;
    xi.resize(points * d);
    std::vector<double> n(k.node_count()), dn(k.node_count() * d);
    auto at = [&](std::size_t g) { return std::span<const double>(xi).subspan(g * d, d); };
    const double v = ns_per_point(points, [&](std::size_t g) {
      k.shape_values_into(at(g), n);
      g_sink = g_sink + n[0];
    });
    const double dv = ns_per_point(points, [&](std::size_t g) {
      k.shape_derivatives_into(at(g), dn);
      g_sink = g_sink + (dn.empty() ? 0.0 : dn[0]);
    });
    std::printf("%-8s %6zu %7zu %14.1f %14.1f\n", std::string(pym::element_type_name(k.index())).c_str(),
                k.node_count(), points, v, dv);
  }
  return 0;
}
