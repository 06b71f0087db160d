// Material symmetries: the component lists that select them and the material frame.
//
// Orthotropic and anisotropic constants are given in material axes, which a material field
// carries point by point as V1X, V1Y (2-D) or V1X … V2Z (3-D), after the constants. Point values
// are read through the positions a kernel resolved: component k of a physics' list is
// values[positions[k]].
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/option_enums.hpp"

namespace pym {

// Rows e₁, e₂, e₃ of an orthonormal frame, row-major.
using Frame = std::array<double, 9>;

// Tolerance on |V1| and on the part of V2 orthogonal to V1: 2⁻⁵².
inline constexpr double kFrameTolerance = 2.220446049250313e-16;

// "V1X", "V1Y" in 2-D; "V1X", "V1Y", "V1Z", "V2X", "V2Y", "V2Z" otherwise.
std::vector<std::string> material_axis_names(std::size_t dim);

// The frame of V1 (2-D: e₃ = z) or of V1 and V2 (3-D, Gram-Schmidt). Fails with
// "material frame: V1 is null — …" (in 2-D naming V1X, V1Y alone) or "material frame: V2 is null
// or parallel to V1 — …".
Frame material_frame_from_axes(std::span<const double> v1, std::span<const double> v2, std::size_t dim);
// The same from point values: the axis components start at positions[v1x_at].
Frame material_frame(std::span<const double> values, std::span<const std::uint32_t> positions, std::size_t v1x_at,
                     std::size_t dim);

// Second-order material lists: "<p>" (isotropic); "<p>_1", "<p>_2", "<p>_3" then the axes
// (orthotropic); "<p>_11", "<p>_12", "<p>_13", "<p>_22", "<p>_23", "<p>_33" then the axes
// (anisotropic). Three (six) constants in 2-D as in 3-D.
std::vector<std::string> second_order_components(std::string_view prefix, MaterialSymmetry symmetry, std::size_t dim);
// HeatConduction: prefix "k".
std::vector<std::string> conductivity_components(MaterialSymmetry symmetry, std::size_t dim);
// Fick: prefix "D", every constant followed by "_<species>"; the axes stay bare.
std::vector<std::string> diffusivity_components(MaterialSymmetry symmetry, std::size_t dim, std::string_view species);

// Elasticity: "E", "nu"; the nine orthotropic moduli then the axes; the 21 entries "C_11" …
// "C_66" of the upper triangle then the axes. Dimension 2 takes the 2-D axes, any other the 3-D ones.
std::vector<std::string> elastic_material_components(MaterialSymmetry symmetry, std::size_t dim);

// Number of constants before the axes in the lists above.
std::size_t second_order_constant_count(MaterialSymmetry symmetry);
std::size_t elastic_constant_count(MaterialSymmetry symmetry);

}  // namespace pym
