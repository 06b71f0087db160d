// Structured generators between and from meshes, and their Mesh twins: sweep, sweep_solid,
// transfinite, extrude, revolve.
#include "meshing/convert.hpp"
#include "meshing/sweep_kernel.hpp"
#include "meshing/transfinite.hpp"
#include "meshing/transform.hpp"
#include "py/meshing/frame.hpp"

namespace pym::py::mesh_ops {
namespace {

// Shared bodies; an absent element type stands for QUA4.
Mesh sweep_impl(const Mesh& mesh_a, const Mesh& mesh_b, std::uint64_t n_layers, std::optional<ElementType> type) {
  // The sweep is not told the requested type: it builds its mesh first, and the conversion step
  // then turns that into `type`, or is asked for QUA4 when none was given.
  return pym::mesh_ops::quad_mesh_to_element_type(pym::mesh_ops::sweep(mesh_a, mesh_b, n_layers),
                                                  type.value_or(ElementType::QUA4), "sweep");
}
Mesh sweep_solid_impl(const Mesh& mesh_a, const Mesh& mesh_b, std::uint64_t n_layers) {
  // There is no element type to pass on: the cell kind follows from the faces of the two surface
  // meshes.
  return pym::mesh_ops::sweep_solid(mesh_a, mesh_b, n_layers);
}
Mesh transfinite_impl(const Mesh& side1, const Mesh& side2, const Mesh& side3, const Mesh& side4,
                      std::optional<ElementType> type) {
  // Unlike sweep_impl, the type goes into the generator itself instead of through a conversion
  // afterwards.
  return pym::mesh_ops::transfinite(side1, side2, side3, side4, type.value_or(ElementType::QUA4));
}
Mesh extrude_impl(const Mesh& mesh, std::vector<double> direction, std::uint64_t n_layers) {
  return pym::mesh_ops::extrude(mesh, direction, n_layers);
}
Mesh revolve_impl(const Mesh& mesh, double angle, std::uint64_t n_layers, std::vector<double> center,
                  std::optional<std::vector<double>> axis) {
  // An absent axis stays an empty optional, which the kernel can tell apart from an axis with no
  // coordinates. When present, the span only views the vector owned by the `axis` parameter, which
  // lives until this function returns and so outlasts the call below.
  std::optional<std::span<const double>> a;
  if (axis) a = std::span<const double>(*axis);
  return pym::mesh_ops::revolve(mesh, angle, n_layers, center, a);
}

struct Sweep {
  static constexpr auto function =
      describe("sweep", nullptr, "mesh_a", "mesh_b", "n_layers", opt("element_type"));
  static constexpr auto method = describe("sweep", "Mesh", "mesh_b", "n_layers", opt("element_type"));
  static constexpr const char* doc =
      "`n_layers` layers of cells between two SEG2 line meshes, paired node by node along their chains;\n"
      "a QUA4 mesh is built first and then turned into TRI3 (diagonal split), QUA8, QUA9 or TRI6\n"
      "when `element_type` asks (default QUA4).";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    // The local handle keeps hold of the second mesh while sweep_impl works on a plain reference
    // to it.
    Shared<Mesh> b = a.mesh(0);
    // The remaining arguments are read in separate statements, which fixes the order in which they
    // are converted; C++ leaves that order open among the arguments of one call.
    const std::uint64_t n = a.count(1);
    const std::optional<ElementType> type = a.optional_element_type(2);
    return sweep_impl(mesh, *b, n, type);
  }
};

struct SweepSolid {
  static constexpr auto function = describe("sweep_solid", nullptr, "mesh_a", "mesh_b", "n_layers");
  static constexpr auto method = describe("sweep_solid", "Mesh", "mesh_b", "n_layers");
  static constexpr const char* doc =
      "`n_layers` layers between two matching surface meshes: TRI3 faces give PENTA6 cells, QUA4 faces\n"
      "give HEX8 cells.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    Shared<Mesh> b = a.mesh(0);
    // `b` is already held when the layer count is read, so the second mesh is converted before the
    // count.
    return sweep_solid_impl(mesh, *b, a.count(1));
  }
};

