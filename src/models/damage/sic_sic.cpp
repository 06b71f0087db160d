// The "sic_sic" damage law: one damage per material axis, driven by the largest tensile normal
// strain seen along that axis and saturating at the axis's ceiling; isotropic elasticity.
#include <cmath>

#include "models/damage/law.hpp"
#include "models/symmetry.hpp"

namespace pym {
namespace {

constexpr std::string_view kConstants[] = {"E",       "nu",      "eps_0_1", "eps_c_1", "d_max_1", "eps_0_2",
                                           "eps_c_2", "d_max_2", "eps_0_3", "eps_c_3", "d_max_3"};
using enum ParameterRange;
// E, ν, then ε0, εc and d_max of each axis.
constexpr ParameterRange kRanges[] = {Positive,    Poisson,     NonNegative, NonNegative, NonNegative, NonNegative,
                                      NonNegative, NonNegative, NonNegative, NonNegative, NonNegative};
constexpr std::string_view kInternal[] = {"kappa_1", "kappa_2", "kappa_3", "d_1", "d_2", "d_3"};

// Keeps the divisor above zero when an eps_c constant is 0. The exponential then practically
// vanishes, so damage jumps to d_max as soon as kappa passes eps_0.
constexpr double kCharacteristicFloor = 1e-30;

using Mat3 = std::array<double, 9>;

// Row-major, so the diagonal sits at entries 0, 4 and 8, which is why the code below reads local[4
// * i].
Mat3 matrix_of(const Sym6& t) { return {t[0], t[5], t[4], t[5], t[1], t[3], t[4], t[3], t[2]}; }

// To the material axes (R m Rᵀ, R's rows the axes) or back (Rᵀ m R).
Mat3 rotated(const Frame& r, const Mat3& m, bool to_local) {
  // Swapping the two indices reads R as its transpose, so one loop serves both directions.
  auto at = [&](std::size_t row, std::size_t col) { return to_local ? r[3 * row + col] : r[3 * col + row]; };
  Mat3 out{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      double s = 0.0;
      for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t b = 0; b < 3; ++b) s += at(i, a) * m[3 * a + b] * at(j, b);
      out[3 * i + j] = s;
    }
  return out;
}

DamageUpdate update(const Sym6& strain, std::span<const double> previous, const DamageMaterial& m, std::size_t dim) {
  // The axis components follow the 11 constants in the material slots, so the frame is read from
  // slot 11 on.
  const std::size_t axes_at = std::size(kConstants);
  const Frame e = material_frame(m.values, m.indices, axes_at, dim);
  const Lame l = lame_constants(m.at(0), m.at(1));

  const Mat3 local = rotated(e, matrix_of(strain), true);

  DamageUpdate out;
  out.count = 6;
  std::array<double, 3> d{};
  for (std::size_t i = 0; i < 3; ++i) {
    // Compression along an axis counts as zero and does not drive its damage.
    double kappa = std::fmax(local[4 * i], 0.0);
    // The state holds the three kappas before the three damages, so previous[i] is the kappa of
    // axis i. The stored damages are not read back but computed again from kappa, and a missing
    // entry counts as no history.
    if (previous.size() > i) kappa = std::fmax(previous[i], kappa);
    // Each axis takes three consecutive slots after E and nu: axis 1 (the second) reads slots 5, 6
    // and 7, which are eps_0_2, eps_c_2 and d_max_2.
    const double eps0 = m.at(2 + 3 * i), epsc = m.at(3 + 3 * i), dmax = m.at(4 + 3 * i);
    // With eps0 = 0.001, epsc = 0.002, dmax = 0.8 and kappa = 0.003, damage is 0.8 × (1 -
    // exp(-1)), about 0.51.
    d[i] = kappa > eps0 ? clamp_damage(dmax * (1.0 - std::exp(-(kappa - eps0) / std::fmax(epsc, kCharacteristicFloor))))
                        : 0.0;
    out.state[i] = kappa;
    out.state[3 + i] = d[i];
  }

  const double trace = local[0] + local[4] + local[8];
  Mat3 sigma{};
  // A normal stress is reduced by its own axis's damage, while a shear stress takes the geometric
  // mean of its two axes' factors, which keeps sigma symmetric. With d = (0.5, 0, 0), the 1-2
  // shear keeps sqrt(0.5), about 0.71, of its value. The square root needs damages of at most 1.
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      sigma[3 * i + j] = i == j ? (1.0 - d[i]) * (l.lambda * trace + 2.0 * l.mu * local[4 * i])
                                : 2.0 * l.mu * std::sqrt((1.0 - d[i]) * (1.0 - d[j])) * local[3 * i + j];

  const Mat3 global = rotated(e, sigma, false);
  // Picks xx, yy, zz, yz, xz, xy out of the row-major matrix, the inverse of matrix_of.
  out.stress = {global[0], global[4], global[8], global[5], global[2], global[1]};
  // The single reported damage is that of the worst axis; the separate values are in the state.
  out.damage = std::fmax(0.0, std::fmax(d[0], std::fmax(d[1], d[2])));
  return out;
}

}  // namespace

extern constinit const DamageLaw kSicSicLaw{DamageLaw::Table{
    .name = "sic_sic",
    .constants = kConstants,
    .ranges = kRanges,
    .material_axes = true,
    .internal_variables = kInternal,
    .update = update,
}};

}  // namespace pym
