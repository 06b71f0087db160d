// Node selection by shape: the nodes of a mesh in, on or below a sphere, plane, line, cylinder,
// cone or torus, within a tolerance.
//
// Every selection returns one POI1 submesh per input submesh, in order, holding the distinct
// nodes of that submesh that pass the test, in order of first appearance. Without a tolerance
// it is 1e-6 times the diagonal of the box of the mesh's nodes.
//
// Locks: each submesh's read lock alone (its cached node index), then the Coords read lock
// alone for the positions; the result submeshes take the Coords write lock afterwards.
#pragma once
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "containers/mesh.hpp"

namespace pym {

struct SelectionFrame {
  std::string name;  // the operation, first word of every message
  unsigned dim = 0;  // 0 for a mesh without submeshes: lengths are then not compared
  double tol = 0.0;

  // Fails with "<name>: tol must be ≥ 0, got <tol>" or "node <id> not found or collected".
  static SelectionFrame make(const Mesh& mesh, std::optional<double> tol, std::string name);

  // "<name>: <param> has <n> coordinates, mesh is <dim>-D"
  void check_point(std::span<const double> p, const char* param) const;
  void check_length(std::size_t n, const char* param) const;
  // "<name>: <param> must be ≥ 0, got <r>"
  void check_radius(double r, const char* param) const;
  // check_point, then "<name>: <param> must not be the zero vector"; returns v / |v|.
  std::vector<double> unit_vector(std::span<const double> v, const char* param) const;
};

struct AxisSegment {
  std::vector<double> origin;
  std::vector<double> direction;  // unit, origin towards the other end
  double length = 0.0;            // never 0

  // "<name>: <p> and <q> must not coincide (zero-length axis)"
  static AxisSegment from_points(const SelectionFrame& frame, std::span<const double> p, std::span<const double> q,
                                 const char* p_name, const char* q_name);
};

struct TorusFrame {
  std::vector<double> center;
  std::vector<double> axis;  // unit
  double major_radius = 0.0;

  // The torus checks in order: "<name>: a torus needs a 3-D mesh, this one is <dim>-D", the
  // centre's length, both radii, the axis's length and norm.
  static TorusFrame make(const SelectionFrame& frame, std::span<const double> center, std::span<const double> axis,
                         double major_radius, double minor_radius);
};

// The selection pass with any node test (a position of frame.dim values in, yes or no out).
Mesh select_nodes(const Mesh& mesh, const SelectionFrame& frame,
                  const std::function<bool(std::span<const double>)>& test);

using Point = std::span<const double>;
using Tol = std::optional<double>;

Mesh points_in_sphere(const Mesh& mesh, Point center, double radius, Tol tol);
Mesh points_on_sphere(const Mesh& mesh, Point center, double radius, Tol tol);
Mesh points_on_plane(const Mesh& mesh, Point origin, Point normal, Tol tol);
Mesh points_below_plane(const Mesh& mesh, Point origin, Point normal, Tol tol);
Mesh points_on_line(const Mesh& mesh, Point a, Point b, Tol tol);
Mesh points_in_cylinder(const Mesh& mesh, Point base, Point top, double radius, Tol tol);
Mesh points_on_cylinder(const Mesh& mesh, Point base, Point top, double radius, Tol tol);
Mesh points_in_cone(const Mesh& mesh, Point base, Point top, double base_radius, double top_radius, Tol tol);
Mesh points_on_cone(const Mesh& mesh, Point base, Point top, double base_radius, double top_radius, Tol tol);
Mesh points_in_torus(const Mesh& mesh, Point center, Point axis, double major_radius, double minor_radius, Tol tol);
Mesh points_on_torus(const Mesh& mesh, Point center, Point axis, double major_radius, double minor_radius, Tol tol);

}  // namespace pym
