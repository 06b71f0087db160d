#include "py/field_common.hpp"

#include "py/binding/convert.hpp"

namespace pym::py {

namespace {
constexpr const char* kComponentsExpected = "components: expected a str or a list of str";
}  // namespace

std::vector<std::string> extract_components(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    if (auto name = attempt([&] { return to_text(obj); })) return {std::move(*name)};
    type_error(kComponentsExpected);
  }
  if (auto names = attempt([&] { return to_text_list(obj); })) return std::move(*names);
  type_error(kComponentsExpected);
}

}  // namespace pym::py
