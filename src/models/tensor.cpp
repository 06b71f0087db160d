/*
 * Turns the material values of a point into a second-order tensor or an elastic stiffness in
 * global axes. For elasticity, orthotropic_stiffness checks the constants, builds a 6 × 6 matrix
 * in material axes, rotates it to the global frame and reduces it to the rows the kinematics keep;
 * an isotropic material skips the frame and goes straight to a closed form. Voigt order is 11, 22,
 * 33, 23, 13, 12 throughout. Reduced matrices keep a row stride of 6 whatever their size, and the
 * size is the return value. The index tables, name tables and literal positions below all follow
 * the order of the material lists.
 */
#include "models/tensor.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/format.hpp"
#include "models/parameter_check.hpp"
#include "models/symmetry.hpp"

namespace pym {
namespace {

// Voigt index of the pair (i, j) and back.
constexpr int kVoigtOf[3][3] = {{0, 5, 4}, {5, 1, 3}, {4, 3, 2}};
// Has to stay the inverse of kVoigtOf: rotate_stiffness expands with one table and packs with the
// other.
constexpr int kPairOf[6][2] = {{0, 0}, {1, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}};

// Kept Voigt rows by reduction.
constexpr int kPlaneRows[3] = {0, 1, 5};
// Axisymmetry keeps the three normal components and the 12 shear, which moves from Voigt row 5 to
// reduced row 3.
constexpr int kAxisymmetricRows[4] = {0, 1, 2, 5};
constexpr int kFullRows[6] = {0, 1, 2, 3, 4, 5};
// Stresses condensed out under plane stress, in elimination order.
constexpr int kOutOfPlane[3] = {2, 3, 4};

double at(std::span<const double> values, std::span<const std::uint32_t> positions, std::size_t k) {
  PYM_ASSERT(k < positions.size() && positions[k] < values.size(),
             "material tensor: component position outside the point values");
  return values[positions[k]];
}

using Tensor4 = std::array<double, 81>;
// Row-major position with l running fastest: (1, 2, 0, 1) gives ((1·3 + 2)·3 + 0)·3 + 1 = 46.
constexpr std::size_t idx4(int i, int j, int k, int l) {
  return static_cast<std::size_t>(((i * 3 + j) * 3 + k) * 3 + l);
}

// The kept block is packed at the top left with stride 6 and the other entries are zero. For the
// plane rows {0, 1, 5}, the shear modulus at (5, 5) lands at (2, 2), which is out[14].
void write_reduced(const Stiffness6& c, std::span<const int> rows, std::span<double, 36> out) {
  std::fill(out.begin(), out.end(), 0.0);
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) out[i * 6 + j] = c[static_cast<std::size_t>(rows[i] * 6 + rows[j])];
}

// Static condensation of the zz, yz and xz stresses, one after the other.
Stiffness6 condense_plane_stress(Stiffness6 c) {
  // Marks the components already eliminated, including the current one, so that the updates
  // neither touch nor reuse their rows and columns.
  bool gone[6] = {};
  for (int k : kOutOfPlane) {
    gone[k] = true;
    const double pivot = c[static_cast<std::size_t>(k * 6 + k)];
    // A row and column without stiffness (a point flowing at zero strength) condense nothing.
    bool coupled = pivot != 0.0;
    for (int i = 0; i < 6 && !coupled; ++i)
      coupled = c[static_cast<std::size_t>(i * 6 + k)] != 0.0 || c[static_cast<std::size_t>(k * 6 + i)] != 0.0;
    // With the pivot, row and column all zero the update would compute 0/0 and spread NaN over the
    // kept block.
    if (!coupled) continue;
    for (int i = 0; i < 6; ++i) {
      if (gone[i]) continue;
      const double cik = c[static_cast<std::size_t>(i * 6 + k)];
      for (int j = 0; j < 6; ++j) {
        if (gone[j]) continue;
        const double ckj = c[static_cast<std::size_t>(k * 6 + j)];
        double& cij = c[static_cast<std::size_t>(i * 6 + j)];
        // Schur complement step. Isotropic E = 1, ν = 0.25 has 1.2 on the normal diagonal and 0.4
        // beside it; eliminating zz leaves 1.2 − 0.4·0.4/1.2 ≈ 1.067, which is E/(1 − ν²).
        cij = cij - cik * ckj / pivot;
      }
    }
  }
  return c;
}

using enum ParameterRange;
// The index in this table is also the index in the material list, so names, ranges and values are
// looked up with the same k.
constexpr std::string_view kOrthotropicNames[] = {"E_1",   "E_2",  "E_3",  "nu_12", "nu_13",
                                                  "nu_23", "G_12", "G_13", "G_23"};
constexpr ParameterRange kOrthotropicRanges[] = {Positive, Positive, Positive, Finite,  Finite,
                                                 Finite,   Positive, Positive, Positive};
constexpr std::string_view kAnisotropicNames[] = {"C_11", "C_12", "C_13", "C_14", "C_15", "C_16", "C_22",
                                                  "C_23", "C_24", "C_25", "C_26", "C_33", "C_34", "C_35",
                                                  "C_36", "C_44", "C_45", "C_46", "C_55", "C_56", "C_66"};
constexpr std::string_view kAxisNames[] = {"V1X", "V1Y", "V1Z", "V2X", "V2Y", "V2Z"};

// The elastic constants and axes of a point, in the order of the material list: isotropic E > 0
// and ν in (−1, 0.5); orthotropic E_i first with their own message, then every modulus finite
// and E_i, G_ij positive; anisotropic every C_ij finite; the axes finite.
void check_elastic_material(std::span<const double> values, std::span<const std::uint32_t> positions,
                            MaterialSymmetry symmetry, std::size_t dim) {
  if (symmetry == MaterialSymmetry::Isotropic) {
    constexpr ParameterOwner owner{{}, "isotropic elasticity"};
    checked_parameter(owner, "E", at(values, positions, 0), Positive);
    checked_parameter(owner, "nu", at(values, positions, 1), Poisson);
    return;
  }
  const bool orthotropic = symmetry == MaterialSymmetry::Orthotropic;
  const ParameterOwner owner{{}, orthotropic ? "orthotropic elasticity" : "anisotropic elasticity"};
  if (orthotropic) {
    for (std::size_t k = 0; k < 3; ++k) {
      const double e = at(values, positions, k);
      // The negated form refuses NaN as well as zero and negative moduli.
      if (!(e > 0.0)) {
        refuse_parameters(std::string("orthotropic elasticity: ") + std::string(kOrthotropicNames[k]) + " = " +
                          format_number(e) + " — the Young moduli must be positive");
      }
    }
    for (std::size_t k = 0; k < std::size(kOrthotropicNames); ++k)
      checked_parameter(owner, kOrthotropicNames[k], at(values, positions, k), kOrthotropicRanges[k]);
  } else {
    for (std::size_t k = 0; k < std::size(kAnisotropicNames); ++k)
      checked_parameter(owner, kAnisotropicNames[k], at(values, positions, k), Finite);
  }
  // The axes follow the constants, at offset 9 (orthotropic) or 21 (anisotropic); 2-D lists carry
  // V1X and V1Y alone.
  const std::size_t axes_at = elastic_constant_count(symmetry), axes = dim == 2 ? 2 : 6;
  for (std::size_t k = 0; k < axes; ++k)
    checked_parameter(owner, kAxisNames[k], at(values, positions, axes_at + k), Finite);
}

// The Poisson ratios of the compliance pairs 12, 13, 23: positions of ν_ij, E_i and E_j.
struct CompliancePair {
  std::size_t nu, i, j;
};
// The entry {3, 0, 1} reads nu_12 at position 3 with E_1 at 0 and E_2 at 1; the pair 12 must come
// first because plane stress takes that entry alone.
constexpr CompliancePair kCompliancePairs[] = {{3, 0, 1}, {4, 0, 2}, {5, 1, 2}};

// The normal block of the orthotropic stiffness in material axes, from the compliance written as
// S = R⁻¹ N R⁻¹, R = diag(√E_i) and N of unit diagonal with N_ij = −ν_ij/√(E_i/E_j): C = R N⁻¹ R
// (in plane stress of the 12 block alone). N is refused unless positive definite (positive_definite):
// a pair by its ratio's bound first, then the whole.
Stiffness6 orthotropic_local(std::span<const double> values, std::span<const std::uint32_t> positions,
                             bool plane_stress) {
  // Starting from the identity leaves the 13 and 23 terms at zero when plane stress skips their
  // pairs.
  double root[3], scaled[3][3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
  for (std::size_t k = 0; k < 3; ++k) root[k] = std::sqrt(at(values, positions, k));
  const std::size_t n = plane_stress ? 2 : 3;
  for (const CompliancePair& p : std::span(kCompliancePairs).first(plane_stress ? 1 : 3)) {
    // Worked case: E_1 = 4, E_2 = 1, nu_12 = 0.5 give roots 2 and 1, bound 2 and t = 0.25. In
    // plane stress the determinant is then 1 − 0.0625 = 0.9375, so C_11 = 4/0.9375 ≈ 4.267 and
    // C_12 = 2·(0.25/0.9375)·1 ≈ 0.533.
    const double nu = at(values, positions, p.nu), bound = root[p.i] / root[p.j];
    const double t = nu / bound;
    // 1 − t² is the determinant of the pair's 2 × 2 block, so the test bounds the ratio on both
    // sides.
    if (!(1.0 - t * t > kDefiniteMargin)) {
      const std::string e_i(kOrthotropicNames[p.i]), e_j(kOrthotropicNames[p.j]);
      const std::string ratio = "sqrt(" + e_i + "/" + e_j + ")";
      const std::string why = "the compliance is positive definite only when " +
                              std::string(kOrthotropicNames[p.nu]) + "² < " + e_i + "/" + e_j;
      constexpr ParameterOwner owner{{}, "orthotropic elasticity"};
      // The sign of the ratio decides whether the message quotes the upper or the lower bound.
      if (nu > 0.0) fail_parameter_below(owner, kOrthotropicNames[p.nu], nu, ratio, bound, why);
      fail_parameter_above(owner, kOrthotropicNames[p.nu], nu, "-" + ratio, -bound, why);
    }
    scaled[p.i][p.j] = scaled[p.j][p.i] = -t;
  }
  // Three pairs can pass one by one and still fail together: equal moduli with the three ratios at
  // 0.6 give 1 − 0.36 = 0.64 per pair, but a determinant of 1 − 1.08 − 0.432 = −0.512 for the
  // whole.
  if (!plane_stress && !positive_definite(std::span<const double>(&scaled[0][0], 9), 3, 3)) {
    double shown[6];
    // The first six values are the Young moduli and the ratios; the shear moduli play no part in
    // this block.
    for (std::size_t k = 0; k < 6; ++k) shown[k] = at(values, positions, k);
    fail_not_positive_definite(ParameterOwner{{}, "orthotropic elasticity"}, std::span(kOrthotropicNames).first(6),
                               shown, "compliance");
  }
  // N⁻¹ by cofactors (the 2 × 2 block alone in plane stress, where N₃₃ = 1 and N₁₃ = N₂₃ = 0).
  const double(&m)[3][3] = scaled;
  double inv[3][3] = {};
  if (n == 2) {
    const double det = 1.0 - m[0][1] * m[0][1];
    inv[0][0] = inv[1][1] = 1.0 / det;
    inv[0][1] = inv[1][0] = -m[0][1] / det;
  } else {
    const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
    const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
    // The matrix is symmetric, so its cofactors are too and no transposition is needed before
    // dividing by the determinant.
    const double cof[3][3] = {{c00, c01, c02},
                              {c01, m[0][0] * m[2][2] - m[0][2] * m[2][0], m[0][1] * m[2][0] - m[0][0] * m[2][1]},
                              {c02, m[0][1] * m[2][0] - m[0][0] * m[2][1], m[0][0] * m[1][1] - m[0][1] * m[1][0]}};
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) inv[i][j] = cof[i][j] / det;
  }
  Stiffness6 c{};
  // In plane stress the 33 row and column stay zero, since the 12 block is already the condensed
  // one. The later condensation in reduce_stiffness then finds no coupling there and skips that
  // step.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) c[i * 6 + j] = root[i] * inv[i][j] * root[j];
  // The list ends with G_12, G_13, G_23 while the Voigt rows 3, 4, 5 are 23, 13, 12, hence the
  // reversed positions.
  c[3 * 6 + 3] = at(values, positions, 8);
  c[4 * 6 + 4] = at(values, positions, 7);
  c[5 * 6 + 5] = at(values, positions, 6);
  return c;
}

Stiffness6 anisotropic_local(std::span<const double> values, std::span<const std::uint32_t> positions) {
  Stiffness6 c{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = i; j < 6; ++j) {
      // The counter walks the upper triangle row by row, in the order of the names: k = 5 is C_16
      // and k = 6 is C_22, at i = j = 1. Both halves are written because the rotation reads the
      // full matrix.
      const double v = at(values, positions, k++);
      c[i * 6 + j] = v;
      c[j * 6 + i] = v;
    }
  }
  return c;
}

