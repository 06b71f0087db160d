// match_gauss and gauss_to_external: the module's Gauss rules against external reference elements.
#include "ops/mesh/gauss_map.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/dispatch.hpp"
#include "py/binding/options.hpp"

namespace pym::py {
namespace {

// Exposes two conversions between the module's Gauss rules and those of an external reference
// element. Both functions parse their Python arguments into plain vectors, an element type and a
// node order, pass these to the mesh operation, and turn the result into Python lists. match_gauss
// pairs up the points of two existing rules, while gauss_to_external produces the external rule
// from the module's own. Position i of the list returned by match_gauss stands for the module's
// point i, so [2, 0, 1] means that its first point is the external rule's third.
PyObject* match_gauss(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"element_type", "ref_nodes", "xi", "weights", "order"};
  static constexpr ParameterDescription d{"match_gauss", nullptr, pos, 5};
  auto s = parse<5>(d, args, n, kw);
  const ElementType type = arg("element_type", [&] { return parse_element_type(s[0]); });
  const std::vector<double> ref_nodes = arg("ref_nodes", [&] { return to_float_list(s[1]); });
  const std::vector<double> xi = arg("xi", [&] { return to_float_list(s[2]); });
  const std::vector<double> weights = arg("weights", [&] { return to_float_list(s[3]); });
  const NodeOrder order = parse_node_order(arg("order", [&] { return to_text(s[4]); }));
  const auto indices = match_gauss_points(type, order, ref_nodes, xi, weights);
  return list_of(indices, [](std::size_t i) { return from_uint(i); });
}

// Needs no external points or weights, since it generates them; only the reference nodes and their
// numbering describe the target element.
PyObject* gauss_to_external(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"element_type", "ref_nodes", "order"};
  static constexpr ParameterDescription d{"gauss_to_external", nullptr, pos, 3};
  // The size given to parse, the length of `pos` and the count in the description must agree, and
  // the s[i] below follow the order of `pos`.
  auto s = parse<3>(d, args, n, kw);
  const ElementType type = arg("element_type", [&] { return parse_element_type(s[0]); });
  const std::vector<double> ref_nodes = arg("ref_nodes", [&] { return to_float_list(s[1]); });
  const NodeOrder order = parse_node_order(arg("order", [&] { return to_text(s[2]); }));
  const auto [xi, weights] = gauss_rule_to_external(type, order, ref_nodes);
  // Each list is owned by a Ref as soon as it exists, so the first is released if building the
  // second fails.
  Ref a = own(list_of(xi, [](double v) { return from_float(v); }));
  Ref b = own(list_of(weights, [](double v) { return from_float(v); }));
  // PyTuple_Pack takes its own references to the two lists, so the Refs can drop theirs on return.
  // It gives null on failure, which is why its result goes through check.
  return check(PyTuple_Pack(2, a.get(), b.get()));
}

// The first docstring line, ended by `--` and a blank line, is the form from which CPython derives
// the function's text signature, so it has to stay in step with `pos`.
const FunctionRegistrar match_gauss_registration(fast_def<&match_gauss>(
    "match_gauss",
    "match_gauss(element_type, ref_nodes, xi, weights, order)\n--\n\n"
    "Match an external Gauss rule with the element type's own rule.\n\n"
    "`ref_nodes` are the external reference element's nodes (flat, numbered in `order`), `xi` and\n"
    "`weights` the external rule in that element. Returns, for each Gauss point of the module's rule\n"
    "in its order, the index of the same point in the external rule; RuntimeError when the element is\n"
    "not an affine image of the module's or the rules differ."));

const FunctionRegistrar gauss_to_external_registration(fast_def<&gauss_to_external>(
    "gauss_to_external",
    "gauss_to_external(element_type, ref_nodes, order)\n--\n\n"
    "The element type's Gauss rule carried into an external reference element: (xi, weights), the\n"
    "points flat in the module's rule order and the weights scaled to the external element's measure."));

}  // namespace
}  // namespace pym::py
