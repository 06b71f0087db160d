// read_gmsh, read_gmsh_str and element_type_from_gmsh.
#include "atoms/element_kind/element_kind.hpp"
#include "base/files.hpp"
#include "ops/mesh/gmsh.hpp"
#include "py/binding/convert.hpp"
#include "py/classes.hpp"
#include "py/ops/exchange.hpp"

namespace pym::py {
namespace {

// Brings gmsh meshes into Python from a file or from a string, and translates gmsh element codes
// into element-type names. Both readers extract the target Coords, obtain the mesh as a span of
// characters or bytes, and pass it to import_gmsh, whose named groups mesh_groups_to_dict turns
// into a dict. They differ only in who owns the bytes: the file reader loads them itself, while
// the string reader borrows them from the Python argument.
PyObject* read_gmsh(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"coords", "path"};
  static constexpr ParameterDescription d{"read_gmsh", nullptr, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  auto coords = arg("coords", [&] { return extract<CoordsHandle>(s[0]); });
  const std::string path = arg("path", [&] { return to_text(s[1]); });
  const CoordsHandle holder = *coords;
  // Declared outside the block so that the groups outlive the file contents, which are released
  // before the Python dict is built.
  std::vector<std::pair<std::string, Mesh>> groups;
  {
    const FileBytes file = read_whole_file(path);
    // The bytes belong to `file`, so the import has to finish inside this block.
    groups = import_gmsh(holder, file.bytes());
  }
  return mesh_groups_to_dict(std::move(groups));
}

// Parses the string in place instead of copying it. The span from the lambda stays usable after
// the lambda returns because it points into the Python string, not into a local.
PyObject* read_gmsh_str(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"coords", "text"};
  static constexpr ParameterDescription d{"read_gmsh_str", nullptr, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  auto coords = arg("coords", [&] { return extract<CoordsHandle>(s[0]); });
  // The string's own UTF-8 buffer, valid while the argument is held by the caller.
  const std::span<const char> text = arg("text", [&] {
    // Checked first so that another type is reported as not being a str, before its UTF-8 form is
    // requested.
    if (!PyUnicode_Check(s[1])) not_an_instance(s[1], "str");
    // The length is taken from Python and not from a terminating zero, so a zero character inside
    // the text does not cut it short.
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s[1], &len);
    // Null means the string has no UTF-8 form, as with a lone surrogate. Python has already set
    // the error, which is passed on here.
    if (!p) throw_python_error();
    return std::span<const char>(p, static_cast<std::size_t>(len));
  });
  const CoordsHandle holder = *coords;
  return mesh_groups_to_dict(import_gmsh(holder, text));
}

// Goes from the integer code to an ElementKind and then to its name: code 2, gmsh's three-node
// triangle, gives "TRI3".
PyObject* element_type_from_gmsh(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"code"};
  static constexpr ParameterDescription d{"element_type_from_gmsh", nullptr, pos, 1};
  auto s = parse<1>(d, args, n, kw);
  const std::uint32_t code = arg("code", [&] { return to_uint32(s[0]); });
  return from_text(element_type_name(ElementKind::from_gmsh_code(code)));
}

const FunctionRegistrar read_gmsh_registration(fast_def<&read_gmsh>(
    "read_gmsh",
    "read_gmsh(coords, path)\n--\n\n"
    "Read a gmsh mesh file (MSH 2.2 or 4.1, ASCII or binary) into meshes on `coords`.\n\n"
    "Returns a dict from physical-group name to Mesh, in order of first appearance of each\n"
    "group; elements of no physical group come under \"<ungrouped>\". A node shared by two\n"
    "groups is one node of `coords` in both meshes; nodes no element uses are not created.\n"
    "A malformed file raises RuntimeError \"gmsh: ...\" and adds nothing to `coords`."));

const FunctionRegistrar read_gmsh_str_registration(fast_def<&read_gmsh_str>(
    "read_gmsh_str",
    "read_gmsh_str(coords, text)\n--\n\n"
    "Read the text of a gmsh mesh file held in a string, as read_gmsh does a file."));

const FunctionRegistrar element_type_from_gmsh_registration(fast_def<&element_type_from_gmsh>(
    "element_type_from_gmsh",
    "element_type_from_gmsh(code)\n--\n\n"
    "The element-type name (\"TRI3\", \"TET10\", ...) of a gmsh element-type code; RuntimeError\n"
    "for a code that names none of the 16 element types."));

}  // namespace
}  // namespace pym::py