// Refuses an anisotropic stiffness that stores no energy: the condensed in-plane matrix in plane
// stress, the whole otherwise (in material axes: the rotation keeps definiteness).
void check_anisotropic(const Stiffness6& local, bool plane_stress, std::span<const double> values,
                       std::span<const std::uint32_t> positions) {
  std::array<double, 36> reduced;
  if (plane_stress) {
    // Material and global axes share the out-of-plane direction in 2-D, so condensing before the
    // rotation settles definiteness for the global matrix too.
    const std::size_t n = reduce_stiffness(local, Kinematics::PlaneStress, reduced);
    if (positive_definite(reduced, n, 6)) return;
  } else if (positive_definite(local, 6, 6)) {
    return;
  }
  double shown[std::size(kAnisotropicNames)];
  for (std::size_t k = 0; k < std::size(kAnisotropicNames); ++k) shown[k] = at(values, positions, k);
  fail_not_positive_definite(ParameterOwner{{}, "anisotropic elasticity"}, kAnisotropicNames, shown, "stiffness");
}

}  // namespace

// Cholesky factorisation of the matrix scaled to a unit diagonal, which makes the pivot margin
// independent of units and of the spread between moduli. It reads the diagonal and the lower
// triangle, so the caller must pass a symmetric matrix; n = 0 returns true.
bool positive_definite(std::span<const double> a, std::size_t n, std::size_t stride) {
  PYM_ASSERT(n <= 6 && (n == 0 || (n - 1) * stride + n <= a.size()), "positive_definite: matrix outside the span");
  double root[6], l[6][6];
  for (std::size_t i = 0; i < n; ++i) {
    const double d = a[i * stride + i];
    // The scaling needs the square root of a positive finite number; NaN fails the first
    // comparison.
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    root[i] = std::sqrt(d);
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      // For diagonal entries 4 and 9 with 3 between them, the scaled term is 3/2/3 = 0.5 and the
      // second pivot is 1 − 0.25 = 0.75.
      double sum = i == j ? 1.0 : a[i * stride + j] / root[i] / root[j];
      for (std::size_t k = 0; k < j; ++k) sum -= l[i][k] * l[j][k];
      if (i != j) {
        l[i][j] = sum / l[j][j];
      } else {
        if (!(sum > kDefiniteMargin)) return false;
        l[i][i] = std::sqrt(sum);
      }
    }
  }
  return true;
}

