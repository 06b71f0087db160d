#include "py/field_common.hpp"

#include "py/binding/convert.hpp"

namespace pym::py {

namespace {
constexpr const char* kComponentsExpected = "components: expected a str or a list of str";
}  // namespace

std::vector<std::string> extract_components(PyObject* obj) {
  if (auto names = to_names(obj)) return std::move(*names);
  type_error(kComponentsExpected);
}

}  // namespace pym::py
