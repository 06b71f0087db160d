// Probes of the meshers' geometry kernel (exact predicates, planar helpers, ear clipping, point
// location and projection) for pytest; nothing here is part of the module.
//
// Also a 2-D in-circle test built from the library's expansions, for the tests only.
#include <string>
#include <vector>

#include "atoms/element_type.hpp"
#include "containers/mesh.hpp"
#include "atoms/coords.hpp"
#include "meshing/geom/locate.hpp"
#include "meshing/geom/project.hpp"
#include "meshing/planar.hpp"
#include "meshing/predicates.hpp"
#include "meshing/triangulation.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/dispatch.hpp"
#include "raw_def.hpp"

namespace pym::py {
namespace {

// Lets Python call the meshers' geometry routines directly, with positional arguments only. A
// wrapper checks its argument count, converts Python sequences to doubles, points or ids, calls
// the library routine and converts the answer back; fail ends the call when something does not
// fit. Where the first argument names a routine, it is counted too, so the expected counts are one
// higher than the operands. No state is kept between calls: locate and project build a fresh mesh
// from their arguments each time. add_geometry_probes puts the wrappers into the module being
// initialised.
void expect_args(Py_ssize_t n, PyObject* kw, Py_ssize_t want, const char* name) {
  if (kw != nullptr || n != want) fail(std::string(name) + ": expected " + std::to_string(want) + " positional arguments");
}

// The length check comes before any caller indexes the result, so p[0], p[1] and the .data()
// pointers given to the predicates cover exactly dim values.
std::vector<double> point_of(PyObject* o, std::size_t dim) {
  std::vector<double> p = to_float_list(o);
  if (p.size() != dim) fail("a point has " + std::to_string(p.size()) + " coordinates, expected " + std::to_string(dim));
  return p;
}

std::vector<Point2> points2(PyObject* o) {
  std::vector<Point2> out;
  for_each_item(o, [&](PyObject* item, std::size_t) {
    const std::vector<double> p = point_of(item, 2);
    out.push_back({p[0], p[1]});
  });
  return out;
}

PyObject* floats(const std::vector<double>& v) { return list_of(v, [](double x) { return from_float(x); }); }
// Returns the terms themselves and not their rounded sum, so that a test can add them exactly, for
// instance with fractions.
PyObject* components(const Expansion& e) {
  return floats(std::vector<double>(e.begin(), e.end()));
}
template <class T>
PyObject* uints(const std::vector<T>& v) {
  return list_of(v, [](T x) { return from_uint(x); });
}

// The in-circle determinant of d against the circle through a, b, c (positive inside when a, b,
// c turn counter-clockwise), exactly.
Expansion incircle_exact(const double* a, const double* b, const double* c, const double* d) {
  // Moving d to the origin reduces the test to a 3x3 determinant. The differences are kept as
  // expansions because a plain subtraction may round: 1 - 1e-20 is 1 as a double, which would lose
  // the sign in near-circular cases.
  const Expansion adx = Expansion::difference(a[0], d[0]), ady = Expansion::difference(a[1], d[1]);
  const Expansion bdx = Expansion::difference(b[0], d[0]), bdy = Expansion::difference(b[1], d[1]);
  const Expansion cdx = Expansion::difference(c[0], d[0]), cdy = Expansion::difference(c[1], d[1]);
  // expansion_norm2 takes three components; a zero third one leaves the planar squared length x*x
  // + y*y.
  const Expansion zero{0.0};
  const Expansion alift = expansion_norm2(adx, ady, zero);
  const Expansion blift = expansion_norm2(bdx, bdy, zero);
  const Expansion clift = expansion_norm2(cdx, cdy, zero);
  // Each of these is a 2x2 minor, here bdx*cdy - cdx*bdy. The cyclic order bc, ca, ab fixes the
  // sign, so swapping operands in one of them breaks the result.
  const Expansion bc = expansion_det2(bdx, cdy, cdx, bdy);
  const Expansion ca = expansion_det2(cdx, ady, adx, cdy);
  const Expansion ab = expansion_det2(adx, bdy, bdx, ady);
  // Sums lift times minor. For a=(1,0), b=(0,1), c=(-1,0), d=(0,0) the lifts are all 1 and the
  // minors bc=1, ca=0, ab=1, giving 2: positive, as d is inside and a, b, c turn
  // counter-clockwise.
  return expansion_sum(expansion_sum(expansion_product(alift, bc), expansion_product(blift, ca)),
                       expansion_product(clift, ab));
}

// predicate(name, points...): orient2d, orient3d, insphere, incircle and their "_exact" forms.
PyObject* predicate(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  if (n < 1 || kw != nullptr) fail("predicate: expected a name and points");
  const std::string name = to_text(args[0]);
  // The suffix has 6 characters and must follow at least one other, so "orient2d_exact" becomes
  // "orient2d", while "_exact" alone stays as it is and is refused as unknown.
  const bool exact = name.size() > 6 && name.compare(name.size() - 6, 6, "_exact") == 0;
  const std::string base = exact ? name.substr(0, name.size() - 6) : name;
  struct Shape {
    const char* name;
    std::size_t points, dim;
  };
  // Gives the number of points and their dimension for each base name. insphere, for example,
  // needs 5 points of 3 coordinates, hence 6 arguments with the name. A new row also needs its own
  // branch below, since the last else takes whatever is left as incircle.
  static constexpr Shape kShapes[] = {{"orient2d", 3, 2}, {"orient3d", 4, 3}, {"insphere", 5, 3}, {"incircle", 4, 2}};
  for (const Shape& s : kShapes) {
    if (base != s.name) continue;
    expect_args(n, kw, static_cast<Py_ssize_t>(s.points + 1), s.name);
    std::vector<std::vector<double>> p;
    for (std::size_t i = 0; i < s.points; ++i) p.push_back(point_of(args[i + 1], s.dim));
    // The exact forms fill e and the others fill v; the return after the branches picks the one
    // that matches the flag.
    Expansion e;
    double v = 0.0;
    if (base == "orient2d") {
      if (!exact) v = orient2d(p[0].data(), p[1].data(), p[2].data());
      else e = orient2d_exact(p[0].data(), p[1].data(), p[2].data());
    } else if (base == "orient3d") {
      if (!exact) v = orient3d(p[0].data(), p[1].data(), p[2].data(), p[3].data());
      else e = orient3d_exact(p[0].data(), p[1].data(), p[2].data(), p[3].data());
    } else if (base == "insphere") {
      if (!exact) v = insphere(p[0].data(), p[1].data(), p[2].data(), p[3].data(), p[4].data());
      else e = insphere_exact(p[0].data(), p[1].data(), p[2].data(), p[3].data(), p[4].data());
    } else {
      // The plain form is the estimate of the exact expansion, not a separate floating-point
      // computation, so comparing the two for incircle checks only the rounding to one double.
      e = incircle_exact(p[0].data(), p[1].data(), p[2].data(), p[3].data());
      if (!exact) v = e.estimate();
    }
    return exact ? components(e) : from_float(v);
  }
  fail("predicate: unknown predicate '" + name + "'");
}

// expansion(op, operands...): "sum" e f, "product" e f, "det2" a b c d, "norm2" a b c, "scale" e b,
// "difference" a b (doubles).
PyObject* expansion(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  if (n < 1 || kw != nullptr) fail("expansion: expected an operation and operands");
  const std::string op = to_text(args[0]);
  // Reads args[i] without a bounds check, so expect_args has to run first. The comma operator in
  // the lines below guarantees that order; the order in which the operands themselves are
  // converted is unspecified, so with two bad operands either error may be the one raised.
  auto e = [&](Py_ssize_t i) { return Expansion(to_float_list(args[i])); };
  if (op == "sum") return expect_args(n, kw, 3, "sum"), components(expansion_sum(e(1), e(2)));
  if (op == "product") return expect_args(n, kw, 3, "product"), components(expansion_product(e(1), e(2)));
  if (op == "det2") return expect_args(n, kw, 5, "det2"), components(expansion_det2(e(1), e(2), e(3), e(4)));
  if (op == "norm2") return expect_args(n, kw, 4, "norm2"), components(expansion_norm2(e(1), e(2), e(3)));
  // The second operand is a plain number, not a list of components, and so goes through to_float.
  if (op == "scale") return expect_args(n, kw, 3, "scale"), components(scale_expansion(e(1), to_float(args[2])));
  if (op == "difference") {
    expect_args(n, kw, 3, "difference");
    return components(Expansion::difference(to_float(args[1]), to_float(args[2])));
  }
  fail("expansion: unknown operation '" + op + "'");
}

PyObject* ear_clip(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  expect_args(n, kw, 1, "ear_clip_2d");
  const auto triangles = ear_clip_2d(points2(args[0]));
  return list_of(triangles, [](const IndexTriangle& t) {
    // uints takes a vector, so the three corner indices are copied into one; the result is a list
    // of index lists.
    return uints(std::vector<std::size_t>(t.begin(), t.end()));
  });
}

// planar(name, args...): quad_quality p0 p1 p2 p3, quad_is_convex p0 p1 p2 p3, segments_intersect
// a b c d, min_corner_orientation points cell.
PyObject* planar(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  if (n < 1 || kw != nullptr) fail("planar: expected a name and arguments");
  const std::string name = to_text(args[0]);
  // Handled apart from the other helpers because it takes a point list and an index list instead
  // of four points.
  if (name == "min_corner_orientation") {
    expect_args(n, kw, 3, "min_corner_orientation");
    const std::vector<Point2> pts = points2(args[1]);
    const std::vector<std::uint32_t> cell = to_id_list(args[2]);
    // Ids are checked against the point list before the library sees them. With 4 points the valid
    // ids are 0 to 3, and 4 is already refused.
    for (std::uint32_t i : cell)
      if (i >= pts.size()) fail("min_corner_orientation: index out of range");
    return from_float(min_corner_orientation(pts, cell));
  }
  // The count is checked before the name is known to be valid, so an unknown name with the wrong
  // number of arguments reports the count.
  expect_args(n, kw, 5, name.c_str());
  Point2 p[4];
  for (int i = 0; i < 4; ++i) {
    const std::vector<double> v = point_of(args[i + 1], 2);
    p[i] = {v[0], v[1]};
  }
  if (name == "quad_quality") return from_float(quad_quality(p[0], p[1], p[2], p[3]));
  if (name == "quad_is_convex") return from_bool(quad_is_convex(p[0], p[1], p[2], p[3]));
  if (name == "segments_intersect") return from_bool(segments_intersect(p[0], p[1], p[2], p[3]));
  fail("planar: unknown helper '" + name + "'");
}

// check_not_inverted(points, [(corners, flat cells)...], operation)
PyObject* check_cells(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  expect_args(n, kw, 3, "check_not_inverted");
  const std::vector<Point2> pts = points2(args[0]);
  // Owns the id lists for the whole call; corners[i] belongs to storage[i], and both grow together
  // in the loop.
  std::vector<std::vector<std::uint32_t>> storage;
  std::vector<std::size_t> corners;
  for_each_item(args[1], [&](PyObject* item, std::size_t) {
    // The object returned by sequence_item lives until the end of the full expression, so the
    // pointer from get() stays valid during the conversion. Keeping that pointer in a variable for
    // later would not have this guarantee.
    corners.push_back(to_uint64(sequence_item(item, 0).get()));
    storage.push_back(to_id_list(sequence_item(item, 1).get()));
    for (std::uint32_t i : storage.back())
      if (i >= pts.size()) fail("check_not_inverted: index out of range");
  });
  // Built in a second pass, once storage has stopped growing, so no element moves after a CellList
  // has been made from it.
  std::vector<CellList> lists;
  for (std::size_t i = 0; i < storage.size(); ++i) lists.push_back({storage[i], corners[i]});
  check_not_inverted(pts, lists, to_text(args[2]));
  return none();
}

// A mesh on a new Coords of `dim` holding the nodes `xyz`: blocks [(type name, flat connectivity)].
Mesh mesh_of(PyObject* dim_obj, PyObject* xyz_obj, PyObject* blocks) {
  const std::uint8_t dim = to_uint8(dim_obj);
  auto coords = CoordsHandle::make(Coords::create(dim));
  // Nodes go in before any block is built on them, and the temporary from write() ends with this
  // statement, before the handle is used again.
  coords.write()->add_nodes(to_float_list(xyz_obj));
  Mesh mesh;
  for_each_item(blocks, [&](PyObject* item, std::size_t) {
    const std::string name = to_text(sequence_item(item, 0).get());
    const auto type = element_type_from_name(name);
    if (!type) fail("unknown element type '" + name + "'");
    // The blocks share one coords handle, so their connectivity indexes the same node list, and
    // they are added in the order given.
    mesh.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(coords, *type, to_id_list(sequence_item(item, 1).get()))));
  });
  return mesh;
}

