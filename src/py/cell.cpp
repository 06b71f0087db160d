// The Cell class.
#include "containers/submesh.hpp"

#include "dump/mesh.hpp"
#include "py/binding/convert.hpp"
#include "py/classes.hpp"
#include "py/text.hpp"

namespace pym::py {

namespace {

// The temporary Shared lives to the end of the full expression, so the borrow still holds while
// the result is converted.
PyObject* get_index(PyObject* self) { return from_uint(Shared<Cell>(self)->index()); }
PyObject* get_element_type(PyObject* self) {
  return from_text(element_type_name(Shared<Cell>(self)->element_kind()));
}

PyObject* nodes(PyObject* self) { return instance_list(Shared<Cell>(self)->nodes()); }

Py_ssize_t cell_len(PyObject* self) { return static_cast<Py_ssize_t>(Shared<Cell>(self)->nodes_per_cell()); }

PyObject* cell_item(PyObject* self, PyObject* key) {
  Shared<Cell> c(self);
  const std::int64_t i = read_index(key);
  const std::size_t n = c->nodes_per_cell();
  // Negative indexes count from the end: with 4 nodes, -1 resolves to 3, while 4 and -5 give none.
  // The message below reports the index as the caller wrote it.
  auto k = resolve_index(i, n);
  // The IndexError also ends iteration, because item_slots puts this body behind the sequence item
  // slot too.
  if (!k) index_error("cell index " + std::to_string(i) + " out of range (len=" + std::to_string(n) + ")");
  const std::uint32_t id = c->node_ids()[*k];
  CoordsHandle coords = SubMesh::coords_of(c->submesh());
  return new_instance(Node::acquire(std::move(coords), id));
}

std::string dump_text(const Cell& c, const DumpOptions& o) { return cell_dump_text(c, o); }

// No constructor is passed, so Python code cannot create a Cell by calling the class.
const ClassDeclaration<Cell> declaration(
    "One cell of a mesh — the ordered nodes of a single element.\n\nA read-only view obtained by indexing a submesh "
    "(`submesh[i]`) or via\n`mesh.cell(submesh, cell)`. `len(cell)` is its node count; iterating a\ncell yields its "
    "`Node`s.");

// These need static storage because property() keeps their addresses. The null setters make both
// attributes read-only.
const PropertyBodies kIndex{&get_index, nullptr}, kType{&get_element_type, nullptr};

const ClassBlock members(
    "Cell",
    {
        noarg_def<&nodes>("nodes", "Materialised nodes (each one refcounted on the\n`Coords`), in the cell's node order."),
        dump_def<Cell, &dump_text>(),
    },
    {property("index", "Index of this cell within its submesh.", kIndex),
     property("element_type", "Element type name of this cell (\"POI1\" … \"HEX27\").", kType)},
    slot_list(
        {item_slots<&cell_item>(), {slot<Py_mp_length, &cell_len>()}, text_slots<Cell, &cell_repr, &cell_str>()}));

}  // namespace
}  // namespace pym::py
