// The reference-space subdivision of the drawable faces (or lines) of an element kind at a level,
// with the shape values at every sample: built once per submesh and frame, shared by its cells.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "atoms/element_type.hpp"
#include "plot/scene_primitive.hpp"

namespace pym {

// Shape vectors are stored flat, `nodes` values each.
struct FacetPatch {
  std::vector<double> samples;                      // one shape vector per sample
  std::vector<std::array<std::uint32_t, 3>> triangles;
  std::vector<double> corners;                      // one shape vector per face corner, in order
  std::size_t nodes = 0;

  std::size_t sample_count() const { return nodes ? samples.size() / nodes : 0; }
  std::size_t corner_count() const { return nodes ? corners.size() / nodes : 0; }
  std::span<const double> sample(std::size_t i) const { return std::span(samples).subspan(i * nodes, nodes); }
  std::span<const double> corner(std::size_t i) const { return std::span(corners).subspan(i * nodes, nodes); }
};

struct KindSubdivision {
  enum class Kind : std::uint8_t { Empty, Lines, Faces };
  Kind kind = Kind::Empty;
  std::size_t nodes = 0;
  std::vector<double> line_samples;  // Lines: n + 1 shape vectors; segment i joins samples i and i + 1
  std::vector<FacetPatch> faces;     // Faces: one patch (surface kinds) or one per side (volumes)

  std::size_t line_sample_count() const { return nodes ? line_samples.size() / nodes : 0; }
  std::span<const double> line_sample(std::size_t i) const { return std::span(line_samples).subspan(i * nodes, nodes); }
};

// Level 0 counts as 1. Fails with "subdivide: level <n> is too large" when a face would hold more
// than 2^32 - 1 samples or triangles.
KindSubdivision subdivide_kind(ElementType type, std::uint64_t level);
// The patch of a face of `type` whose corners are these reference points (3 or 4, each of the
// kind's dimension); fails with "subdivide: <TYPE> has a facet with <m> corners (expected 3 or 4)".
FacetPatch subdivide_facet(ElementType type, std::uint64_t level, std::span<const std::vector<double>> corners);

// Position and value of a sample: sums of shape value times node position and nodal value.
struct Sample {
  Point3 position{};
  double value = 0.0;
};
Sample evaluate_sample(std::span<const Point3> positions, std::span<const double> values, std::span<const double> shape);

}  // namespace pym
