/*
 * Turns material values into section stiffnesses and adds their products with rows of B to an
 * element matrix. Both shell_section forms end in the same checks and formulas, so a material row
 * and loose values give the same section. The two accumulators work on a local matrix of fixed
 * stride kShellMaxDofs, even for a triangle's 18 columns.
 */
#include "models/shell/section.hpp"

#include "base/error.hpp"
#include "models/kernel.hpp"
#include "models/parameter_check.hpp"

namespace pym {

ShellSection shell_section(double e, double nu, double h, std::optional<double> k_s, std::optional<double> rho) {
  // The checks come first because the range of ν keeps 1 − ν² and 1 + ν away from zero in the
  // divisions below.
  const ParameterOwner owner{{}, "Shell"};
  checked_parameter(owner, "E", e, ParameterRange::Positive);
  checked_parameter(owner, "nu", nu, ParameterRange::Poisson);
  checked_parameter(owner, "h", h, ParameterRange::Positive);
  if (k_s) checked_parameter(owner, "k_s", *k_s, ParameterRange::Positive);
  if (rho) checked_parameter(owner, "rho", *rho, ParameterRange::NonNegative);
  ShellSection s{};
  // With E = 12, ν = 0, h = 1: t = 12, the diagonal of dm is 12, 12, 6 and that of db 1, 1, 0.5; G
  // = 6, so drill = 0.006 and shear = 5.
  const double t = e * h / (1.0 - nu * nu);
  const double pattern[9] = {1.0, nu, 0.0, nu, 1.0, 0.0, 0.0, 0.0, (1.0 - nu) / 2.0};
  for (int i = 0; i < 9; ++i) {
    s.dm[i] = t * pattern[i];
    s.db[i] = h * h / 12.0 * s.dm[i];
  }
  const double g = e / (2.0 * (1.0 + nu));
  s.drill = kShellDrillingFraction * g * h;
  s.shear = k_s.value_or(kShellDefaultShearFactor) * g * h;
  return s;
}

ShellSection shell_section(std::span<const double> row, std::span<const std::uint32_t> material,
                           std::span<const std::uint32_t> optional) {
  PYM_ASSERT(material.size() >= 3, "shell section: a kernel without E, nu, h");
  // A list too short and an absent marker both mean "not given", so a Kirchhoff kernel, which
  // lists only rho, falls back to the default shear factor.
  const auto present = [&](std::size_t i) -> std::optional<double> {
    if (i < optional.size() && optional[i] != kAbsentComponent) return row[optional[i]];
    return std::nullopt;
  };
  return shell_section(row[material[0]], row[material[1]], row[material[2]], present(1), present(0));
}

void accumulate_btdb(double* k, const ShellRows& b, std::size_t row, const double* d, double w, std::size_t m) {
  const double* b0 = b.data() + row * kShellMaxDofs;
  const double* b1 = b0 + kShellMaxDofs;
  const double* b2 = b1 + kShellMaxDofs;
  double db[3][kShellMaxDofs];
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < m; ++j) db[i][j] = d[i * 3] * b0[j] + d[i * 3 + 1] * b1[j] + d[i * 3 + 2] * b2[j];
  for (std::size_t l = 0; l < m; ++l) {
    // A column that is zero in all three rows would add nothing; on a flat cell the membrane rows
    // fill only u and v, two columns in six.
    if (b0[l] == 0.0 && b1[l] == 0.0 && b2[l] == 0.0) continue;
    double* kl = k + l * kShellMaxDofs;
    for (std::size_t j = 0; j < m; ++j) kl[j] += w * (b0[l] * db[0][j] + b1[l] * db[1][j] + b2[l] * db[2][j]);
  }
}

void accumulate_rtr(double* k, const ShellRows& b, std::size_t first, std::size_t count, double x, double w,
                    std::size_t m) {
  for (std::size_t r = first; r < first + count; ++r) {
    const double* row = b.data() + r * kShellMaxDofs;
    for (std::size_t l = 0; l < m; ++l) {
      if (row[l] == 0.0) continue;
      const double f = x * w * row[l];
      double* kl = k + l * kShellMaxDofs;
      for (std::size_t j = 0; j < m; ++j) kl[j] += f * row[j];
    }
  }
}

}  // namespace pym
