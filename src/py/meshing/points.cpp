// The eleven node selections by shape, as module functions and Mesh methods: both read their
// arguments through the frame and call the same shared body.
#include "meshing/points.hpp"
#include "py/meshing/frame.hpp"

namespace pym::py::mesh_ops {
namespace {

// Shared bodies: the one place where each selection is called.
Mesh points_in_sphere_impl(const Mesh& mesh, std::vector<double> center, double radius, Tol tol) {
  return pym::points_in_sphere(mesh, center, radius, tol);
}
Mesh points_on_sphere_impl(const Mesh& mesh, std::vector<double> center, double radius, Tol tol) {
  return pym::points_on_sphere(mesh, center, radius, tol);
}
Mesh points_on_plane_impl(const Mesh& mesh, std::vector<double> origin, std::vector<double> normal, Tol tol) {
  return pym::points_on_plane(mesh, origin, normal, tol);
}
Mesh points_below_plane_impl(const Mesh& mesh, std::vector<double> origin, std::vector<double> normal, Tol tol) {
  return pym::points_below_plane(mesh, origin, normal, tol);
}
Mesh points_on_line_impl(const Mesh& mesh, std::vector<double> a, std::vector<double> b, Tol tol) {
  return pym::points_on_line(mesh, a, b, tol);
}
Mesh points_in_cylinder_impl(const Mesh& mesh, std::vector<double> base, std::vector<double> top, double radius, Tol tol) {
  return pym::points_in_cylinder(mesh, base, top, radius, tol);
}
Mesh points_on_cylinder_impl(const Mesh& mesh, std::vector<double> base, std::vector<double> top, double radius, Tol tol) {
  return pym::points_on_cylinder(mesh, base, top, radius, tol);
}
Mesh points_in_cone_impl(const Mesh& mesh, std::vector<double> base, std::vector<double> top, double base_radius, double top_radius, Tol tol) {
  return pym::points_in_cone(mesh, base, top, base_radius, top_radius, tol);
}
Mesh points_on_cone_impl(const Mesh& mesh, std::vector<double> base, std::vector<double> top, double base_radius, double top_radius, Tol tol) {
  return pym::points_on_cone(mesh, base, top, base_radius, top_radius, tol);
}
Mesh points_in_torus_impl(const Mesh& mesh, std::vector<double> center, std::vector<double> axis, double major_radius, double minor_radius, Tol tol) {
  return pym::points_in_torus(mesh, center, axis, major_radius, minor_radius, tol);
}
Mesh points_on_torus_impl(const Mesh& mesh, std::vector<double> center, std::vector<double> axis, double major_radius, double minor_radius, Tol tol) {
  return pym::points_on_torus(mesh, center, axis, major_radius, minor_radius, tol);
}

// A point or vector of a selection: no more numbers than the mesh's dimension are read (3 for a
// torus, which first refuses a mesh of another dimension).
template <class A>
std::vector<double> point(const Mesh& mesh, const A& a, std::size_t i, bool torus = false) {
  const SelectionFrame f{a.op(), static_cast<unsigned>(mesh_dimension(mesh))};
  const bool flat_torus = torus && f.dim != 3 && f.dim != 0;
  return a.point(i, f.dim == 0 || flat_torus ? 3 : f.dim, [&](std::size_t n, const char* param) {
    if (flat_torus) TorusFrame::make(f, {}, {}, 0.0, 0.0);
    f.check_length(n, param);
  });
}

struct InSphere {
  static constexpr auto function = describe("points_in_sphere", nullptr, "mesh", "center", "radius", opt("tol"));
  static constexpr auto method = describe("points_in_sphere", "Mesh", "center", "radius", opt("tol"));
  static constexpr const char* doc = "Nodes within `radius` + tol of `center` (a disc in 2-D).\n\nWithout tol, 1e-6 times the diagonal of the box of the mesh's nodes. Returns one POI1\nsubmesh per submesh, holding its selected nodes in order of first appearance.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    const auto c = point(mesh, a, 0);
    const double r = a.number(1);
    const auto t = a.optional_number(2);
    return points_in_sphere_impl(mesh, c, r, t);
  }
};

struct OnSphere {
  static constexpr auto function = describe("points_on_sphere", nullptr, "mesh", "center", "radius", opt("tol"));
  static constexpr auto method = describe("points_on_sphere", "Mesh", "center", "radius", opt("tol"));
  static constexpr const char* doc = "Nodes within tol of the sphere of `center` and `radius` (a circle in 2-D).\n\nWithout tol, 1e-6 times the diagonal of the box of the mesh's nodes. Returns one POI1\nsubmesh per submesh, holding its selected nodes in order of first appearance.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    const auto c = point(mesh, a, 0);
    const double r = a.number(1);
    const auto t = a.optional_number(2);
    return points_on_sphere_impl(mesh, c, r, t);
  }
};

