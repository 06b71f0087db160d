// The Node class.
#include "atoms/node.hpp"

#include "dump/mesh.hpp"
#include "py/binding/convert.hpp"
#include "py/classes.hpp"
#include "py/text.hpp"

namespace pym::py {
namespace {

PyObject* get_id(PyObject* self) { return from_uint(Shared<Node>(self)->id()); }

PyObject* position(PyObject* self) {
  std::vector<double> p = Shared<Node>(self)->position();
  return list_of(p, [](double x) { return from_float(x); });
}

PyObject* set_position(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"coords"};
  static constexpr ParameterDescription d{"set_position", "Node", pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Shared<Node> node(self);
  const std::size_t dim = node->coords().read()->dim();
  const ListPrefix<double> x = arg("coords", [&] { return to_float_prefix(s[0], dim); });
  if (x.cut()) fail(Coords::point_size_message("set_position", dim, x.length));
  node->set_position(x.items);
  return none();
}

PyObject* coords(PyObject* self) { return new_instance(CoordsHandle(Shared<Node>(self)->coords())); }

std::string dump_text(const Node& node, const DumpOptions& o) { return node_dump_text(node, o); }

const ClassDeclaration<Node> declaration(
    "A node of a `Coords`: a stable identifier that carries the\n`Coords` it belongs to (and therefore its "
    "coordinates).\n\nCreated via `Coords.add_node([x, y, ...])`; passed wherever an\nAPI needs a node.",
    /*constructible=*/false);

const PropertyBodies kId{&get_id, nullptr};

const ClassBlock members(
    "Node",
    {
        noarg_def<&position>("position", "position($self)\n--\n\nThe coordinates in the active configuration."),
        fast_def<&set_position>("set_position",
                                "set_position($self, coords)\n--\n\nMove the node in the active configuration."),
        noarg_def<&coords>("coords", "coords($self)\n--\n\nThe `Coords` the node belongs to."),
        dump_def<Node, &dump_text>(),
    },
    {PyGetSetDef{"id", &shared_getter_entry, nullptr, "The node id.", const_cast<PropertyBodies*>(&kId)}},
    {
        {Py_tp_repr, reinterpret_cast<void*>(&text_slot<Node, &node_repr>)},
        {Py_tp_str, reinterpret_cast<void*>(&text_slot<Node, &node_str>)},
    });

}  // namespace
}  // namespace pym::py
