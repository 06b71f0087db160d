// Read-only queries of boundary recovery on the working tetrahedralization.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "ops/mesh/tetrahedralization/delaunay.hpp"
#include "ops/mesh/tetrahedralization/envelope.hpp"

namespace pym::mesh_ops::tet {

// The cells in the way of the segment ab: those holding a or b or with a face the closed segment
// meets, reached from the star of a through such cells; ascending.
std::vector<std::uint32_t> edge_corridor(TetMesh& mesh, std::uint32_t a, std::uint32_t b);
// The segment tu passes strictly through the inside of the triangle f.
bool crosses_facet_interior(std::span<const Point3> points, std::uint32_t t, std::uint32_t u, const Tri& f);

// The list followed by every neighbour of its cells not in it, sorted ascending.
std::vector<std::uint32_t> grow_cavity(std::span<const TetCell> cells, std::span<const std::uint32_t> list);

// Makes the edge vi-vj disappear by edge removal or a flip around it, unless an envelope facet
// holding it is a face of the mesh. True when the mesh changed; a refused flip is thrown.
bool try_remove_edge(TetMesh& mesh, std::uint32_t vi, std::uint32_t vj, const EnvelopeTables& tables,
                     std::size_t max_cavity_cells);

// Repairs the cells around the segment ab, one step at a time, until the edge exists, the step
// budget is spent or no repair applies; adds no point. Whether the edge exists is the caller's
// test. A refused flip is thrown.
void recover_edge(TetMesh& mesh, std::uint32_t a, std::uint32_t b, const EnvelopeTables& tables,
                  std::size_t max_cavity_cells, std::size_t max_edge_steps);

}  // namespace pym::mesh_ops::tet
