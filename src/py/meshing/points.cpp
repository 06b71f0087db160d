// The eleven node selections by shape, as module functions and Mesh methods: a table of rows
// (name, parameters after the mesh, doc, core function) and one struct that makes both forms of
// a row, reading each argument as the core function's parameter type asks.
#include <array>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "meshing/points.hpp"
#include "py/meshing/frame.hpp"

namespace pym::py::mesh_ops {
namespace {

// Turns a table of rows into Python functions and Mesh methods that select nodes by shape. A row
// keeps the type of its core function, and Selection, which takes the row by reference as a
// template argument, derives everything else from that type: the tuple of parameters, the two
// signatures and the way each argument is read. At a call, run reads the arguments in order into a
// tuple that owns them, then applies the core function to the mesh and that tuple. Disagreements
// in count, type or default between a row and its function stop the build.
template <class Fn, std::size_t N>
struct Row {
  const char* name;
  std::array<Parameter, N> parameters;  // after the mesh
  const char* doc;
  // Fn is a function type of the form Mesh(const Mesh&, T...), so the pointer keeps the parameter
  // list that Arguments takes apart.
  Fn* select;
  bool torus = false;  // points are read as a torus reads them
};

// The elements are copied one by one through the index pack, since a built-in array cannot
// initialise a std::array as a whole.
template <class Fn, std::size_t N, std::size_t... I>
constexpr Row<Fn, N> make_row(const char* name, const Parameter (&p)[N], const char* doc, Fn* select, bool torus,
                              std::index_sequence<I...>) {
  return {name, {p[I]...}, doc, select, torus};
}
// Taking the list as a reference to an array lets N be deduced: {"center", "radius", opt("tol")}
// gives 3, with no count to write in the row.
template <class Fn, std::size_t N>
constexpr Row<Fn, N> row(const char* name, const Parameter (&p)[N], const char* doc, Fn* select, bool torus = false) {
  return make_row(name, p, doc, select, torus, std::make_index_sequence<N>{});
}

// This has to be a macro: adjacent literals join during translation, so `first` must be a literal
// too, and the result is one constant string that a constexpr row can point to.
#define PYM_SELECTION_DOC(first)                                                                     \
  first "\n\nWithout tol, 1e-6 times the diagonal of the box of the mesh's nodes. Returns one POI1\n" \
        "submesh per submesh, holding its selected nodes in order of first appearance."

// Rows are namespace-scope constants because Selection binds to them by reference. The names must
// follow the order of the core function's parameters: the count is checked, but swapping "center"
// and "radius" would compile and read a point under the name `radius`.
constexpr auto kInSphere = row("points_in_sphere", {"center", "radius", opt("tol")},
                               PYM_SELECTION_DOC("Nodes within `radius` + tol of `center` (a disc in 2-D)."),
                               &pym::points_in_sphere);
constexpr auto kOnSphere =
    row("points_on_sphere", {"center", "radius", opt("tol")},
        PYM_SELECTION_DOC("Nodes within tol of the sphere of `center` and `radius` (a circle in 2-D)."),
        &pym::points_on_sphere);
constexpr auto kOnPlane =
    row("points_on_plane", {"origin", "normal", opt("tol")},
        PYM_SELECTION_DOC("Nodes within tol of the plane through `origin` with normal `normal` (a line in 2-D)."),
        &pym::points_on_plane);
constexpr auto kBelowPlane = row("points_below_plane", {"origin", "normal", opt("tol")},
                                 PYM_SELECTION_DOC("Nodes in the closed half-space that `normal` points away from, "
                                                   "plus a layer of tol beyond the plane."),
                                 &pym::points_below_plane);
constexpr auto kOnLine = row("points_on_line", {"a", "b", opt("tol")},
                             PYM_SELECTION_DOC("Nodes within tol of the infinite line through `a` and `b`."),
                             &pym::points_on_line);
constexpr auto kInCylinder = row(
    "points_in_cylinder", {"base", "top", "radius", opt("tol")},
    PYM_SELECTION_DOC("Nodes inside the capped cylinder of axis `base` -> `top` and `radius`, widened by tol."),
    &pym::points_in_cylinder);
constexpr auto kOnCylinder = row("points_on_cylinder", {"base", "top", "radius", opt("tol")},
                                 PYM_SELECTION_DOC("Nodes within tol of the lateral surface of the cylinder of axis "
                                                   "`base` -> `top` (end discs excluded)."),
                                 &pym::points_on_cylinder);
// `top_radius` is a plain double with a default, and its text has to be "0.0", the value read
// falls back to.
constexpr auto kInCone =
    row("points_in_cone", {"base", "top", "base_radius", opt("top_radius", "0.0"), opt("tol")},
        PYM_SELECTION_DOC("Nodes inside the capped (truncated) cone of axis `base` -> `top`, widened by tol."),
        &pym::points_in_cone);
constexpr auto kOnCone = row("points_on_cone", {"base", "top", "base_radius", opt("top_radius", "0.0"), opt("tol")},
                             PYM_SELECTION_DOC("Nodes within tol (measured across the slanted side) of the lateral "
                                               "surface of the cone (end discs excluded)."),
                             &pym::points_on_cone);
constexpr auto kInTorus =
    row("points_in_torus", {"center", "axis", "major_radius", "minor_radius", opt("tol")},
        PYM_SELECTION_DOC("Nodes inside the torus around `axis` through `center`, widened by tol (3-D only)."),
        &pym::points_in_torus, true);
constexpr auto kOnTorus = row("points_on_torus", {"center", "axis", "major_radius", "minor_radius", opt("tol")},
                              PYM_SELECTION_DOC("Nodes within tol of the torus surface (3-D only)."),
                              &pym::points_on_torus, true);

#undef PYM_SELECTION_DOC

// A point or vector of a selection: no more numbers than the mesh's dimension are read (3 for a
// torus, which first refuses a mesh of another dimension).
template <class A>
std::vector<double> point(const Mesh& mesh, const A& a, std::size_t i, bool torus) {
  const SelectionFrame f{a.op(), static_cast<unsigned>(mesh_dimension(mesh))};
  const bool flat_torus = torus && f.dim != 3 && f.dim != 0;
  // A sphere's centre on a 2-D mesh is read with a limit of 2 numbers. A torus's centre on the
  // same mesh has flat_torus true and a limit of 3, so that the mesh is refused and not the length
  // of the point. A dimension of 0 sets no limit of its own, and 3 is used.
  return a.point(i, f.dim == 0 || flat_torus ? 3 : f.dim, [&](std::size_t n, const char* param) {
    // Called for its refusal of the mesh's dimension; the empty vectors and zeros are placeholders
    // and the result is dropped. It must precede check_length, which would otherwise complain
    // about the point first.
    if (flat_torus) TorusFrame::make(f, {}, {}, 0.0, 0.0);
    f.check_length(n, param);
  });
}

// What an argument is held as until the call.
template <class T>
struct Held {
  using type = T;
};
// The numbers of a point are kept in a vector that lives in the tuple of call, and the Point
// parameter is made from it only when the core function is called.
template <>
struct Held<Point> {
  using type = std::vector<double>;
};

template <class Fn>
struct Arguments;
// Strips the leading mesh from the signature. A function with another return type or first
// parameter matches only the undefined primary template and does not compile.
template <class... T>
struct Arguments<Mesh(const Mesh&, T...)> {
  using types = std::tuple<T...>;
};

// Comparing the pointers themselves would compare addresses; string_view compares characters and
// works in a constant expression.
constexpr bool same_text(const char* a, const char* b) { return std::string_view(a) == b; }

// Both forms of one row; the arguments are read in order (a braced list evaluates left to right).
template <const auto& R>
struct Selection {
  using Types = typename Arguments<std::remove_pointer_t<decltype(R.select)>>::types;
  // N counts the parameters after the mesh. For points_in_sphere it is 3, so the function form has
  // 4 parameters and the method form 3.
  static constexpr std::size_t N = std::tuple_size_v<Types>;
  static_assert(N == R.parameters.size());

