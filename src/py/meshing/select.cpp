// select and the select methods of the four field classes.
#include "meshing/select.hpp"
#include "py/element_field.hpp"
#include "py/field_common.hpp"
#include "py/node_field.hpp"
#include "py/meshing/frame.hpp"

namespace pym::py::mesh_ops {
namespace {

// Exposes `select` as a module function over four field classes and as a method on each of them.
// Both routes gather the bounds and component names in a BandArgs and go through the same body per
// class, which builds the ValueBand and calls the core overload for that class. The function finds
// the class at run time by testing its first argument; a method has it fixed as a template
// argument.
constexpr const char* kDoc =
    "The part of the field's support where its values lie in the band: for a node field one POI1\n"
    "submesh per zone of the nodes whose tested components all pass; for an element field one\n"
    "submesh per zone of the cells passing at every Gauss point. `components=None` tests every\n"
    "component, a list only those (a zone lacking one gives no submesh), an empty list none.";

// The shared bodies, one per field class: the band first, then the core.
Mesh select_node_field_impl(const NodeField& field, const BandArgs& b) {
  // The bounds go over as they came, absent ones included, and a failure in building the band
  // comes before the core is called.
  const ValueBand band = ValueBand::from_bounds(b.ge, b.gt, b.le, b.lt);
  return pym::mesh_ops::select(field, band, b.components);
}
Mesh select_element_field_impl(const ElementField& field, const BandArgs& b) {
  const ValueBand band = ValueBand::from_bounds(b.ge, b.gt, b.le, b.lt);
  return pym::mesh_ops::select(field, band, b.components);
}
template <class Z>
Mesh select_zone_impl(const Handle<Z>& zone, const BandArgs& b) {
  // Made before the zone is read, so a failure over the bounds leaves the zone untouched.
  const ValueBand band = ValueBand::from_bounds(b.ge, b.gt, b.le, b.lt);
  // What read() returns is kept in a local so that it lives until the core has finished with the
  // zone it points to.
  const auto z = zone.read();
  return pym::mesh_ops::select(*z, band, b.components);
}
// This and the next function give the shared template the plain form Mesh(const T&, const
// BandArgs&), with T the handle class, which select_method asks of its Impl argument.
Mesh select_sub_node_field_impl(const SubNodeFieldHandle& zone, const BandArgs& b) { return select_zone_impl(zone, b); }
Mesh select_sub_element_field_impl(const SubElementFieldHandle& zone, const BandArgs& b) {
  return select_zone_impl(zone, b);
}

constexpr auto kFunction =
    describe("select", nullptr, "field", opt("ge"), opt("gt"), opt("le"), opt("lt"), opt("components"));

// The bounds and components are converted before the field's class is tested, so with both a bad
// bound and a wrong field the bound is reported.
PyObject* select_function(PyObject*, const Slots<kFunction.count>& s) {
  BandArgs b;
  // An omitted bound stays empty and does not become a number: no lower limit is not the same as
  // `ge=0`.
  const auto bound = [&](std::size_t i) -> std::optional<double> {
    if (!s.has(i)) return std::nullopt;
    return s.framed(i, [](PyObject* o) { return to_float(o); });
  };
  // Slot 0 is the field, so the bounds start at 1; in the method form the same parameters start at
  // 0.
  b.ge = bound(1);
  b.gt = bound(2);
  b.le = bound(3);
  b.lt = bound(4);
  // When omitted, b.components keeps its initial state, which must stay distinct from an empty
  // list: None tests every component and [] tests none.
  if (s.has(5)) b.components = s.framed(5, [](PyObject* o) { return From<std::vector<std::string>>::convert(o); });
  PyObject* f = s[0];
  // The temporary Shared lives to the end of the full expression, so it still stands while the
  // core reads the field and the result is wrapped.
  if (is_instance<NodeField>(f)) return new_instance(select_node_field_impl(*Shared<NodeField>(f), b));
  if (is_instance<ElementField>(f)) return new_instance(select_element_field_impl(*Shared<ElementField>(f), b));
  if (is_instance<SubNodeFieldHandle>(f))
    return new_instance(select_sub_node_field_impl(*Shared<SubNodeFieldHandle>(f), b));
  if (is_instance<SubElementFieldHandle>(f))
    return new_instance(select_sub_element_field_impl(*Shared<SubElementFieldHandle>(f), b));
  // No return follows, so type_error must leave by an exception.
  type_error("expected a NodeField, SubNodeField, ElementField or SubElementField");
}

// A variable template, because the class name is part of the description: each field class gets
// its own constant with the same five parameters.
template <class T>
constexpr auto kMethod =
    describe("select", ClassName<T>::value, opt("ge"), opt("gt"), opt("le"), opt("lt"), opt("components"));

// Impl is a template argument, not a run-time one, so that each class yields a separate function
// with just the two parameters method_def expects.
template <class T, Mesh (*Impl)(const T&, const BandArgs&)>
PyObject* select_method(PyObject* self, const Slots<kMethod<T>.count>& s) {
  const BandArgs b = band_args(s);
  return new_instance(Impl(*Shared<T>(self), b));
}

const FunctionRegistrar registration(function_def<&select_function, kFunction>(kDoc), "mesh");
// The class name in the block is a separate string from the one in kMethod<T>; the two must name
// the same class, as in the three blocks below.
const ClassBlock node_field_select(
    "NodeField", {method_def<&select_method<NodeField, &select_node_field_impl>, kMethod<NodeField>>(kDoc)});
const ClassBlock element_field_select(
    "ElementField", {method_def<&select_method<ElementField, &select_element_field_impl>, kMethod<ElementField>>(kDoc)});
const ClassBlock sub_node_field_select(
    "SubNodeField",
    {method_def<&select_method<SubNodeFieldHandle, &select_sub_node_field_impl>, kMethod<SubNodeFieldHandle>>(kDoc)});
const ClassBlock sub_element_field_select(
    "SubElementField", {method_def<&select_method<SubElementFieldHandle, &select_sub_element_field_impl>,
                                   kMethod<SubElementFieldHandle>>(kDoc)});

}  // namespace
}  // namespace pym::py::mesh_ops
