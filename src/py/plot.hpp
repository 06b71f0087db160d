// The plot methods' shared argument reading.
#pragma once
#include "plot/plot_request.hpp"
#include "py/binding/python.hpp"

namespace pym::py {

// A colour scale name, white space trimmed, ASCII case ignored, with its aliases; ValueError
// "unknown colormap '<text>' (expected viridis|jet|coolwarm|hot|gray)".
Colormap parse_colormap(PyObject* o);

}  // namespace pym::py