Tensor2 second_order_material_tensor(std::span<const double> values, std::span<const std::uint32_t> positions,
                                     MaterialSymmetry symmetry, std::size_t dim) {
  // The same in all frames, so the isotropic case returns before the axes are looked up; its list
  // has none.
  if (symmetry == MaterialSymmetry::Isotropic) {
    const double k = at(values, positions, 0);
    return {k, 0.0, 0.0, 0.0, k, 0.0, 0.0, 0.0, k};
  }
  double local[3][3] = {};
  if (symmetry == MaterialSymmetry::Orthotropic) {
    for (std::size_t a = 0; a < 3; ++a) local[a][a] = at(values, positions, a);
  } else {
    const double k11 = at(values, positions, 0), k12 = at(values, positions, 1), k13 = at(values, positions, 2);
    const double k22 = at(values, positions, 3), k23 = at(values, positions, 4), k33 = at(values, positions, 5);
    const double full[3][3] = {{k11, k12, k13}, {k12, k22, k23}, {k13, k23, k33}};
    std::copy(&full[0][0], &full[0][0] + 9, &local[0][0]);
  }
  // The rows of e are the material axes in global components, so the loops below form eᵀ·local·e.
  // With constants 10, 1, 1 and V1 = (0, 1) in 2-D, the 10 ends at out[4], the global yy term, and
  // xx receives 1.
  const Frame e = material_frame(values, positions, second_order_constant_count(symmetry), dim);
  Tensor2 out{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t b = 0; b < 3; ++b) sum += e[a * 3 + i] * local[a][b] * e[b * 3 + j];
      out[i * 3 + j] = sum;
    }
  }
  return out;
}

