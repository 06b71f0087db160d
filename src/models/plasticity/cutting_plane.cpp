#include "models/plasticity/cutting_plane.hpp"

#include <cmath>
#include <string>

#include "base/error.hpp"
#include "models/plasticity/difference_normal.hpp"

namespace pym {
namespace {

constexpr int kMaxIterations = 100;
constexpr int kPolish = 3;
constexpr double kSmallestNormal = 2.2250738585072014e-308;
constexpr double kEpsilon = 2.220446049250313e-16;

// Whether every entry of a difference normal lies within what rounding in F (of magnitude about
// |F| + 1) makes of it over the step h: such a normal is noise, not a direction.
bool below_rounding(const Vec6& n, double f, double h) {
  const double floor = 64.0 * kEpsilon * (std::abs(f) + 1.0) / h;
  for (double v : n)
    if (!(std::abs(v) <= floor)) return false;
  return true;
}

}  // namespace

LawUpdate cutting_plane_return(const Vec6& trial, const LawState& a, const LawMaterial& m, double h,
                               CuttingPlaneYield& yield, const CuttingPlaneFailures& failures) {
  if (yield(trial) <= 0.0) return elastic_result(trial, a);
  Vec6 s = trial, ep = a.plastic_strain;
  double p = a.p;
  // Below 1e-12 the corrections go on while |F| still falls (at most kPolish of them): the return
  // ends at the rounding floor, not at whichever side of 1e-12 the last step landed, so it stays
  // smooth in the trial stress.
  double last = HUGE_VAL;
  int polish = 0;
  for (int it = 0; it < kMaxIterations; ++it) {
    const double f = yield(s);
    if (std::abs(f) <= 1e-12 && (!(std::abs(f) < last) || ++polish > kPolish)) break;
    last = std::abs(f);
    const Vec6 n = difference_normal(yield, s, h);
    const double tr = n[0] + n[1] + n[2];
    Vec6 c;
    for (std::size_t j = 0; j < 6; ++j) c[j] = 2.0 * m.mu * n[j] + (j < 3 ? m.lambda * tr : 0.0);
    const double d = n[0] * c[0] + n[1] * c[1] + n[2] * c[2] + 2.0 * (n[3] * c[3] + n[4] * c[4] + n[5] * c[5]);
    if (std::abs(d) < kSmallestNormal || below_rounding(n, f, h)) {
      yield.explain_failure("the yield normal is degenerate", trial, s);
      fail(std::string(failures.degenerate));
    }
    const double dl = f / d;
    for (std::size_t j = 0; j < 6; ++j) {
      s[j] -= dl * c[j];
      ep[j] += dl * n[j];
    }
    p += std::abs(dl);
    yield.advance(dl, n);
  }
  if (!(std::abs(yield(s)) <= 1e-6)) {
    yield.explain_failure("the return mapping did not converge in 100 iterations", trial, s);
    fail(std::string(failures.diverged));
  }
  LawUpdate u;
  u.stress = s;
  u.plastic_strain = ep;
  u.p = p;
  yield.finish(u);
  return u;
}

}  // namespace pym
