// Node-copying transforms: a new mesh whose cells use fresh nodes, one per node the source's
// cells use, at transformed positions, in the same Coords. The source is only read.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "containers/mesh.hpp"

namespace pym::mesh_ops {

// The position of one node (dim values) into out (dim values).
using PointMap = std::function<void(std::span<const double> x, std::span<double> out)>;
// A caller's transform, which may answer any number of values.
using PointTransform = std::function<std::vector<double>(std::span<const double> x)>;

// The used nodes in ascending id order get consecutive new ids at map(x); every submesh is
// rebuilt on them in order (same kind and face colour, unsealed), each cell through its kind's
// reversal permutation when `reverse`. Fails with the error of Mesh::coords, "node <id> not
// found or collected" (the first dead used id) or Coords::add_nodes's error, adding no node.
Mesh map_coords(const Mesh& mesh, const PointMap& map, bool reverse);
// The same with a transform whose answer is checked: "map_coords: the transform returned <k>
// coordinates in a <dim>-D mesh".
Mesh map_coords(const Mesh& mesh, const PointTransform& transform, bool reverse);

Mesh copy(const Mesh& mesh);
Mesh translate(const Mesh& mesh, std::span<const double> vector);
// 2-D: about center, counter-clockwise (axis ignored); 3-D: right-handed about the line through
// center along axis.
Mesh rotate(const Mesh& mesh, double angle, std::span<const double> center,
            std::optional<std::span<const double>> axis = std::nullopt);
Mesh symmetry_point(const Mesh& mesh, std::span<const double> center);
Mesh symmetry_line(const Mesh& mesh, std::span<const double> a, std::span<const double> b);
Mesh symmetry_plane(const Mesh& mesh, std::span<const double> a, std::span<const double> b,
                    std::span<const double> c);

// The dim of the mesh's Coords when the point has dim values; else "<op>: <point> has <k>
// components but the mesh is <dim>-D".
std::size_t check_point_dim(const Mesh& mesh, std::size_t length, const char* point, const char* op);
// "<op>: axis has <k> components but must be 3-D"
std::string axis_size_message(const char* op, std::size_t length);

}  // namespace pym::mesh_ops