std::size_t isotropic_stiffness(double young, double poisson, Kinematics kinematics, std::size_t dim,
                                std::span<double, 36> out) {
  std::fill(out.begin(), out.end(), 0.0);
  // Vanishes at ν = 0.5 and at ν = −1, so a and b need a ratio strictly between them;
  // orthotropic_stiffness checks this before calling. The plane stress branch uses neither a nor
  // b.
  const double lame = (1.0 + poisson) * (1.0 - 2.0 * poisson);
  const double a = young * (1.0 - poisson) / lame;
  const double b = young * poisson / lame;
  const double g = young / (2.0 * (1.0 + poisson));
  if (dim == 2 && kinematics == Kinematics::PlaneStress) {
    const double big = young / (1.0 - poisson * poisson);
    out[0] = big;
    out[1] = poisson * big;
    out[6] = poisson * big;
    out[7] = big;
    // Index 14 is row 2, column 2 with stride 6. The value equals g: for E = 1, ν = 0.25 it is
    // 0.75·1.0667/2 = 0.4.
    out[14] = (1.0 - poisson) * big / 2.0;
    return 3;
  }
  if (dim == 2 && kinematics == Kinematics::PlaneStrain) {
    out[0] = a;
    out[1] = b;
    out[6] = b;
    out[7] = a;
    out[14] = g;
    return 3;
  }
  // The axisymmetric matrix has a single shear row, at index 3. Outside dimension 2 the kinematics
  // are ignored and the full six rows are written.
  const std::size_t n = (dim == 2 && kinematics == Kinematics::Axisymmetric) ? 4 : 6;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) out[i * 6 + j] = i == j ? a : b;
  for (std::size_t i = 3; i < n; ++i) out[i * 6 + i] = g;
  return n;
}

