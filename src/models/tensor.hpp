// Material tensors at one point, in global axes: second-order tensors (conductivity,
// diffusivity) and the elastic stiffness in the three material symmetries.
//
// Pure functions called at every integration point from worker threads: fixed-size stack
// buffers only, nothing allocated unless an error is thrown; on an error the output is untouched.
//
// Voigt order of stresses and strains: xx, yy, zz, yz, xz, xy, shear strains engineering (the
// isotropic shear diagonal is G). A stiffness is n × n (3, 4 or 6) at the top left of a 6 × 6
// row-major buffer whose other entries are zero: plane stress and plane strain keep xx, yy, xy;
// axisymmetric xx, yy, zz, xy; 3-D all six.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/option_enums.hpp"

namespace pym {

// The least pivot a material tensor scaled to a unit diagonal may show in positive_definite: 64 × 2⁻⁵²,
// so that a tensor on the edge of definiteness is refused whatever rounding does to its last bits.
inline constexpr double kDefiniteMargin = 64.0 * 2.220446049250313e-16;

// Whether the symmetric n × n matrix (n ≤ 6) at the top left of `a`, row stride `stride`, is
// positive definite: a positive finite diagonal, then a Cholesky of the matrix scaled to a unit
// diagonal whose pivots all exceed kDefiniteMargin. Entries not finite make it false.
bool positive_definite(std::span<const double> a, std::size_t n, std::size_t stride);

// Symmetric 3 × 3, row-major (also in 2-D).
using Tensor2 = std::array<double, 9>;
using Stiffness6 = std::array<double, 36>;

// Point values read through positions: component k of the physics' list is values[positions[k]].
// Isotropic k·I (axes ignored); orthotropic Eᵀ diag(k₁, k₂, k₃) E; anisotropic Eᵀ K E, K from
// K₁₁, K₁₂, K₁₃, K₂₂, K₂₃, K₃₃; E the material frame of the axes that follow the constants.
// A frame error is thrown as material_frame gives it.
Tensor2 second_order_material_tensor(std::span<const double> values, std::span<const std::uint32_t> positions,
                                     MaterialSymmetry symmetry, std::size_t dim);
// HeatConduction and Fick points: the same tensor.
inline Tensor2 conductivity_tensor(std::span<const double> values, std::span<const std::uint32_t> positions,
                                   MaterialSymmetry symmetry, std::size_t dim) {
  return second_order_material_tensor(values, positions, symmetry, dim);
}
inline Tensor2 diffusivity_tensor(std::span<const double> values, std::span<const std::uint32_t> positions,
                                  MaterialSymmetry symmetry, std::size_t dim) {
  return second_order_material_tensor(values, positions, symmetry, dim);
}

// The isotropic matrix of (E, ν) for the kinematics (2-D) or in 3-D (any other dimension); returns n.
std::size_t isotropic_stiffness(double young, double poisson, Kinematics kinematics, std::size_t dim,
                                std::span<double, 36> out);

// The elastic stiffness of a point in every symmetry: isotropic "E", "nu"; orthotropic the nine
// moduli then the axes; anisotropic C₁₁ … C₆₆ then the axes. Rotated to global axes and reduced
// to the kinematics; plane stress condenses out the zz, yz and xz stresses (orthotropic: inverts the
// in-plane compliance). Returns n. Fails with "isotropic elasticity: E = v must be positive", "… nu
// = v must lie in (-1, 0.5)", "orthotropic elasticity: E_k = v — the Young moduli must be positive",
// "orthotropic elasticity: G_ij = v must be positive", "<symmetry> elasticity: <constant or axis> =
// v must be finite", or a frame error; and when the material stores no energy (positive_definite,
// in plane stress of the in-plane compliance or of the condensed stiffness, otherwise of the full
// compliance or stiffness) with "orthotropic elasticity: nu_ij = v must be below sqrt(E_i/E_j) = b
// — …" (above −b), "orthotropic elasticity: E_1 = …, nu_23 = … must form a positive definite
// compliance" or "anisotropic elasticity: C_11 = …, C_66 = … must form a positive definite
// stiffness".
std::size_t orthotropic_stiffness(std::span<const double> values, std::span<const std::uint32_t> positions,
                                  MaterialSymmetry symmetry, Kinematics kinematics, std::size_t dim,
                                  std::span<double, 36> out);
inline std::size_t elastic_stiffness(std::span<const double> values, std::span<const std::uint32_t> positions,
                                     MaterialSymmetry symmetry, Kinematics kinematics, std::size_t dim,
                                     std::span<double, 36> out) {
  return orthotropic_stiffness(values, positions, symmetry, kinematics, dim, out);
}

// A full 6 × 6 Voigt stiffness reduced to the kinematics: plane strain keeps xx, yy, xy;
// axisymmetric xx, yy, zz, xy; 3-D all; plane stress condenses out the zz, yz and xz stresses
// (for isotropic and orthotropic C the same as condensing zz alone). Returns n.
std::size_t reduce_stiffness(const Stiffness6& c, Kinematics kinematics, std::span<double, 36> out);

// C_global = Σ C_loc[abcd] e_a ⊗ e_b ⊗ e_c ⊗ e_d of a 6 × 6 Voigt stiffness given in the frame's axes.
Stiffness6 rotate_stiffness(const Stiffness6& local, const std::array<double, 9>& frame);

}  // namespace pym
