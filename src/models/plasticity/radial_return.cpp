#include "models/plasticity/radial_return.hpp"

#include <cmath>

namespace pym {
namespace {

struct Split {
  double mean = 0.0;
  Vec6 s{};
  double q = 0.0;
};

Split split(const Vec6& t) {
  const StressSplit d = split_stress(t);
  return Split{d.mean, d.s, std::sqrt(d.q2)};
}

}  // namespace

LawUpdate radial_return(const Vec6& trial, const LawState& a, double sigma_y, double hardening, double mu) {
  const Split d = split(trial);
  const double f = d.q - (sigma_y + hardening * a.p);
  if (d.q == 0.0 || f <= 0.0) return elastic_result(trial, a);
  const double dp = f / (3.0 * mu + hardening);
  const double c = (sigma_y + hardening * a.p + hardening * dp) / d.q;
  LawUpdate u;
  for (std::size_t i = 0; i < 6; ++i) {
    u.stress[i] = (i < 3 ? d.mean : 0.0) + c * d.s[i];
    u.plastic_strain[i] = a.plastic_strain[i] + 1.5 * (dp / d.q) * d.s[i];
  }
  u.p = a.p + dp;
  return u;
}

Tangent6 radial_return_tangent(const Vec6& trial, const LawState& a, double sigma_y, double hardening,
                               double lambda, double mu) {
  const Split d = split(trial);
  if (d.q == 0.0 || d.q <= sigma_y + hardening * a.p) return elastic_tangent(lambda, mu);
  const double dp = (d.q - (sigma_y + hardening * a.p)) / (3.0 * mu + hardening);
  const double k = lambda + 2.0 * mu / 3.0;
  const double theta = (sigma_y + hardening * a.p + hardening * dp) / d.q;
  const double theta_bar = 3.0 * mu / (3.0 * mu + hardening) - (1.0 - theta);
  const double norm = std::sqrt(d.s[0] * d.s[0] + d.s[1] * d.s[1] + d.s[2] * d.s[2] +
                                2.0 * (d.s[3] * d.s[3] + d.s[4] * d.s[4] + d.s[5] * d.s[5]));
  Vec6 n;
  for (std::size_t i = 0; i < 6; ++i) n[i] = d.s[i] / norm;
  Tangent6 c{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      c[i * 6 + j] = i == j ? k + 4.0 / 3.0 * mu * theta : k - 2.0 / 3.0 * mu * theta;
  for (std::size_t i = 3; i < 6; ++i) c[i * 6 + i] = mu * theta;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) c[i * 6 + j] -= 2.0 * mu * theta_bar * n[i] * n[j];
  return c;
}

}  // namespace pym