std::size_t reduce_stiffness(const Stiffness6& c, Kinematics kinematics, std::span<double, 36> out) {
  switch (kinematics) {
    case Kinematics::Full3D:
      write_reduced(c, kFullRows, out);
      return 6;
    case Kinematics::Axisymmetric:
      write_reduced(c, kAxisymmetricRows, out);
      return 4;
    case Kinematics::PlaneStrain:
      write_reduced(c, kPlaneRows, out);
      return 3;
    case Kinematics::PlaneStress:
      // The condensation works on its own copy of the matrix, so the caller's c is unchanged; it
      // must come before the rows are dropped, or the out-of-plane stiffness would be lost instead
      // of condensed.
      write_reduced(condense_plane_stress(c), kPlaneRows, out);
      return 3;
  }
  panic("reduce_stiffness: unknown kinematics");
}

// Expands the 6 × 6 matrix to its 81 components, rotates them and packs them back. No factors of 2
// appear, because with engineering shear strains a Voigt stiffness entry is the tensor component
// itself.
Stiffness6 rotate_stiffness(const Stiffness6& local, const std::array<double, 9>& frame) {
  Tensor4 t{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 3; ++l)
          t[idx4(i, j, k, l)] = local[static_cast<std::size_t>(kVoigtOf[i][j] * 6 + kVoigtOf[k][l])];
  // One index at a time: new[.. i ..] = Σ_a e_a[i] old[.. a ..].
  const std::size_t stride[4] = {27, 9, 3, 1};
  // Four passes of 81 × 3 products make 972, against 81 × 81 = 6561 for the direct quadruple sum.
  for (std::size_t pass = 0; pass < 4; ++pass) {
    Tensor4 next{};
    const std::size_t s = stride[pass];
    for (std::size_t flat = 0; flat < 81; ++flat) {
      // Extracts the index this pass rotates, and base is the same position with that index at
      // zero: flat = 46 with s = 9 gives i = 2 and base = 28.
      const std::size_t i = (flat / s) % 3;
      const std::size_t base = flat - i * s;
      double sum = 0.0;
      for (std::size_t a = 0; a < 3; ++a) sum += frame[a * 3 + i] * t[base + a * s];
      next[flat] = sum;
    }
    // The result goes through a separate array because each sum reads three entries of the
    // previous state; writing in place would mix rotated and unrotated values.
    t = next;
  }
  // One pair per Voigt row is enough: the rotation keeps the symmetry within each index pair.
  Stiffness6 out{};
  for (int p = 0; p < 6; ++p)
    for (int q = 0; q < 6; ++q)
      out[static_cast<std::size_t>(p * 6 + q)] = t[idx4(kPairOf[p][0], kPairOf[p][1], kPairOf[q][0], kPairOf[q][1])];
  return out;
}

