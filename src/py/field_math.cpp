// Module functions on any of the four field classes: the element-wise math functions and psca.
#include "py/binding/convert.hpp"
#include "py/element_field.hpp"
#include "py/node_field.hpp"

namespace pym::py {
namespace {

// Shared by map_field and psca, both of which end with it when their first operand matches none of
// the four classes.
constexpr const char* kAnyField = "expected a NodeField, SubNodeField, ElementField or SubElementField";

// The object borrowed as a T; none when it is not one, is held exclusively, or the class is
// not part of this build.
template <class T>
std::optional<Shared<T>> field_operand(PyObject* o) {
  // This test must stay ahead of the borrow, so that operand<T> is not asked about a class that
  // was never declared.
  if (!class_declared(ClassName<T>::value)) return std::nullopt;
  return operand<T>(o);
}

// Classes tried in the order NodeField, ElementField, SubNodeField, SubElementField.
template <class F>
PyObject* map_field(PyObject*, const Slots<1>& s) {
  // The kernels hold no state, so one constant instance serves whichever branch is taken.
  const F f;
  PyObject* o = s[0];
  // The aggregates are mapped directly, whereas the two zone branches below go through a handle
  // and have to take its read lock first.
  if (const auto x = field_operand<NodeField>(o)) return new_instance((*x)->map(f));
  if (const auto x = field_operand<ElementField>(o)) return new_instance((*x)->map(f));
  if (const auto x = field_operand<SubNodeFieldHandle>(o)) {
    // The lock returned by `read()` is a temporary that lasts to the end of this statement, so it
    // covers the whole mapping and is gone before the Python object is created. The result goes
    // into a new handle and the source zone keeps its values.
    SubNodeFieldHandle h = SubNodeFieldHandle::make((*x)->read()->map(f));
    return new_instance(std::move(h));
  }
  if (const auto x = field_operand<SubElementFieldHandle>(o)) {
    SubElementFieldHandle h = SubElementFieldHandle::make((*x)->read()->map(f));
    return new_instance(std::move(h));
  }
  type_error(kAnyField);
}

// One list entry yields a parameter description and a registrar: `sqrt` gives `k_sqrt`,
// `sqrt_registration` and the Python function "sqrt" running `kernel::sqrt`. A new entry in
// PYM_FIELD_MATH therefore needs a kernel of the same name.
#define PYM_MATH_FUNCTION(name, doc)                              \
  constexpr auto k_##name = describe(#name, nullptr, "field");    \
  const FunctionRegistrar name##_registration(function_def<&map_field<kernel::name>, k_##name>(doc), "field");

// Registrars in one source file are constructed in order of definition, so the functions register
// in the order of the list.
PYM_FIELD_MATH(PYM_MATH_FUNCTION)

#undef PYM_MATH_FUNCTION

// y must be of x's class; a zone is read-locked once even when x and y are the same.
constexpr auto kPsca = describe("psca", nullptr, "x", "y");
// The class of `x` selects the branch and `y` is then tried as that class alone, so mixing an
// aggregate with a zone is refused and not converted.
PyObject* psca(PyObject*, const Slots<2>& s) {
  PyObject* x = s[0];
  PyObject* y = s[1];
  if (const auto a = field_operand<NodeField>(x)) {
    const auto b = field_operand<NodeField>(y);
    if (!b) type_error("psca: both operands must be NodeFields");
    // Names decide the pairing: at a node where x holds T = 2 and u = 3 while y holds T = 4 and v
    // = 5, only T counts and the result is 2 * 4 = 8.
    return new_instance(NodeField::psca(**a, **b));
  }
  if (const auto a = field_operand<ElementField>(x)) {
    const auto b = field_operand<ElementField>(y);
    if (!b) type_error("psca: both operands must be ElementFields");
    return new_instance(ElementField::psca(**a, **b));
  }
  if (const auto a = field_operand<SubNodeFieldHandle>(x)) {
    const auto b = field_operand<SubNodeFieldHandle>(y);
    if (!b) type_error("psca: both operands must be SubNodeFields");
    // The handles go in without a lock, unlike in map_field. pscal sees both and can notice that
    // they are the same zone; taking a read lock here for each operand would lock that zone twice
    // in `psca(z, z)`.
    SubNodeFieldHandle h = SubNodeFieldHandle::make(SubNodeField::pscal(**a, **b));
    return new_instance(std::move(h));
  }
  if (const auto a = field_operand<SubElementFieldHandle>(x)) {
    const auto b = field_operand<SubElementFieldHandle>(y);
    if (!b) type_error("psca: both operands must be SubElementFields");
    // As for node zones, locking is left to pscal, and the product is put in a handle of its own
    // before it is wrapped.
    SubElementFieldHandle h = SubElementFieldHandle::make(SubElementField::pscal(**a, **b));
    return new_instance(std::move(h));
  }
  type_error(kAnyField);
}

const FunctionRegistrar psca_registration(function_def<&psca, kPsca>(
    "Node-by-node (or point-by-point) scalar product of two fields.\n\n"
    "Returns a new field of the same flavour as the inputs with a single \"psca\"\n"
    "component whose value at each node or point is the sum over the components c\n"
    "of x_c·y_c: a reduction over components only, the result lies on the same\n"
    "support. `x` and `y` must be of the same flavour; their components are aligned\n"
    "by name, and a component that only one of them carries plays no part (two fields\n"
    "with no name in common give 0). Node fields pair node by node whatever their\n"
    "supports: each zone of x where y defines one of its (node, component) pairs gives\n"
    "a zone on its support, 0.0 at nodes where y defines none; a node several zones of x\n"
    "hold gets one value, summed over every pair x defines there, in the first such zone.\n"
    "ElementFields pair point by point: the zones of a field on sub-spaces over one\n"
    "submesh with the same Gauss points read as one, each name from the first zone\n"
    "carrying it, and give one zone where both fields hold zones (none where `y` holds\n"
    "none); a name both carry at other Gauss points of one submesh is refused. Fields\n"
    "on two Coords are refused. The global scalar product (one float over the whole\n"
    "field) is `xty`."), "field");

}  // namespace
}  // namespace pym::py
