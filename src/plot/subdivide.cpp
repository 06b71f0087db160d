/*
 * Cuts an element kind's reference cell into segments or triangles and stores the shape values at
 * each sample, so drawing a cell needs only weighted sums of its nodal data. subdivide_kind
 * chooses lines, one face or one patch per side from the kind's dimension, and subdivide_facet
 * samples each face. evaluate_sample then turns one stored shape vector into a position and a
 * value.
 */
#include "plot/subdivide.hpp"

#include "atoms/element_kind/element_kind.hpp"
#include "base/error.hpp"

namespace pym {

namespace {

// A line of n segments has n + 1 samples, so the largest level let through, 0xfffffffe, still
// gives a sample count that fits in 32 bits.
constexpr std::uint64_t kMaxCount = 0xffffffffull;

// The triangle count sets the bound: level 46340 gives 2 * 46340^2 = 4294791200, just under 2^32,
// while 46341 would give 4294976562.
void check_level(std::uint64_t n) {
  // (n + 1)^2 samples and 2 n^2 triangles per face must fit in 32 bits.
  if (n >= 46341) fail("subdivide: level " + std::to_string(n) + " is too large");
}

// The span is taken after the resize, because growing the vector may move its storage.
void append_shape(const ElementKind& kind, std::span<const double> xi, std::vector<double>& out) {
  const std::size_t at = out.size();
  out.resize(at + kind.node_count());
  kind.shape_values_into(xi, std::span(out).subspan(at));
}

}  // namespace

// Samples are placed by blending the corners in reference space, but the shape values are those of
// the whole element `type`, so each vector has an entry for nodes off the face too.
FacetPatch subdivide_facet(ElementType type, std::uint64_t level, std::span<const std::vector<double>> corners) {
  const std::uint64_t n = level == 0 ? 1 : level;
  check_level(n);
  const std::size_t m = corners.size();
  if (m != 3 && m != 4)
    fail("subdivide: " + std::string(element_type_name(type)) + " has a facet with " + std::to_string(m) +
         " corners (expected 3 or 4)");
  const ElementKind& kind = element_kind(type);
  FacetPatch p;
  p.nodes = kind.node_count();
  // Read only after the corner count is checked, so corners[0] exists; the other corners must have
  // at least this many coordinates.
  const std::size_t dim = corners[0].size();
  std::vector<double> xi(dim);
  auto blend = [&](std::span<const double> w) {
    for (std::size_t a = 0; a < dim; ++a) {
      double s = 0.0;
      for (std::size_t k = 0; k < m; ++k) s += w[k] * corners[k][a];
      xi[a] = s;
    }
    append_shape(kind, xi, p.samples);
  };
  const double dn = static_cast<double>(n);
  if (m == 3) {
    const std::size_t rows = n + 1;
    p.samples.reserve(rows * (rows + 1) / 2 * p.nodes);
    // Row i holds n - i + 1 samples, so for n = 2 the rows start at 0, 3 and 5 and there are 6
    // samples.
    std::vector<std::uint32_t> start(rows + 1);  // g[i][j] = start[i] + j
    std::uint32_t next = 0;
    for (std::uint64_t i = 0; i <= n; ++i) {
      start[i] = next;
      for (std::uint64_t j = 0; j <= n - i; ++j) {
        const double a = static_cast<double>(i) / dn, b = static_cast<double>(j) / dn;
        const double w[] = {1.0 - a - b, a, b};
        blend(w);
        ++next;
      }
    }
    auto g = [&](std::uint64_t i, std::uint64_t j) { return static_cast<std::uint32_t>(start[i] + j); };
    p.triangles.reserve(n * n);
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = 0; j + i < n; ++j) {
        p.triangles.push_back({g(i, j), g(i + 1, j), g(i, j + 1)});
        // The second triangle of a cell exists only off the slanted edge, where sample (i + 1, j +
        // 1) is still in the grid. For n = 2 this gives 3 + 1 = 4 triangles, that is n^2, all
        // wound like the corners.
        if (i + j + 1 < n) p.triangles.push_back({g(i + 1, j), g(i + 1, j + 1), g(i, j + 1)});
      }
  } else {
    p.samples.reserve((n + 1) * (n + 1) * p.nodes);
    for (std::uint64_t i = 0; i <= n; ++i)
      for (std::uint64_t j = 0; j <= n; ++j) {
        const double s = 2.0 * static_cast<double>(i) / dn - 1.0, t = 2.0 * static_cast<double>(j) / dn - 1.0;
        // The weights put corners 0, 1, 2, 3 at (s, t) = (-1, -1), (-1, 1), (1, 1), (1, -1), so j
        // runs from corner 0 towards 1 and i from corner 0 towards 3.
        const double w[] = {(1 - s) * (1 - t) / 4, (1 - s) * (1 + t) / 4, (1 + s) * (1 + t) / 4, (1 + s) * (1 - t) / 4};
        blend(w);
      }
    p.triangles.reserve(2 * n * n);
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = 0; j < n; ++j) {
        const auto a = static_cast<std::uint32_t>(i * (n + 1) + j), b = a + 1;
        const auto d = static_cast<std::uint32_t>((i + 1) * (n + 1) + j), e = d + 1;
        // Both triangles follow the corner order; for n = 1 they are (0, 1, 3) and (0, 3, 2).
        p.triangles.push_back({a, b, e});
        p.triangles.push_back({a, e, d});
      }
  }
  for (const auto& c : corners) append_shape(kind, c, p.corners);
  return p;
}