std::size_t orthotropic_stiffness(std::span<const double> values, std::span<const std::uint32_t> positions,
                                  MaterialSymmetry symmetry, Kinematics kinematics, std::size_t dim,
                                  std::span<double, 36> out) {
  // Comes first because the steps after it take square roots of the moduli and divide by
  // expressions in them.
  check_elastic_material(values, positions, symmetry, dim);
  if (symmetry == MaterialSymmetry::Isotropic) {
    return isotropic_stiffness(at(values, positions, 0), at(values, positions, 1), kinematics, dim, out);
  }
  // Both conditions matter: in 3-D the kinematics argument has no effect, here or in the reduction
  // below.
  const bool plane_stress = dim == 2 && kinematics == Kinematics::PlaneStress;
  Stiffness6 local;
  if (symmetry == MaterialSymmetry::Orthotropic) {
    local = orthotropic_local(values, positions, plane_stress);
  } else {
    local = anisotropic_local(values, positions);
    check_anisotropic(local, plane_stress, values, positions);
  }
  const Frame e = material_frame(values, positions, elastic_constant_count(symmetry), dim);
  // The rotation needs the full matrix, since turning the axes mixes rows that the reduction would
  // have removed.
  return reduce_stiffness(rotate_stiffness(local, e), dim == 2 ? kinematics : Kinematics::Full3D, out);
}

}  // namespace pym
