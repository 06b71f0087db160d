// to_arrays and export_vtk.
#include "exchange/vtk.hpp"
#include "exchange/arrays.hpp"
#include "py/arrays.hpp"
#include "py/binding/convert.hpp"
#include "py/options.hpp"
#include "py/classes.hpp"
#include "py/element_field.hpp"
#include "py/evolution.hpp"
#include "py/node_field.hpp"
#include "py/exchange/exchange.hpp"

namespace pym::py {
namespace {

// A sequence (not a str) of objects of class T, copied out as values.
template <class T>
std::vector<T> value_list(PyObject* o) {
  // A str is itself a sequence, of its characters, so it is refused before the walk starts.
  if (PyUnicode_Check(o)) type_error("Can't extract `str` to `Vec`");
  std::vector<T> out;
  for_each_item(o, [&](PyObject* item, std::size_t) { out.push_back(*extract<T>(item)); });
  return out;
}

// The element type picks the overload, and with it the kind of array. Both return a new reference
// and take the vector by value, so a caller that moves its vector in hands over the storage
// without a copy.
PyObject* array_of(std::vector<std::int64_t> v) { return new_array(ArrayData::ints(std::move(v))); }
PyObject* array_of(std::vector<double> v) { return new_array(ArrayData::floats(std::move(v))); }

PyObject* text_list(const std::vector<std::string>& v) {
  return list_of(v, [](const std::string& s) { return from_text(s); });
}

// Takes over the caller's reference. PyDict_SetItemString adds a reference of its own instead of
// taking the one passed, so the Ref here gives that one back, also when the insert fails and
// throws. A caller that still needs its object passes Py_NewRef of it, as export_dict does with
// node_tags.
void set_item(PyObject* dict, const char* key, PyObject* value_new_ref) {
  Ref value(value_new_ref);
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw_python_error();
}

// Moves the arrays out of `e`, which must not be read for them afterwards. It creates Python
// objects throughout, so the interpreter lock must be held: to_arrays calls it only once the
// export has finished and the lock is back.
PyObject* export_dict(ArrayExport& e, bool gauss) {
  Ref dict = own(PyDict_New());
  // Kept in a Ref of its own because the same array object goes into the dict and into every node
  // field tuple below.
  Ref node_tags = own(array_of(std::move(e.node_tags)));
  set_item(dict.get(), "node_tags", Py_NewRef(node_tags.get()));
  set_item(dict.get(), "node_coords", array_of(std::move(e.node_coords)));
  set_item(dict.get(), "dim", from_uint(e.dim));
  Ref blocks = own(PyList_New(0));
  for (ArrayExport::Block& b : e.blocks) {
    // PyTuple_SetItem takes over the reference it is given, so new objects go straight into the
    // slots. PyList_Append does not: it adds its own reference, and `t` drops its one at the end
    // of each pass.
    Ref t = own(PyTuple_New(4));
    PyTuple_SetItem(t.get(), 0, from_text(element_type_name(b.type)));
    PyTuple_SetItem(t.get(), 1, array_of(std::move(b.connectivity)));
    PyTuple_SetItem(t.get(), 2, array_of(std::move(b.cell_tags)));
    PyTuple_SetItem(t.get(), 3, text_list(b.groups));
    if (PyList_Append(blocks.get(), t.get()) < 0) throw_python_error();
  }
  set_item(dict.get(), "blocks", blocks.release());
  Ref nodes = own(PyList_New(0));
  for (ArrayExport::NodeValues& f : e.node_fields) {
    Ref t = own(PyTuple_New(3));
    PyTuple_SetItem(t.get(), 0, text_list(f.components));
    // One tag array serves all node fields, which works because the values of a field follow the
    // exported nodes in the order of node_tags.
    PyTuple_SetItem(t.get(), 1, Py_NewRef(node_tags.get()));
    PyTuple_SetItem(t.get(), 2, array_of(std::move(f.values)));
    if (PyList_Append(nodes.get(), t.get()) < 0) throw_python_error();
  }
  set_item(dict.get(), "node_fields", nodes.release());
  Ref cells = own(PyList_New(0));
  for (ArrayExport::CellValues& f : e.cell_fields) {
    Ref t = own(PyTuple_New(4));
    PyTuple_SetItem(t.get(), 0, text_list(f.components));
    PyTuple_SetItem(t.get(), 1, array_of(std::move(f.cell_tags)));
    PyTuple_SetItem(t.get(), 2, array_of(std::move(f.values)));
    // The fourth slot tells a reader how the values are laid out: the text "cell", or a list with
    // one (type, reference nodes, points, weights) tuple per rule. from_arrays tells the two apart
    // by testing for a str, so the slot must stay a str in the first case and a non-str in the
    // second.
    if (!gauss) {
      PyTuple_SetItem(t.get(), 3, from_text("cell"));
    } else {
      Ref rules = own(PyList_New(0));
      for (ExportRule& r : f.rules) {
        Ref rt = own(PyTuple_New(4));
        PyTuple_SetItem(rt.get(), 0, from_text(element_type_name(r.type)));
        PyTuple_SetItem(rt.get(), 1, array_of(std::move(r.ref_nodes)));
        PyTuple_SetItem(rt.get(), 2, array_of(std::move(r.points)));
        PyTuple_SetItem(rt.get(), 3, array_of(std::move(r.weights)));
        if (PyList_Append(rules.get(), rt.get()) < 0) throw_python_error();
      }
      PyTuple_SetItem(t.get(), 3, rules.release());
    }
    if (PyList_Append(cells.get(), t.get()) < 0) throw_python_error();
  }
  set_item(dict.get(), "cell_fields", cells.release());
  return dict.release();
}

// The position of a parameter here is the slot number to_arrays reads: groups 0, node_fields 1,
// element_fields 2, gauss 3, order 4, first_tag 5. The default that takes effect is the one beside
// each s.passed test, so a change to a default has to be made in both places.
constexpr auto kToArrays = describe("to_arrays", nullptr, "groups", kw("node_fields", "..."),
                                    kw("element_fields", "..."), kw("gauss", "False"), kw("order", "\"pymavlor\""),
                                    kw("first_tag", "1"));
// Works in three stages: the arguments become C++ values, the core lays them out as an ArrayExport
// with the interpreter lock released, and export_dict wraps the result in Python objects.
PyObject* to_arrays(PyObject*, const Slots<6>& s) {
  std::vector<std::pair<std::string, Mesh>> groups = s.read(0, [](PyObject* o) {
    if (!PyDict_Check(o)) not_an_instance(o, "dict");
    std::vector<std::pair<std::string, Mesh>> out;
    Py_ssize_t at = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(o, &at, &key, &value)) {
      // Items are held while they are read: a key's text or a mesh must not outlive its object.
      Ref k = Ref::borrow(key);
      Ref v = Ref::borrow(value);
      std::string name = to_text(k.get());
      out.emplace_back(std::move(name), *extract<Mesh>(v.get()));
    }
    return out;
  });
  // The fields are copied out of their Python objects here because the export below runs without
  // the lock and may not reach into those objects.
  const std::vector<NodeField> node_fields =
      s.passed(1) ? s.read(1, [](PyObject* o) { return value_list<NodeField>(o); }) : std::vector<NodeField>{};
  const std::vector<ElementField> element_list =
      s.passed(2) ? s.read(2, [](PyObject* o) { return value_list<ElementField>(o); }) : std::vector<ElementField>{};
  const bool gauss = s.passed(3) ? s.read(3, [](PyObject* o) { return to_bool(o); }) : false;
  const NodeOrder order =
      s.passed(4) ? parse_node_order(s.read(4, [](PyObject* o) { return to_text(o); })) : NodeOrder::Pymavlor;
  const std::int64_t first_tag = s.passed(5) ? s.read(5, [](PyObject* o) { return to_int64(o); }) : 1;
  // The core takes a Gauss flag per element field; this function offers a single flag, so each
  // field is paired with the same value.
  std::vector<std::pair<ElementField, bool>> element_fields;
  element_fields.reserve(element_list.size());
  for (const ElementField& f : element_list) element_fields.emplace_back(f, gauss);
  // The lambda refers only to C++ locals, which outlive the call. When the export throws, the lock
  // is taken again before the exception travels on.
  ArrayExport e = without_interpreter_lock(
      [&] { return export_to_arrays(groups, node_fields, element_fields, order, first_tag); });
  return export_dict(e, gauss);
}

constexpr auto kExportVtk = describe("export_vtk", nullptr, "mesh", "path", opt("field"), opt("binary", "False"));
// Unlike to_arrays, this passes the mesh and the field by reference from their Python objects and
// does not release the lock around the write.
PyObject* export_vtk(PyObject*, const Slots<4>& s) {
  auto mesh = s.read(0, [](PyObject* o) { return extract<Mesh>(o); });
  const std::string path = s.read(1, [](PyObject* o) { return to_text(o); });
  const bool binary = s.passed(3) ? s.read(3, [](PyObject* o) { return to_bool(o); }) : false;
  PyObject* field = s[2];
  // A field left out arrives as a null slot, one given as None as Py_None; both write the mesh
  // alone.
  if (!field || field == Py_None) {
    export_vtk_file(*mesh, nullptr, nullptr, path, binary);
  } else if (is_instance<NodeField>(field)) {
    Shared<NodeField> f(field);
    export_vtk_file(*mesh, &*f, nullptr, path, binary);
  } else if (is_instance<ElementField>(field)) {
    Shared<ElementField> f(field);
    export_vtk_file(*mesh, nullptr, &*f, path, binary);
  } else if (is_instance<Evolution>(field)) {
    Shared<Evolution> f(field);
    export_vtk_evolution(*mesh, *f, path, binary);
  } else {
    // Reached by any other object. NodeField and ElementField share one writer and differ in which
    // pointer is set, while an Evolution goes to the series writer.
    type_error("field must be a NodeField, an ElementField or an Evolution");
  }
  return none();
}

// The tuple layouts described in this text are those export_dict builds and from_arrays unpacks,
// so a change of order or length concerns all three.
const FunctionRegistrar to_arrays_registration(function_def<&to_arrays, kToArrays>(
    "Lay meshes and fields out as flat arrays: the exchange form of every external format.\n\n"
    "`groups` maps names to meshes of one Coords. Returns a dict with \"node_tags\" (int64 Array),\n"
    "\"node_coords\" (float64 Array, \"dim\" per node), \"dim\", \"blocks\" (one (element_type,\n"
    "node_tags, cell_tags, groups) tuple per element type and group set; a cell of several groups\n"
    "is listed once), \"node_fields\" ((components, node_tags, values) per node field) and\n"
    "\"cell_fields\" ((components, cell_tags, values, layout) per element field: one value per cell,\n"
    "the plain mean of its Gauss point values (unweighted), layout \"cell\", or with `gauss` every\n"
    "Gauss point and the rules as layout). Node numbering\n"
    "inside cells follows `order` (\"pymavlor\"/\"vtk\", \"gmsh\" or \"med\"); tags count from\n"
    "`first_tag`, which may not be negative (`from_arrays` refuses negative tags). A node field\n"
    "holds 0.0 at every exported node where it defines no value (a partial field reads as zeros\n"
    "there); a node field that defines no exported node at all is refused, naming it and the groups.\n"
    "The arrays are read-only buffers that numpy reads without a copy."), "export");

// The text covers each field class export_vtk branches on; a new branch belongs here and in that
// function's type_error message too.
const FunctionRegistrar export_vtk_registration(function_def<&export_vtk, kExportVtk>(
    "Write a legacy VTK file (UNSTRUCTURED_GRID, ASCII or big-endian binary) of `mesh`, with a\n"
    "NodeField as point data or an ElementField as cell data (one value per cell, the plain mean of\n"
    "its Gauss point values, unweighted). A NodeField writes 0.0 at every node of `mesh` where it\n"
    "defines no value, so a partial field reads as zeros there; a NodeField that defines no node of\n"
    "`mesh` (a field on other nodes) is refused, naming the field and the mesh.\n"
    "An Evolution of fields writes a time series instead: one file <stem>_<step>.vtk per time beside\n"
    "`path` (the stem is the file name up to its first \".\"), then the JSON index (ParaView's\n"
    ".vtk.series form) at `path`. Every file is written to a temporary file beside it and renamed over\n"
    "it once all of them are complete, the index last: a failed series leaves the old one whole."), "export");

}  // namespace
}  // namespace pym::py
