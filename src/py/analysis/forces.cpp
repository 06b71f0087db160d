// The force functions external_forces and internal_forces and their Model methods, over one body
// each.
#include "models/external_forces.hpp"
#include "analysis/node_field/internal_forces.hpp"
#include "base/cancel_poll.hpp"
#include "py/binding/errors.hpp"
#include "py/classes.hpp"
#include "py/element_field.hpp"
#include "py/model.hpp"
#include "py/node_field.hpp"

namespace pym::py {
namespace {

// Exposes the two nodal force computations to Python, each both as a free function and as a method
// on the model. Control goes from a thin adapter, on_model_argument or on_self, which finds the
// model, into one templated body that borrows the remaining arguments and runs the computation
// inside polled. The adapters differ only in where the model comes from and in the slot index they
// hand on, so a change to a body reaches both forms. The describe constants fix the argument order
// that those slot indices rely on.
constexpr const char* kClass = "Model";

// f(), its per-cell loops stopped by Ctrl-C; the scope ends before the result reaches Python.
template <class F>
NodeField polled(F&& f) {
  // Declared before the scope that takes it, so it is destroyed after it: locals go in reverse
  // order, and the scope never outlives the check it was given.
  const CancelCheck cancel = interpreter_cancel_check();
  const CancelScope scope(cancel);
  return f();
}

// Slot `first` holds the first argument after the model.
template <std::size_t N>
PyObject* external_forces_impl(const Model& model, const Slots<N>& s, std::size_t first) {
  // The slot is 1 for the function, where the model fills slot 0, and 0 for the method. The borrow
  // is a local, so it lasts through the computation and the wrapping of its result.
  const auto materials = s.template as<Shared<ElementField>>(first);
  return new_instance(polled([&] { return compute_external_forces(model, *materials); }));
}

template <std::size_t N>
PyObject* internal_forces_impl(const Model& model, const Slots<N>& s, std::size_t first) {
  // The three arguments sit in consecutive slots from `first`: 1, 2, 3 for the function (N = 4)
  // and 0, 1, 2 for the method (N = 3). Reordering the names in describe without these offsets
  // would swap state and materials, which share a class, with no type error.
  const auto state = s.template as<Shared<ElementField>>(first);
  const auto solution = s.template as<Shared<NodeField>>(first + 1);
  const auto materials = s.template as<Shared<ElementField>>(first + 2);
  return new_instance(polled([&] { return compute_internal_forces(model, *state, *solution, *materials); }));
}

template <auto Impl, std::size_t N>
PyObject* on_model_argument(PyObject*, const Slots<N>& s) {
  // This borrow must outlive the call, since Impl gets only a plain reference to the model.
  const auto m = s.template as<Shared<Model>>(0);
  return Impl(*m, s, 1);
}
template <auto Impl, std::size_t N>
PyObject* on_self(PyObject* self, const Slots<N>& s) {
  // Python passes the model as self, outside the slots, so the arguments start at slot 0.
  Shared<Model> m(self);
  return Impl(*m, s, 0);
}

constexpr auto kExternal = describe("external_forces", nullptr, "model", "materials");
constexpr auto kInternal = describe("internal_forces", nullptr, "model", "state", "solution", "materials");
constexpr auto kExternalMethod = describe("external_forces", kClass, "materials");
constexpr auto kInternalMethod = describe("internal_forces", kClass, "state", "solution", "materials");

constexpr const char* kExternalDoc =
    "The external nodal forces of the model (distributed loads, imposed ambients), their densities read from "
    "`materials`. Laid out like `internal_forces`, with only the zones some load writes into (so a constraint's "
    "imposed values stay out and `| constraint.constraint_rhs(...)` merges them in); each (node, dual) held once "
    "with the sum of every load acting there; a model without external term gives no zone.";
constexpr const char* kInternalDoc =
    "The internal nodal forces of the model: ∫ Bᵀσ of the integrated `state`, terms read from `solution` at "
    "the integration points, and per constraint Cᵀλ on its constrained rows and C·u on its multiplier rows.\n\n"
    "One zone per support of the model's rows that some term writes into (per sub-model the nodes of its blocks "
    "and its multipliers, then the nodes of the loads), with the duals declared there; each (node, dual) is held "
    "once, by the first of these zones holding it, with the sum of every term acting there (a later zone leaves "
    "out the nodes an earlier one holds, on a support of its own). So "
    "`external_forces(...) + g - internal_forces(...)`, with `g` the imposed values on the multipliers, is the "
    "residual to `solve` with the tangent.";

const FunctionRegistrar external_registrar(
    function_def<&on_model_argument<&external_forces_impl<2>, 2>, kExternal>(kExternalDoc), "solver");
const FunctionRegistrar internal_registrar(
    function_def<&on_model_argument<&internal_forces_impl<4>, 4>, kInternal>(kInternalDoc), "solver");

// The method bodies are instantiated with one slot fewer than the function ones, 1 and 3 against 2
// and 4, because the model is not among their named arguments.
const ClassBlock force_members(kClass, {
                                           method_def<&on_self<&external_forces_impl<1>, 1>, kExternalMethod>(kExternalDoc),
                                           method_def<&on_self<&internal_forces_impl<3>, 3>, kInternalMethod>(kInternalDoc),
                                       });

}  // namespace
}  // namespace pym::py
