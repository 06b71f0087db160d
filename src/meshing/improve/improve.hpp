// Improvement of 2-D TRI3/QUA4 surface meshes: a flat working copy of the cells, renumbered
// locally and turned counter-clockwise, the exports back to a Mesh on the same Coords, and the
// regularize and cleanup entries. The input mesh and its submeshes are never modified; only
// regularize with in_place writes positions into the Coords, all nodes at once.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "containers/mesh.hpp"
#include "meshing/predicates.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

namespace pym::mesh_ops {

struct WorkingMesh {
  std::vector<Point2> positions;
  std::vector<paving::Quad> quads;      // counter-clockwise
  std::vector<paving::Tri> triangles;   // counter-clockwise
  std::vector<std::uint8_t> interior;   // 0 on the boundary (an end of an edge of one cell)
  std::vector<std::uint32_t> node_ids;  // Coords id of each local node
  std::vector<Point2> start_positions;
  CoordsHandle coords;
  bool mirrored = false;  // most input cells were clockwise
};

// Messages begin with `op`: "<op>: only 2-D surface meshes are supported, got dim=<d>",
// "<op>: only TRI3 and QUA4 cells can be improved, got <TYPE>", "<op>: mesh has no surface cells
// (TRI3/QUA4)", "<op>: node <id> has a non-finite coordinate", and "node <id> not found or collected".
// `check` runs between the steps, with no lock held.
WorkingMesh import_working_mesh(const Mesh& mesh, const std::string& op, const CancelCheck& check);
// A QUA4 submesh then a TRI3 one (each when not empty) on `ids`, in the input's majority winding.
Mesh build_output_mesh(const WorkingMesh& working, std::span<const std::uint32_t> ids, const std::string& op);
// Interior nodes that moved become new nodes; every other node is shared with the input.
Mesh export_working_mesh(const WorkingMesh& working, const std::string& op);
// Every interior node written at once onto the input's nodes; the input's submeshes returned.
Mesh write_back_in_place(const WorkingMesh& working, const Mesh& mesh);
Mesh export_same_nodes(const WorkingMesh& working, const std::string& op);

// Smooths the interior nodes (angle-based rule when `angular`, else Laplacian), at most `sweeps`
// sweeps; `check` runs before every sweep.
Mesh regularize(const Mesh& mesh, std::uint64_t sweeps, bool angular, bool in_place, const CancelCheck& check);
// Doublets, nodes of three cells, diagonal switches; `check` runs before every cycle.
Mesh cleanup(const Mesh& mesh, const CancelCheck& check);

}  // namespace pym::mesh_ops