struct OnPlane {
  static constexpr auto function = describe("points_on_plane", nullptr, "mesh", "origin", "normal", opt("tol"));
  static constexpr auto method = describe("points_on_plane", "Mesh", "origin", "normal", opt("tol"));
  static constexpr const char* doc = "Nodes within tol of the plane through `origin` with normal `normal` (a line in 2-D).\n\nWithout tol, 1e-6 times the diagonal of the box of the mesh's nodes. Returns one POI1\nsubmesh per submesh, holding its selected nodes in order of first appearance.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    const auto o = point(mesh, a, 0);
    const auto n = point(mesh, a, 1);
    const auto t = a.optional_number(2);
    return points_on_plane_impl(mesh, o, n, t);
  }
};

struct BelowPlane {
  static constexpr auto function = describe("points_below_plane", nullptr, "mesh", "origin", "normal", opt("tol"));
  static constexpr auto method = describe("points_below_plane", "Mesh", "origin", "normal", opt("tol"));
  static constexpr const char* doc = "Nodes in the closed half-space that `normal` points away from, plus a layer of tol beyond the plane.\n\nWithout tol, 1e-6 times the diagonal of the box of the mesh's nodes. Returns one POI1\nsubmesh per submesh, holding its selected nodes in order of first appearance.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    const auto o = point(mesh, a, 0);
    const auto n = point(mesh, a, 1);
    const auto t = a.optional_number(2);
    return points_below_plane_impl(mesh, o, n, t);
  }
};

struct OnLine {
  static constexpr auto function = describe("points_on_line", nullptr, "mesh", "a", "b", opt("tol"));
  static constexpr auto method = describe("points_on_line", "Mesh", "a", "b", opt("tol"));
  static constexpr const char* doc = "Nodes within tol of the infinite line through `a` and `b`.\n\nWithout tol, 1e-6 times the diagonal of the box of the mesh's nodes. Returns one POI1\nsubmesh per submesh, holding its selected nodes in order of first appearance.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    const auto p = point(mesh, a, 0);
    const auto q = point(mesh, a, 1);
    const auto t = a.optional_number(2);
    return points_on_line_impl(mesh, p, q, t);
  }
};

struct InCylinder {
  static constexpr auto function = describe("points_in_cylinder", nullptr, "mesh", "base", "top", "radius", opt("tol"));
  static constexpr auto method = describe("points_in_cylinder", "Mesh", "base", "top", "radius", opt("tol"));
  static constexpr const char* doc = "Nodes inside the capped cylinder of axis `base` -> `top` and `radius`, widened by tol.\n\nWithout tol, 1e-6 times the diagonal of the box of the mesh's nodes. Returns one POI1\nsubmesh per submesh, holding its selected nodes in order of first appearance.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    const auto p = point(mesh, a, 0);
    const auto q = point(mesh, a, 1);
    const double r = a.number(2);
    const auto t = a.optional_number(3);
    return points_in_cylinder_impl(mesh, p, q, r, t);
  }
};

struct OnCylinder {
  static constexpr auto function = describe("points_on_cylinder", nullptr, "mesh", "base", "top", "radius", opt("tol"));
  static constexpr auto method = describe("points_on_cylinder", "Mesh", "base", "top", "radius", opt("tol"));
  static constexpr const char* doc = "Nodes within tol of the lateral surface of the cylinder of axis `base` -> `top` (end discs excluded).\n\nWithout tol, 1e-6 times the diagonal of the box of the mesh's nodes. Returns one POI1\nsubmesh per submesh, holding its selected nodes in order of first appearance.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    const auto p = point(mesh, a, 0);
    const auto q = point(mesh, a, 1);
    const double r = a.number(2);
    const auto t = a.optional_number(3);
    return points_on_cylinder_impl(mesh, p, q, r, t);
  }
};

