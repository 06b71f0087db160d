// The Node class.
#include "atoms/node.hpp"

#include "dump/mesh.hpp"
#include "py/binding/convert.hpp"
#include "py/classes.hpp"
#include "py/text.hpp"

namespace pym::py {
namespace {

// The borrow is a temporary that lasts until the end of the full expression, long enough for the
// id to be converted.
PyObject* get_id(PyObject* self) { return from_uint(Shared<Node>(self)->id()); }

PyObject* position(PyObject* self) { return from_float_list(Shared<Node>(self)->position()); }

constexpr auto kSetPosition = describe("set_position", "Node", "coords");
// Checks the whole input first and writes last, so a list of the wrong kind or a cut one leaves
// the node where it was.
PyObject* set_position(PyObject* self, const Slots<1>& s) {
  Shared<Node> node(self);
  // The read guard on the Coords is a temporary, gone at the end of this line. It must not live on
  // to the write below, which goes to the same Coords.
  const std::size_t dim = node->coords().read()->dim();
  const auto x = s.read(0, [&](PyObject* o) { return to_prefix<double>(o, dim); });
  if (x.cut()) fail(Coords::point_size_message("set_position", dim, x.length));
  node->set_position(x.items);
  return none();
}

// Copies the handle, not the coordinates: moving a node through the result is seen by this node
// too.
PyObject* coords(PyObject* self) { return new_instance(CoordsHandle(Shared<Node>(self)->coords())); }

std::string dump_text(const Node& node, const DumpOptions& o) { return node_dump_text(node, o); }

const ClassDeclaration<Node> declaration(
    "A node of a `Coords`: a stable identifier that carries the\n`Coords` it belongs to (and therefore its "
    "coordinates).\n\nCreated via `Coords.add_node([x, y, ...])`; passed wherever an\nAPI needs a node.");

// The null second entry leaves `id` without a setter.
const PropertyBodies kId{&get_id, nullptr};

const ClassBlock members(
    "Node",
    {
        noarg_def<&position>("position", "This node's coordinates in the active coordinate set."),
        method_def<&set_position, kSetPosition>("Overwrite this node's coordinates."),
        noarg_def<&coords>("coords", "The `Coords` this node belongs to (shared, not copied)."),
        dump_def<Node, &dump_text>(),
    },
    {property("id", "Stable integer id of this node within its `Coords`.", kId)}, text_slots<Node, &node_repr, &node_str>());

}  // namespace
}  // namespace pym::py
