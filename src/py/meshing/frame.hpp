// The frame of the mesh functions: argument kinds read the same way by a module function and
// by its twin Mesh method, and the entries that run one operation in both forms.
//
// An operation is a struct with
//   static constexpr auto function = describe(name, nullptr, "mesh", ...);  // module function
//   static constexpr auto method = describe(name, "Mesh", ...);             // Mesh twin, or none
//   static constexpr const char* doc;
//   template <class A> static Mesh run(const Mesh& mesh, const A& args);    // args after mesh
// The module function converts `mesh` then the others through framed reads (a TypeError is
// re-raised naming the parameter, caused by the first); the method reads its arguments with the
// note naming the parameter, keeping the exception's type and text.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "atoms/element_type.hpp"
#include "containers/mesh.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/dispatch.hpp"
#include "py/classes.hpp"
#include "py/options.hpp"

namespace pym::py::mesh_ops {

enum class Form { Function, Method };

// The arguments of one call after the mesh: index 0 is the first of them.
template <Form F, std::size_t N>
struct Args {
  const Slots<N>& s;
  std::size_t first;

  template <class C>
  auto convert(std::size_t i, C&& c) const {
    if constexpr (F == Form::Function) {
      return s.framed(first + i, std::forward<C>(c));
    } else {
      return s.read(first + i, std::forward<C>(c));
    }
  }
  bool given(std::size_t i) const { return s.has(first + i); }     // neither omitted nor None
  bool passed(std::size_t i) const { return s.passed(first + i); }  // not omitted

  const char* op() const { return s.d.function; }

  // A point or vector of at most `limit` numbers. A longer one (by the length it reports) is not
  // read: refuse(length, parameter) fails with the core's message for that length. Where that
  // check does not apply (an empty mesh, an axis a 2-D mesh ignores), the first limit + 1
  // numbers are handed on, still too many for any check the core makes.
  template <class R>
  std::vector<double> point(std::size_t i, std::size_t limit, R&& refuse) const {
    auto p = convert(i, [&](PyObject* o) { return to_prefix<double>(o, limit); });
    if (!p.cut()) return std::move(p.items);
    refuse(p.length, s.name(first + i));
    return convert(i, [&](PyObject* o) {
      std::vector<double> v;
      for_each_item(o, [&](PyObject* item, std::size_t) { v.push_back(to_float(item)); }, limit + 1);
      return v;
    });
  }
  template <class R>
  std::optional<std::vector<double>> optional_point(std::size_t i, std::size_t limit, R&& refuse) const {
    if (!given(i)) return std::nullopt;
    return point(i, limit, std::forward<R>(refuse));
  }
  double number(std::size_t i) const {
    return convert(i, [](PyObject* o) { return to_float(o); });
  }
  // Default only when omitted: None is converted, hence refused.
  double number_or(std::size_t i, double fallback) const { return passed(i) ? number(i) : fallback; }
  std::optional<double> optional_number(std::size_t i) const {
    if (!given(i)) return std::nullopt;
    return number(i);
  }
  std::uint64_t count(std::size_t i) const {
    return convert(i, [](PyObject* o) { return to_uint64(o); });
  }
  bool flag_or(std::size_t i, bool fallback) const {
    if (!passed(i)) return fallback;
    return convert(i, [](PyObject* o) { return to_bool(o); });
  }
  ElementType element_type(std::size_t i) const {
    return convert(i, [](PyObject* o) { return parse_element_type(o); });
  }
  std::optional<ElementType> optional_element_type(std::size_t i) const {
    if (!given(i)) return std::nullopt;
    return element_type(i);
  }
  Shared<Node> node(std::size_t i) const {
    return convert(i, [](PyObject* o) { return extract<Node>(o); });
  }
  Shared<Mesh> mesh(std::size_t i) const {
    return convert(i, [](PyObject* o) { return extract<Mesh>(o); });
  }
};

// The dimension of the mesh's Coords; 0 for a mesh without zones.
inline std::size_t mesh_dimension(const Mesh& mesh) { return mesh.empty() ? 0 : mesh.coords().read()->dim(); }

template <class Op>
PyObject* function_body(PyObject*, const Slots<Op::function.count>& s) {
  Shared<Mesh> m = s.framed(0, [](PyObject* o) { return extract<Mesh>(o); });
  const Args<Form::Function, Op::function.count> a{s, 1};
  return new_instance(Op::run(*m, a));
}

template <class Op>
PyObject* method_body(PyObject* self, const Slots<Op::method.count>& s) {
  Shared<Mesh> m(self);
  const Args<Form::Method, Op::method.count> a{s, 0};
  return new_instance(Op::run(*m, a));
}

template <class Op>
PyMethodDef function_of() {
  return function_def<&function_body<Op>, Op::function>(Op::doc);
}
template <class Op>
PyMethodDef method_of() {
  return method_def<&method_body<Op>, Op::method>(Op::doc);
}

// Registers the module function of every operation under `subject`.
template <class... Op>
bool register_functions(std::string_view subject) {
  (register_function(function_of<Op>(), subject), ...);
  return true;
}

}  // namespace pym::py::mesh_ops
