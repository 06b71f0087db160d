// Cell colouring: cells grouped so that no two cells of a group share a node.
//
// Cells sharing no node write disjoint node rows and disjoint matrix rows, so the cells of one
// group can be evaluated and added at once without locks; groups run one after another, which
// fixes the order of the sums whatever the number of threads. A space's colouring is computed
// once, on first use, and kept in its slot.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/parallel.hpp"
#include "containers/finite_element_space/sub_space.hpp"
#include "containers/matrix/matrix.hpp"

namespace pym {

// First fit in cell order: each cell takes the lowest colour no already coloured cell sharing
// one of its nodes has. Groups list their cells in increasing order; no group is empty. Cells
// without nodes all fall into group 0.
CellColoring color_cells(std::size_t n_cells, std::size_t nodes_per_cell, std::span<const std::uint32_t> connectivity);

// The colouring of `space`, computed on first use from its submesh's connectivity (the caller
// holds the read locks of the space and its submesh). A concurrent first use waits for it.
std::shared_ptr<const CellColoring> space_coloring(const SubFiniteElementSpace& space,
                                                   std::span<const std::uint32_t> connectivity);

// Fills the colouring of each computed block's first space (the one the value pass walks). A
// failure is left for the value pass to report.
void prefetch_colorings(const Matrix& matrix) noexcept;

}  // namespace pym