KindSubdivision subdivide_kind(ElementType type, std::uint64_t level) {
  const std::uint64_t n = level == 0 ? 1 : level;
  const ElementKind& kind = element_kind(type);
  KindSubdivision s;
  s.nodes = kind.node_count();
  auto reference = [&](std::size_t node) {
    const auto r = kind.reference_node(node);
    return std::vector<double>(r.begin(), r.end());
  };
  switch (kind.dimension()) {
    case 0: s.kind = KindSubdivision::Kind::Empty; return s;
    case 1: {
      if (n >= kMaxCount) fail("subdivide: level " + std::to_string(n) + " is too large");
      s.kind = KindSubdivision::Kind::Lines;
      s.line_samples.reserve((n + 1) * s.nodes);
      for (std::uint64_t i = 0; i <= n; ++i) {
        // Covers [-1, 1] with both ends included: n = 4 gives -1, -0.5, 0, 0.5, 1.
        const double xi = 2.0 * static_cast<double>(i) / static_cast<double>(n) - 1.0;
        append_shape(kind, std::span(&xi, 1), s.line_samples);
      }
      return s;
    }
    case 2: {
      s.kind = KindSubdivision::Kind::Faces;
      std::vector<std::vector<double>> corners;
      for (std::size_t k = 0; k < kind.corner_count(); ++k) corners.push_back(reference(k));
      s.faces.push_back(subdivide_facet(type, n, corners));
      return s;
    }
    default: {
      s.kind = KindSubdivision::Kind::Faces;
      for (const Side& side : kind.sides()) {
        const std::size_t c = element_kind(side.type).corner_count();
        std::vector<std::vector<double>> corners;
        for (std::size_t k = 0; k < c; ++k) corners.push_back(reference(side.nodes[k]));
        // The volume's own type is passed, not side.type, so the shape vectors match the cell's
        // full node list; side.type only decides how many corners are read.
        s.faces.push_back(subdivide_facet(type, n, corners));
      }
      return s;
    }
  }
}

// Both `positions` and `values` need at least shape.size() entries in the kind's node order. One
// NaN nodal value makes the result NaN even where its shape value is zero.
Sample evaluate_sample(std::span<const Point3> positions, std::span<const double> values, std::span<const double> shape) {
  Sample out;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    for (int a = 0; a < 3; ++a) out.position[a] += shape[k] * positions[k][a];
    out.value += shape[k] * values[k];
  }
  return out;
}

}  // namespace pym