// The receiver of the method plays side1, so slots 0, 1 and 2 hold side2, side3 and side4 and slot
// 3 the element type. The order matters, because the sides are handed on as consecutive parts of
// one contour.
struct Transfinite {
  static constexpr auto function =
      describe("transfinite", nullptr, "side1", "side2", "side3", "side4", opt("element_type"));
  static constexpr auto method = describe("transfinite", "Mesh", "side2", "side3", "side4", opt("element_type"));
  static constexpr const char* doc =
      "A structured surface bounded by four SEG2 sides forming the closed contour side1 -> side2 ->\n"
      "side3 -> side4 -> side1, opposite sides with equal element counts, interior nodes placed by\n"
      "transfinite interpolation; QUA4 (the default), TRI3, QUA8, QUA9 or TRI6.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    // Three named handles keep the other sides held together until the surface is built.
    Shared<Mesh> s2 = a.mesh(0);
    Shared<Mesh> s3 = a.mesh(1);
    Shared<Mesh> s4 = a.mesh(2);
    const std::optional<ElementType> type = a.optional_element_type(3);
    return transfinite_impl(mesh, *s2, *s3, *s4, type);
  }
};

struct Extrude {
  static constexpr auto function = describe("extrude", nullptr, "mesh", "direction", "n_layers");
  static constexpr auto method = describe("extrude", "Mesh", "direction", "n_layers");
  static constexpr const char* doc =
      "`n_layers` layers along the total displacement `direction`: SEG2 -> QUA4, TRI3 -> PENTA6,\n"
      "QUA4 -> HEX8, numbered right-handed whichever way the sweep goes.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    // The expected length comes from the mesh, so the vector must have as many coordinates as its
    // nodes. The callback words the error from the length received and the dimension of the mesh:
    // a 2-value direction on a 3-D mesh passes 2 and 3 to the message.
    std::vector<double> direction = a.point(0, mesh_dimension(mesh), [&](std::size_t n, const char*) {
      fail(pym::mesh_ops::direction_size_message(n, mesh.coords().read()->dim()));
    });
    // `direction` was read in its own statement, so its length is dealt with before the layer
    // count is looked at.
    return extrude_impl(mesh, std::move(direction), a.count(1));
  }
};

struct Revolve {
  static constexpr auto function =
      describe("revolve", nullptr, "mesh", "angle", "n_layers", "center", opt("axis"));
  static constexpr auto method = describe("revolve", "Mesh", "angle", "n_layers", "center", opt("axis"));
  static constexpr const char* doc =
      "`n_layers` layers over a total `angle` (radians), about the point `center` in 2-D (`axis`\n"
      "ignored) or about the line through `center` along `axis` in 3-D (`axis` required); a full turn\n"
      "closes the ring without a seam; same kinds as `extrude`.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    const double angle = a.number(0);
    const std::uint64_t n = a.count(1);
    // Inside this lambda `n` is the number of coordinates received and hides the layer count `n`
    // declared above.
    std::vector<double> center = a.point(2, mesh_dimension(mesh), [&](std::size_t n, const char* param) {
      pym::mesh_ops::check_point_dim(mesh, n, param, "revolve");
    });
    // An axis is expected to have 3 values, but the callback raises only for a 3-D mesh. In 2-D,
    // where the axis plays no part, a wrong length is not refused by this callback.
    std::optional<std::vector<double>> axis = a.optional_point(3, 3, [&](std::size_t n, const char*) {
      if (mesh_dimension(mesh) == 3) fail(pym::mesh_ops::axis_size_message("revolve", n));
    });
    // Both vectors are moved into the by-value parameters of revolve_impl, which owns them while
    // the kernel reads them through views.
    return revolve_impl(mesh, angle, n, std::move(center), std::move(axis));
  }
};

// A new generator has to be added both here, for the module function, and in the block below, for
// the Mesh method.
const bool functions_registered = register_functions<Sweep, Transfinite, SweepSolid, Extrude, Revolve>("mesh");
const ClassBlock mesh_structured("Mesh", {method_of<Sweep>(), method_of<Transfinite>(), method_of<Extrude>(),
                                          method_of<Revolve>(), method_of<SweepSolid>()});

}  // namespace
}  // namespace pym::py::mesh_ops
