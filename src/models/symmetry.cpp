/*
 * Names the components of material lists and builds the orthonormal frame in which non-isotropic
 * constants are given. The lists put the constants first and the axes after them, so a constant
 * count is also the offset at which the axes start. material_frame uses such an offset to gather
 * the axes of a point through the resolved positions, then leaves normalisation and refusal to
 * material_frame_from_axes. A change in the order or number of names must therefore be matched in
 * the counts and in the code that reads values by index.
 */
#include "models/symmetry.hpp"

#include <cmath>

#include "base/error.hpp"
#include "models/parameter_check.hpp"

namespace pym {
namespace {

[[noreturn]] void frame_error(const char* what) {
  refuse_parameters(std::string("material frame: ") + what +
                    " — the orthotropy axes must be non-null and independent (V1, V2 are orthonormalised, so V2 need "
                    "only be roughly perpendicular to V1)");
}

// In 2-D the frame is V1 alone, turned in the plane.
[[noreturn]] void plane_frame_error() {
  refuse_parameters(
      "material frame: V1 is null — in 2-D the first material axis (V1X, V1Y) must be non-null (it is normalised, "
      "and the second axis is it turned by 90° in the plane)");
}

void append_axes(std::vector<std::string>& out, std::size_t dim, std::string_view suffix) {
  for (std::string& a : material_axis_names(dim)) out.push_back(a + std::string(suffix));
}

}  // namespace

std::vector<std::string> material_axis_names(std::size_t dim) {
  if (dim == 2) return {"V1X", "V1Y"};
  return {"V1X", "V1Y", "V1Z", "V2X", "V2Y", "V2Z"};
}

Frame material_frame_from_axes(std::span<const double> v1, std::span<const double> v2, std::size_t dim) {
  Frame e{};
  if (dim == 2) {
    PYM_ASSERT(v1.size() >= 2, "material_frame: V1 needs two values in 2-D");
    const double n = std::sqrt(v1[0] * v1[0] + v1[1] * v1[1]);
    // Written as a negated comparison so that a NaN length is refused along with a null one.
    if (!(n > kFrameTolerance)) plane_frame_error();
    const double cx = v1[0] / n;
    const double cy = v1[1] / n;
    // V1 = (3, 4) has length 5 and gives e₁ = (0.6, 0.8, 0), e₂ = (−0.8, 0.6, 0) and e₃ = z; v2 is
    // not read.
    e = {cx, cy, 0.0, -cy, cx, 0.0, 0.0, 0.0, 1.0};
    return e;
  }
  PYM_ASSERT(v1.size() >= 3 && v2.size() >= 3, "material_frame: V1 and V2 need three values in 3-D");
  const double n1 = std::sqrt(v1[0] * v1[0] + v1[1] * v1[1] + v1[2] * v1[2]);
  if (!(n1 > kFrameTolerance)) frame_error("V1 is null");
  const double a[3] = {v1[0] / n1, v1[1] / n1, v1[2] / n1};
  // Removes from V2 its part along V1. With V1 = (2, 0, 0) and V2 = (1, 3, 0), a = (1, 0, 0), d =
  // 1 and w = (0, 3, 0), hence b = (0, 1, 0).
  const double d = a[0] * v2[0] + a[1] * v2[1] + a[2] * v2[2];
  const double w[3] = {v2[0] - d * a[0], v2[1] - d * a[1], v2[2] - d * a[2]};
  const double n2 = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  // The test is on the length left after the projection, so a null V2 and one parallel to V1 end
  // in the same refusal.
  if (!(n2 > kFrameTolerance)) frame_error("V2 is null or parallel to V1");
  const double b[3] = {w[0] / n2, w[1] / n2, w[2] / n2};
  // The third row is the cross product a × b, which makes the frame right-handed; it has unit
  // length because a and b are unit and orthogonal.
  e = {a[0], a[1], a[2], b[0], b[1], b[2],
       a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  return e;
}

Frame material_frame(std::span<const double> values, std::span<const std::uint32_t> positions, std::size_t v1x_at,
                     std::size_t dim) {
  const std::size_t n = dim == 2 ? 2 : 6;
  PYM_ASSERT(v1x_at + n <= positions.size(), "material_frame: the axis components are not resolved");
  // In 2-D two entries are filled and the rest stay zero, so the two spans of three passed below
  // are valid in both dimensions.
  double axes[6] = {};
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t at = positions[v1x_at + k];
    PYM_ASSERT(at < values.size(), "material_frame: component position outside the point values");
    axes[k] = values[at];
  }
  return material_frame_from_axes(std::span<const double>(axes, 3), std::span<const double>(axes + 3, 3), dim);
}

std::vector<std::string> second_order_components(std::string_view prefix, MaterialSymmetry symmetry, std::size_t dim) {
  const std::string p(prefix);
  switch (symmetry) {
    case MaterialSymmetry::Isotropic:
      return {p};
    case MaterialSymmetry::Orthotropic: {
      std::vector<std::string> out = {p + "_1", p + "_2", p + "_3"};
      append_axes(out, dim, "");
      return out;
    }
    case MaterialSymmetry::Anisotropic: {
      std::vector<std::string> out = {p + "_11", p + "_12", p + "_13", p + "_22", p + "_23", p + "_33"};
      append_axes(out, dim, "");
      return out;
    }
  }
  // Reached when the value matches no enumerator; the switch has no default case.
  panic("second_order_components: unknown symmetry");
}

std::vector<std::string> conductivity_components(MaterialSymmetry symmetry, std::size_t dim) {
  return second_order_components("k", symmetry, dim);
}

std::vector<std::string> diffusivity_components(MaterialSymmetry symmetry, std::size_t dim, std::string_view species) {
  std::vector<std::string> out = second_order_components("D", symmetry, dim);
  const std::size_t constants = second_order_constant_count(symmetry);
  // The loop stops at the constants so that the axis names stay shared between species:
  // orthotropic in 2-D with species "A" gives D_1_A, D_2_A, D_3_A, V1X, V1Y.
  for (std::size_t i = 0; i < constants; ++i) {
    out[i] += '_';
    out[i] += species;
  }
  return out;
}

std::vector<std::string> elastic_material_components(MaterialSymmetry symmetry, std::size_t dim) {
  switch (symmetry) {
    case MaterialSymmetry::Isotropic:
      return {"E", "nu"};
    case MaterialSymmetry::Orthotropic: {
      std::vector<std::string> out = {"E_1",   "E_2",   "E_3",  "nu_12", "nu_13",
                                      "nu_23", "G_12", "G_13", "G_23"};
      append_axes(out, dim, "");
      return out;
    }
    case MaterialSymmetry::Anisotropic: {
      std::vector<std::string> out;
      // Row by row over the upper triangle, 6 + 5 + 4 + 3 + 2 + 1 = 21 names;
      // elastic_constant_count returns the same number.
      for (int i = 1; i <= 6; ++i)
        for (int j = i; j <= 6; ++j) out.push_back("C_" + std::to_string(i) + std::to_string(j));
      append_axes(out, dim, "");
      return out;
    }
  }
  panic("elastic_material_components: unknown symmetry");
}

std::size_t second_order_constant_count(MaterialSymmetry symmetry) {
  switch (symmetry) {
    case MaterialSymmetry::Isotropic:
      return 1;
    case MaterialSymmetry::Orthotropic:
      return 3;
    case MaterialSymmetry::Anisotropic:
      return 6;
  }
  panic("second_order_constant_count: unknown symmetry");
}

std::size_t elastic_constant_count(MaterialSymmetry symmetry) {
  switch (symmetry) {
    case MaterialSymmetry::Isotropic:
      return 2;
    case MaterialSymmetry::Orthotropic:
      return 9;
    case MaterialSymmetry::Anisotropic:
      return 21;
  }
  panic("elastic_constant_count: unknown symmetry");
}

}  // namespace pym
