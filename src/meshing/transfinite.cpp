/*
 * Fills a closed contour of four SEG2 sides with a structured grid of cells. read_side turns each
 * side into an ordered chain of node ids with their positions; transfinite checks that the four
 * chains fit together, blends the interior positions from them and hands nodes and connectivity to
 * commit_cells. The contour's own nodes are reused by id, so the patch shares them with the sides.
 * The checks on the sides come before commit_cells, since the index arithmetic after them relies
 * on matching counts and joined ends.
 */
#include "meshing/transfinite.hpp"

#include <array>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "meshing/convert.hpp"
#include "meshing/new_nodes.hpp"
#include "meshing/sweep_kernel.hpp"

namespace pym::mesh_ops {

namespace {

struct Side {
  CoordsHandle coords;
  std::vector<std::uint32_t> chain;  // empty for a side without cells
  std::vector<double> positions;     // dim values per chain node
  // The test keeps an empty chain from wrapping 0 - 1 round to a huge count; 5 chain nodes give 4
  // elements.
  std::size_t elements() const { return chain.empty() ? 0 : chain.size() - 1; }
};

Side read_side(const Mesh& mesh, const char* name) {
  if (mesh.size() != 1) fail(std::string("transfinite: ") + name + " must have exactly one submesh");
  const auto s = mesh.sub(0).read();
  if (s->element_type() != ElementType::SEG2) fail(std::string("transfinite: ") + name + " must be a SEG2 mesh");
  Side side{s->coords(), {}, {}};
  // A side without cells is returned with 0 elements, so the caller reports it with its own
  // message.
  if (s->cell_count() != 0) {
    side.chain = seg2_chain(*s);
    side.positions = gather_positions(side.coords, side.chain);
  }
  return side;
}

}  // namespace

Mesh transfinite(const Mesh& side1, const Mesh& side2, const Mesh& side3, const Mesh& side4, ElementType element_type) {
  const std::array<Side, 4> s = {read_side(side1, "side1"), read_side(side2, "side2"), read_side(side3, "side3"),
                                 read_side(side4, "side4")};
  static constexpr const char* kNames[4] = {"side1", "side2", "side3", "side4"};
  // Node ids from the four chains are compared and mixed in one connectivity, which has meaning
  // only within a single Coords.
  for (std::size_t k = 1; k < 4; ++k) {
    if (!s[k].coords.same(s[0].coords)) fail(std::string("transfinite: side1 and ") + kNames[k] + " belong to different Coords");
  }
  const std::size_t n1 = s[0].elements(), n2 = s[1].elements();
  if (n1 == 0 || n2 == 0) fail("transfinite: every side must have at least 1 element");
  if (s[2].elements() != n1) {
    fail("transfinite: side1 has " + std::to_string(n1) + " elements but side3 (opposite) has " +
         std::to_string(s[2].elements()));
  }
  if (s[3].elements() != n2) {
    fail("transfinite: side2 has " + std::to_string(n2) + " elements but side4 (opposite) has " +
         std::to_string(s[3].elements()));
  }
  // At k = 3 the index wraps to side1, which closes the contour. Ids are compared, not positions:
  // two distinct nodes at one place are refused.
  for (std::size_t k = 0; k < 4; ++k) {
    if (s[k].chain.back() != s[(k + 1) % 4].chain.front()) {
      fail(std::string("transfinite: last node of ") + kNames[k] + " must equal first node of " + kNames[(k + 1) % 4]);
    }
  }
  const CoordsHandle& coords = s[0].coords;
  const std::size_t dim = s[0].positions.size() / s[0].chain.size();
  const auto& c1 = s[0].chain;
  const auto& c2 = s[1].chain;
  const auto& c3 = s[2].chain;
  const auto& c4 = s[3].chain;
  const auto at = [&](std::size_t side, std::size_t i) { return &s[side].positions[i * dim]; };
  // With n1 = 4 and n2 = 3 there are 3 × 2 = 6 interior nodes; with either count 1 there are none
  // and the sides supply the whole grid.
  const std::size_t inner = checked_node_count("transfinite", coords, std::uint64_t{n1 - 1} * (n2 - 1));
  std::vector<double> positions(inner * dim);
  const double *p00 = at(0, 0), *p10 = at(0, n1), *p11 = at(2, 0), *p01 = at(2, n1);
  par::for_ranges(n1 - 1, par::rows_per_task((n2 - 1) * dim), [&](std::size_t row0, std::size_t row1) {
    for (std::size_t i = row0 + 1; i <= row1; ++i) {
      for (std::size_t j = 1; j < n2; ++j) {
        const double u = static_cast<double>(i) / static_cast<double>(n1);
        const double v = static_cast<double>(j) / static_cast<double>(n2);
        // side3 and side4 run against i and j, so they are indexed from their far end: with n1 =
        // 4, column i = 1 meets node 3 of side3.
        const double *b = at(0, i), *t = at(2, n1 - i), *l = at(3, n2 - j), *r = at(1, j);
        double* out = &positions[((i - 1) * (n2 - 1) + (j - 1)) * dim];
        for (std::size_t k = 0; k < dim; ++k) {
          // Both pairs of opposite sides are interpolated and added, which counts the corners
          // twice, so their bilinear blend is subtracted. Mid-square with sides of length 1, x is
          // 1.0 - 0.5 = 0.5.
          out[k] = (u * r[k] + ((1 - u) * l[k] + (v * t[k] + (1 - v) * b[k]))) -
                   (u * v * p11[k] + (v * (1 - u) * p01[k] + ((1 - v) * u * p10[k] + (1 - v) * (1 - u) * p00[k])));
        }
      }
    }
  });
  SubMesh patch = commit_cells(coords, positions, ElementType::QUA4, [&](std::uint32_t first) {
    // The id at grid place (i, j). A corner lies on two sides, and either gives the same id
    // because the ends were checked. The interior formula must follow the order in which positions
    // was filled: with n2 = 3, (2, 1) is first + 2.
    const auto g = [&](std::size_t i, std::size_t j) -> std::uint32_t {
      if (j == 0) return c1[i];
      if (j == n2) return c3[n1 - i];
      if (i == 0) return c4[n2 - j];
      if (i == n1) return c2[j];
      return static_cast<std::uint32_t>(first + (i - 1) * (n2 - 1) + (j - 1));
    };
    std::vector<std::uint32_t> conn(4 * n1 * n2);
    par::for_ranges(n1, par::rows_per_task(4 * n2), [&](std::size_t row0, std::size_t row1) {
      for (std::size_t i = row0; i < row1; ++i) {
        for (std::size_t j = 0; j < n2; ++j) {
          std::uint32_t* out = &conn[4 * (i * n2 + j)];
          out[0] = g(i, j);
          out[1] = g(i + 1, j);
          out[2] = g(i + 1, j + 1);
          out[3] = g(i, j + 1);
        }
      }
    });
    return conn;
  });
  return quad_mesh_to_element_type(Mesh::from_sub(std::move(patch)), element_type, "transfinite");
}

}  // namespace pym::mesh_ops
