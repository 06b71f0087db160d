// Plain copies of a mesh's cells for point location and projection, and the small dense solves
// of their inverse mappings.
//
// The copy is taken once, on the caller's thread, under one submesh's and its Coords' read locks at
// a time; the parallel phase then reads only these records, without locks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "atoms/element_type.hpp"
#include "containers/mesh.hpp"

namespace pym {

// Largest node count and dimensions of a cell.
inline constexpr std::size_t kMaxCellNodes = 27;
inline constexpr std::size_t kMaxDim = 3;

// The cells of a mesh in mesh order (submeshes in order, cells in connectivity order); the
// position of a cell in that order is its cell number.
struct HostCells {
  std::size_t dim = 0;                   // coordinates per node position
  std::vector<std::size_t> offsets{0};   // cell k: entries [offsets[k], offsets[k + 1]) of nodes
  std::vector<std::uint32_t> nodes;      // node ids, cell after cell
  std::vector<double> positions;         // dim values per entry of nodes (active configuration)
  std::vector<double> lo;                // dim values per cell: least node coordinate, NaN ignored
  std::vector<double> hi;                // dim values per cell: greatest node coordinate, NaN ignored
  std::vector<std::size_t> submesh;      // position of the cell's submesh in the mesh
  std::vector<std::size_t> cell;         // index of the cell in its submesh
  std::vector<ElementType> types;

  std::size_t size() const { return types.size(); }
  std::span<const std::uint32_t> cell_nodes(std::size_t k) const {
    return std::span<const std::uint32_t>(nodes).subspan(offsets[k], offsets[k + 1] - offsets[k]);
  }
  std::span<const double> cell_positions(std::size_t k) const {
    return std::span<const double>(positions).subspan(offsets[k] * dim, (offsets[k + 1] - offsets[k]) * dim);
  }
  std::span<const double> cell_lo(std::size_t k) const { return std::span<const double>(lo).subspan(k * dim, dim); }
  std::span<const double> cell_hi(std::size_t k) const { return std::span<const double>(hi).subspan(k * dim, dim); }
};

// Called for every submesh before its cells are read: its position and type; it may fail, or
// return false to skip the submesh.
using SubmeshFilter = std::function<bool(std::size_t position, ElementType type)>;

// The cells of `mesh`. A node that is not alive fails with "node <id> not found or collected".
HostCells collect_host_cells(const Mesh& mesh, const SubmeshFilter& filter);

// x (cols values) solving AᵀA·x = Aᵀb, A rows × cols row-major; Gaussian elimination with partial
// pivoting, the zero vector when a pivot is below 1e-300 or A has no row. Allocates nothing
// (cols ≤ 3).
void least_squares_solve(std::span<const double> a, std::size_t rows, std::size_t cols, std::span<const double> b,
                         std::span<double> x);

}  // namespace pym
