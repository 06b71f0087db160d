// match_gauss and gauss_to_external: the module's Gauss rules against external reference elements.
#include "exchange/gauss_map.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/dispatch.hpp"
#include "py/options.hpp"

namespace pym::py {
namespace {

// Each list is read only up to the length the kind fixes: a longer one is refused unread by the
// length it reports, with the core's message, after the refusals that come before it.
constexpr auto kMatchGauss = describe("match_gauss", nullptr, "element_type", "ref_nodes", "xi", "weights", "order");
// The arguments convert in slot order, so the leftmost unusable one decides the error. The length
// checks wait until all five have been converted, which means an unknown `order` is reported ahead
// of a list of the wrong length.
PyObject* match_gauss(PyObject*, const Slots<5>& s) {
  const ElementType type = s.read(0, [](PyObject* o) { return parse_element_type(o); });
  // The element type has to be known before any list is read, because it fixes how many values
  // each may hold. A type with 3 points in dimension 2 takes up to 3 * 2 = 6 values of `xi` and 3
  // of `weights`.
  const ExternalLengths l = external_lengths(type);
  const auto ref_nodes = s.read(1, [&](PyObject* o) { return to_prefix<double>(o, l.ref_values); });
  const auto xi = s.read(2, [&](PyObject* o) { return to_prefix<double>(o, l.points * l.dim); });
  const auto weights = s.read(3, [&](PyObject* o) { return to_prefix<double>(o, l.points); });
  const NodeOrder order = parse_node_order(s.read(4, [](PyObject* o) { return to_text(o); }));
  // Only a list longer than its limit counts as cut; a shorter one passes this test and reaches
  // match_gauss_points with the length it has.
  if (ref_nodes.cut()) check_reference_length(type, ref_nodes.length);
  // The fit is run for its refusal alone and its result is dropped. An element that cannot be
  // mapped is thus reported before a rule of the wrong length, the same precedence whether or not
  // a list was cut.
  if (xi.cut() || weights.cut()) {
    (void)ExternalReferenceMap::fit(type, order, ref_nodes.items);
    // Both lengths go in, even when only one list was cut, and they are the reported lengths, not
    // those of the prefixes read.
    check_rule_lengths(type, xi.length, weights.length);
  }
  const auto indices = match_gauss_points(type, order, ref_nodes.items, xi.items, weights.items);
  return list_of(indices, [](std::size_t i) { return from_uint(i); });
}

constexpr auto kGaussToExternal = describe("gauss_to_external", nullptr, "element_type", "ref_nodes", "order");
PyObject* gauss_to_external(PyObject*, const Slots<3>& s) {
  const ElementType type = s.read(0, [](PyObject* o) { return parse_element_type(o); });
  // Only the node coordinates come from the caller here, so the point and weight lengths of the
  // type are not needed.
  const std::size_t limit = external_lengths(type).ref_values;
  const auto ref_nodes = s.read(1, [&](PyObject* o) { return to_prefix<double>(o, limit); });
  const NodeOrder order = parse_node_order(s.read(2, [](PyObject* o) { return to_text(o); }));
  if (ref_nodes.cut()) check_reference_length(type, ref_nodes.length);
  const auto [xi, weights] = gauss_rule_to_external(type, order, ref_nodes.items);
  // Each list is owned as soon as it exists, so a failure while building the second still releases
  // the first.
  Ref a = own(list_of(xi, [](double v) { return from_float(v); }));
  Ref b = own(list_of(weights, [](double v) { return from_float(v); }));
  // PyTuple_Pack takes its own references to the items, so `a` and `b` release theirs as usual on
  // return. It returns null on failure, hence the check.
  return check(PyTuple_Pack(2, a.get(), b.get()));
}

const FunctionRegistrar match_gauss_registration(function_def<&match_gauss, kMatchGauss>(
    "Match an external Gauss rule with the element type's own rule.\n\n"
    "`ref_nodes` are the external reference element's nodes (flat, numbered in `order`), `xi` and\n"
    "`weights` the external rule in that element. Returns, for each Gauss point of the module's rule\n"
    "in its order, the index of the same point in the external rule; RuntimeError when the element is\n"
    "not an affine image of the module's or the rules differ."), "export");

const FunctionRegistrar gauss_to_external_registration(function_def<&gauss_to_external, kGaussToExternal>(
    "The element type's Gauss rule carried into an external reference element: (xi, weights), the\n"
    "points flat in the module's rule order and the weights scaled to the external element's measure."), "export");

}  // namespace
}  // namespace pym::py