// locate_points(dim, xyz, blocks, points (flat), tol)
PyObject* locate(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  expect_args(n, kw, 5, "locate_points");
  const Mesh mesh = mesh_of(args[0], args[1], args[2]);
  const std::vector<double> pts = to_float_list(args[3]);
  // The mesh dimension is also used as the dimension of the flat points, so they are grouped by
  // dim numbers.
  const auto found = locate_points(mesh, pts, to_uint8(args[0]), to_float(args[4]));
  return list_of(found, [](const std::optional<PointLocation>& l) -> PyObject* {
    if (!l) return none();
    // "N" hands the new lists over to the tuple without another reference, so they must not be
    // released here. "n" reads a Py_ssize_t from the variable arguments, where no conversion takes
    // place, hence the casts.
    return Py_BuildValue("(NNNnn)", floats(l->xi), floats(l->shape_values), uints(l->nodes),
                         static_cast<Py_ssize_t>(l->submesh), static_cast<Py_ssize_t>(l->cell));
  });
}

// project_points(dim, xyz, blocks, points (flat), point_dim)
PyObject* project(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  expect_args(n, kw, 5, "project_points");
  const Mesh mesh = mesh_of(args[0], args[1], args[2]);
  const std::vector<double> pts = to_float_list(args[3]);
  const std::size_t point_dim = to_uint64(args[4]);
  // Zero is tested first because the remainder by zero is undefined. Seven numbers with point_dim
  // 3 leave a remainder of 1 and are refused.
  if (point_dim == 0 || pts.size() % point_dim != 0) fail("project_points probe: points are not whole");
  const auto out = project_points(mesh, pts, point_dim);
  return list_of(out, [](const SurfaceProjection& p) -> PyObject* {
    // The format must follow the arguments exactly: five lists handed over, two Py_ssize_t and a
    // double. Python code unpacks the tuple by position, so the order is part of the interface.
    return Py_BuildValue("(NNNNNnnd)", floats(p.xi), floats(p.shape_values), uints(p.nodes), floats(p.point),
                         floats(p.normal), static_cast<Py_ssize_t>(p.submesh), static_cast<Py_ssize_t>(p.cell),
                         p.distance);
  });
}

// The function objects that CPython creates keep pointers into this table, so it needs static
// storage; the null entry marks its end.
PyMethodDef geometry_methods[] = {
    raw_def<&predicate>("predicate", "predicate(name, *points)"),
    raw_def<&expansion>("expansion", "expansion(op, *operands)"),
    raw_def<&ear_clip>("ear_clip_2d", "ear_clip_2d(points)"),
    raw_def<&planar>("planar", "planar(name, *args)"),
    raw_def<&check_cells>("check_not_inverted", "check_not_inverted(points, lists, operation)"),
    raw_def<&locate>("locate_points", "locate_points(dim, xyz, blocks, points, tol)"),
    raw_def<&project>("project_points", "project_points(dim, xyz, blocks, points, point_dim)"),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

void add_geometry_probes(PyObject* module) {
  if (PyModule_AddFunctions(module, geometry_methods) < 0) throw_python_error();
}

}  // namespace pym::py