struct InCone {
  static constexpr auto function = describe("points_in_cone", nullptr, "mesh", "base", "top", "base_radius", opt("top_radius", "0.0"), opt("tol"));
  static constexpr auto method = describe("points_in_cone", "Mesh", "base", "top", "base_radius", opt("top_radius", "0.0"), opt("tol"));
  static constexpr const char* doc = "Nodes inside the capped (truncated) cone of axis `base` -> `top`, widened by tol.\n\nWithout tol, 1e-6 times the diagonal of the box of the mesh's nodes. Returns one POI1\nsubmesh per submesh, holding its selected nodes in order of first appearance.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    const auto p = point(mesh, a, 0);
    const auto q = point(mesh, a, 1);
    const double rb = a.number(2);
    const double rt = a.number_or(3, 0.0);
    const auto t = a.optional_number(4);
    return points_in_cone_impl(mesh, p, q, rb, rt, t);
  }
};

struct OnCone {
  static constexpr auto function = describe("points_on_cone", nullptr, "mesh", "base", "top", "base_radius", opt("top_radius", "0.0"), opt("tol"));
  static constexpr auto method = describe("points_on_cone", "Mesh", "base", "top", "base_radius", opt("top_radius", "0.0"), opt("tol"));
  static constexpr const char* doc = "Nodes within tol (measured across the slanted side) of the lateral surface of the cone (end discs excluded).\n\nWithout tol, 1e-6 times the diagonal of the box of the mesh's nodes. Returns one POI1\nsubmesh per submesh, holding its selected nodes in order of first appearance.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    const auto p = point(mesh, a, 0);
    const auto q = point(mesh, a, 1);
    const double rb = a.number(2);
    const double rt = a.number_or(3, 0.0);
    const auto t = a.optional_number(4);
    return points_on_cone_impl(mesh, p, q, rb, rt, t);
  }
};

struct InTorus {
  static constexpr auto function = describe("points_in_torus", nullptr, "mesh", "center", "axis", "major_radius", "minor_radius", opt("tol"));
  static constexpr auto method = describe("points_in_torus", "Mesh", "center", "axis", "major_radius", "minor_radius", opt("tol"));
  static constexpr const char* doc = "Nodes inside the torus around `axis` through `center`, widened by tol (3-D only).\n\nWithout tol, 1e-6 times the diagonal of the box of the mesh's nodes. Returns one POI1\nsubmesh per submesh, holding its selected nodes in order of first appearance.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    const auto c = point(mesh, a, 0, true);
    const auto x = point(mesh, a, 1, true);
    const double big = a.number(2);
    const double small = a.number(3);
    const auto t = a.optional_number(4);
    return points_in_torus_impl(mesh, c, x, big, small, t);
  }
};

struct OnTorus {
  static constexpr auto function = describe("points_on_torus", nullptr, "mesh", "center", "axis", "major_radius", "minor_radius", opt("tol"));
  static constexpr auto method = describe("points_on_torus", "Mesh", "center", "axis", "major_radius", "minor_radius", opt("tol"));
  static constexpr const char* doc = "Nodes within tol of the torus surface (3-D only).\n\nWithout tol, 1e-6 times the diagonal of the box of the mesh's nodes. Returns one POI1\nsubmesh per submesh, holding its selected nodes in order of first appearance.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    const auto c = point(mesh, a, 0, true);
    const auto x = point(mesh, a, 1, true);
    const double big = a.number(2);
    const double small = a.number(3);
    const auto t = a.optional_number(4);
    return points_on_torus_impl(mesh, c, x, big, small, t);
  }
};

const bool functions_registered = register_functions<InSphere, OnSphere, OnPlane, BelowPlane, OnLine, InCylinder, OnCylinder, InCone, OnCone, InTorus, OnTorus>("mesh");

const ClassBlock mesh_selections("Mesh", {method_of<InSphere>(), method_of<OnSphere>(), method_of<OnPlane>(), method_of<BelowPlane>(), method_of<OnLine>(), method_of<InCylinder>(), method_of<OnCylinder>(), method_of<InCone>(), method_of<OnCone>(), method_of<InTorus>(), method_of<OnTorus>()});

}  // namespace
}  // namespace pym::py::mesh_ops
