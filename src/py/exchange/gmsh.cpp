// read_gmsh, read_gmsh_str and element_type_from_gmsh.
#include "atoms/element_kind/element_kind.hpp"
#include "base/files.hpp"
#include "exchange/gmsh.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/errors.hpp"
#include "py/classes.hpp"
#include "py/exchange/exchange.hpp"

namespace pym::py {
namespace {

constexpr auto kReadGmsh = describe("read_gmsh", nullptr, "coords", "path");
// Both arguments are converted before the file is opened, so a wrong `coords` or `path` fails
// without any reading.
PyObject* read_gmsh(PyObject*, const Slots<2>& s) {
  auto coords = s.read(0, [](PyObject* o) { return extract<CoordsHandle>(o); });
  const std::string path = s.read(1, [](PyObject* o) { return to_text(o); });
  const CoordsHandle holder = *coords;
  // Declared outside the block below because the groups must outlive the file's bytes. A vector of
  // pairs, unlike a sorted map, keeps the order in which the import delivers them.
  std::vector<std::pair<std::string, Mesh>> groups;
  {
    // The block ends the life of `file` before the dict is built, so the raw contents and the
    // Python objects are not held together. Nothing in `groups` may therefore point into these
    // bytes.
    const FileBytes file = read_whole_file(path, interpreter_cancel_check(), &file_failure, {kMshHead, &check_msh_head});
    groups = import_gmsh(holder, file.bytes());
  }
  return mesh_groups_to_dict(std::move(groups));
}

constexpr auto kReadGmshStr = describe("read_gmsh_str", nullptr, "coords", "text");
PyObject* read_gmsh_str(PyObject*, const Slots<2>& s) {
  auto coords = s.read(0, [](PyObject* o) { return extract<CoordsHandle>(o); });
  // The string's own UTF-8 buffer, valid while the argument is held by the caller.
  const std::span<const char> text = s.read(1, [](PyObject* o) {
    // The type is tested first so that the error names the expected `str`; the C API call below
    // would only complain of a bad argument.
    if (!PyUnicode_Check(o)) not_an_instance(o, "str");
    Py_ssize_t len = 0;
    // The interpreter caches this buffer in the string object, so it is neither copied nor freed
    // here. `len` counts bytes, not characters: "é" gives 2.
    const char* p = PyUnicode_AsUTF8AndSize(o, &len);
    // Null means the string has no UTF-8 form, as with a lone surrogate. The Python exception is
    // already set and is passed on as it stands.
    if (!p) throw_python_error();
    // The span carries the length explicitly, so a zero byte inside the text, as binary data may
    // hold, does not end it early.
    return std::span<const char>(p, static_cast<std::size_t>(len));
  });
  const CoordsHandle holder = *coords;
  // The import finishes before the dict is built, while the argument still keeps the text alive,
  // so no scope is needed as in read_gmsh.
  return mesh_groups_to_dict(import_gmsh(holder, text));
}

constexpr auto kElementTypeFromGmsh = describe("element_type_from_gmsh", nullptr, "code");
PyObject* element_type_from_gmsh(PyObject*, const Slots<1>& s) {
  // Converting to an unsigned 32-bit value comes first, so an argument that is no such integer
  // fails before any lookup of the code.
  const std::uint32_t code = s.read(0, [](PyObject* o) { return to_uint32(o); });
  // The code becomes a kind and the kind a name: gmsh's code 2 gives "TRI3" and code 11 gives
  // "TET10". An unknown code is refused in the first of these two steps.
  return from_text(element_type_name(ElementKind::from_gmsh_code(code)));
}

const FunctionRegistrar read_gmsh_registration(function_def<&read_gmsh, kReadGmsh>(
    "Read a gmsh mesh file (MSH 2.2 or 4.1, ASCII or binary) into meshes on `coords`.\n\n"
    "Returns a dict from physical-group name to Mesh, in order of first appearance of each\n"
    "group; elements of no physical group come under \"<ungrouped>\". A node shared by two\n"
    "groups is one node of `coords` in both meshes; nodes no element uses are not created.\n"
    "A file read into a 2-D `coords` keeps x and y of a planar model (z = 0); a node whose dropped\n"
    "coordinates are not 0 (round-off aside) is refused, named by its tag, and so is a node tag\n"
    "defined twice in one $Nodes section. A file that holds its mesh twice, as gmsh writes a view\n"
    "appended with the mesh saved again, reads its last $Nodes and $Elements sections, in ASCII\n"
    "and binary alike. Parametric nodes (MSH 2's $ParametricNodes, MSH 4.1's parametric blocks)\n"
    "are refused. A malformed or refused file raises RuntimeError and adds nothing to `coords`;\n"
    "a malformed one says \"gmsh: ...\"."), "export");

const FunctionRegistrar read_gmsh_str_registration(function_def<&read_gmsh_str, kReadGmshStr>(
    "Read the text of a gmsh mesh file held in a string, as read_gmsh does a file."), "export");

const FunctionRegistrar element_type_from_gmsh_registration(function_def<&element_type_from_gmsh, kElementTypeFromGmsh>(
    "The element-type name (\"TRI3\", \"TET10\", ...) of a gmsh element-type code; RuntimeError\n"
    "for a code that names none of the 16 element types."), "export");

}  // namespace
}  // namespace pym::py