  // Puts the mesh in front of the row's parameters; the method form needs no such step, as its
  // mesh is `self`.
  template <std::size_t... I>
  static constexpr Parameters<N + 1> with_mesh(std::index_sequence<I...>) {
    return {R.name, nullptr, {Parameter("mesh"), R.parameters[I]...}};
  }
  static constexpr Parameters<N + 1> function = with_mesh(std::make_index_sequence<N>{});
  static constexpr Parameters<N> method{R.name, "Mesh", R.parameters};
  static constexpr const char* doc = R.doc;

  // The branch is chosen at compile time from the core function's parameter type, not from the
  // row's text. Only a point needs the mesh, for its dimension.
  template <class T, class A>
  static typename Held<T>::type read(const Mesh& mesh, const A& a, std::size_t i) {
    if constexpr (std::is_same_v<T, Point>) {
      return point(mesh, a, i, R.torus);
    } else if constexpr (std::is_same_v<T, Tol>) {
      // An absent `tol` stays empty: its default depends on the box of the mesh's nodes and is not
      // worked out here.
      return a.optional_number(i);
    } else {
      // A parameter type other than Point, Tol or double stops the build here, so a new kind needs
      // its own branch first.
      static_assert(std::is_same_v<T, double>);
      // An optional number: its default is the one the signature shows.
      return R.parameters[i].optional ? a.number_or(i, 0.0) : a.number(i);
    }
  }
  template <class A, std::size_t... I>
  static Mesh call(const Mesh& mesh, const A& a, std::index_sequence<I...>) {
    // An optional double always falls back to 0.0 in read, whatever the row says. A row with
    // opt("top_radius", "1.0") would show 1.0 and use 0.0; this check turns that into a build
    // error. Tol is exempt because it has no number to fall back to.
    static_assert(((!R.parameters[I].optional || std::is_same_v<std::tuple_element_t<I, Types>, Tol> ||
                    same_text(R.parameters[I].default_text, "0.0")) &&
                   ...));
    // With the order fixed, the first faulty argument is the one reported; arguments of an
    // ordinary call have no set order.
    std::tuple<typename Held<std::tuple_element_t<I, Types>>::type...> v{
        read<std::tuple_element_t<I, Types>>(mesh, a, I)...};
    // `v` is a named local, so the vectors behind the points outlive the call to the core
    // function.
    return std::apply([&](const auto&... x) { return R.select(mesh, x...); }, v);
  }
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    return call(mesh, a, std::make_index_sequence<N>{});
  }
};

using InSphere = Selection<kInSphere>;
using OnSphere = Selection<kOnSphere>;
using OnPlane = Selection<kOnPlane>;
using BelowPlane = Selection<kBelowPlane>;
using OnLine = Selection<kOnLine>;
using InCylinder = Selection<kInCylinder>;
using OnCylinder = Selection<kOnCylinder>;
using InCone = Selection<kInCone>;
using OnCone = Selection<kOnCone>;
using InTorus = Selection<kInTorus>;
using OnTorus = Selection<kOnTorus>;

// A new row needs three more entries to be reachable in both forms: an alias above, a place in
// this list and one in the method list below.
const bool functions_registered = register_functions<InSphere, OnSphere, OnPlane, BelowPlane, OnLine, InCylinder, OnCylinder, InCone, OnCone, InTorus, OnTorus>("mesh");

const ClassBlock mesh_selections("Mesh", {method_of<InSphere>(), method_of<OnSphere>(), method_of<OnPlane>(), method_of<BelowPlane>(), method_of<OnLine>(), method_of<InCylinder>(), method_of<OnCylinder>(), method_of<InCone>(), method_of<OnCone>(), method_of<InTorus>(), method_of<OnTorus>()});

}  // namespace
}  // namespace pym::py::mesh_ops
