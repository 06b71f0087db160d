// Text views (repr, str, dump) of Coords, Node, Cell, SubMesh and Mesh.
#pragma once
#include <string>

#include "containers/submesh.hpp"
#include "containers/mesh.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"
#include "dump/table.hpp"

namespace pym {

// The Coords functions take the read lock themselves.
std::string coords_repr(const CoordsHandle& c);
std::string coords_str(const CoordsHandle& c);
std::string coords_dump_text(const CoordsHandle& c, const DumpOptions& opt);

std::string node_repr(const Node& n);
std::string node_str(const Node& n);
// A position error is written into the text in angle brackets, not thrown to the caller.
std::string node_dump_text(const Node& n, const DumpOptions& opt);

std::string cell_repr(const Cell& c);
std::string cell_str(const Cell& c);
// Lists the cell's nodes with their positions; if one is no longer alive, a message replaces the
// table.
std::string cell_dump_text(const Cell& c, const DumpOptions& opt);

std::string submesh_repr(const SubMeshHandle& s);
std::string submesh_str(const SubMeshHandle& s);
std::string submesh_dump_text(const SubMeshHandle& s, const DumpOptions& opt);

std::string mesh_repr(const Mesh& m);
std::string mesh_str(const Mesh& m);
// Sections follow submesh order, and opt applies to each submesh table separately, not to the mesh
// as a whole.
std::string mesh_dump_text(const Mesh& m, const DumpOptions& opt);

// "RgbColor(r, g, b)"
std::string rgb_text(Rgb c);

}  // namespace pym
