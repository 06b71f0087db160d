// Prints, as JSON on stdout, every element kind's reference element, node orders, Gauss rules,
// and shape values and derivatives at a few fixed reference points, for comparison with gmsh.
#include <charconv>
#include <cstdio>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "atoms/element_kind/element_kind.hpp"

namespace {

using pym::ElementKind;
using pym::ElementType;
using Points = std::vector<std::vector<double>>;

// Without a precision argument, to_chars gives the shortest text that reads back to the same
// double, so the comparison loses no digits. That form fits well within 64 chars. No terminating
// null is written, so r.ptr marks the end.
std::string num(double x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

template <class T>
std::string list(std::span<const T> v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    // Floating-point values go through num because std::to_string would print six fixed decimals
    // and turn 1e-7 into 0.000000.
    if constexpr (std::is_floating_point_v<T>)
      s += num(v[i]);
    else
      s += std::to_string(v[i]);
  }
  return s + "]";
}

// Rows of `width` values each (width 0: one empty row per entry of `rows`).
std::string rows(std::span<const double> v, std::size_t width, std::size_t count) {
  std::string s = "[";
  for (std::size_t r = 0; r < count; ++r) {
    if (r) s += ", ";
    // Row r starts at r * width, so v must hold at least count * width values: with width 2, row 1
    // is v[2] and v[3]. Width 0 gives an empty list per row, which is why count is passed and not
    // derived from v.size().
    s += list(v.subspan(r * width, width));
  }
  return s + "]";
}

// A few points inside each reference shape, off its symmetry planes.
Points sample_points(ElementType t) {
  switch (t) {
    // One point with no coordinates, not zero points, so the shape functions are still evaluated
    // once.
    case ElementType::POI1: return {{}};
    case ElementType::SEG2:
    case ElementType::SEG3: return {{-0.7}, {0.1}, {0.55}};
    case ElementType::TRI3:
    case ElementType::TRI6: return {{0.1, 0.2}, {0.6, 0.3}, {0.25, 0.15}};
    case ElementType::QUA4:
    case ElementType::QUA8:
    case ElementType::QUA9: return {{-0.7, 0.2}, {0.3, -0.9}, {0.5, 0.45}};
    case ElementType::TET4:
    case ElementType::TET10: return {{0.1, 0.2, 0.3}, {0.5, 0.1, 0.2}, {0.2, 0.15, 0.25}};
    case ElementType::PENTA6:
    case ElementType::PENTA15: return {{0.1, 0.2, 0.3}, {0.6, 0.3, 0.8}, {0.2, 0.5, 0.45}};
    case ElementType::PYRA5: return {{0.3, -0.2, 0.5}, {-0.1, 0.4, 0.2}, {0.05, -0.02, 0.9}};
    // Every kind not listed above gets three coordinates per point; a kind of another dimension
    // needs its own case.
    default: return {{-0.7, 0.2, 0.4}, {0.3, -0.9, -0.2}, {0.5, 0.45, 0.6}};
  }
}

std::string rule(const pym::GaussRule& r) {
  // The explicit span is needed because template deduction in list does not convert a vector.
  return "{\"points\": " + rows(r.points, r.dimension, r.size()) + ", \"weights\": " +
         list(std::span<const double>(r.weights)) + "}";
}

std::string kind_json(const ElementKind& k) {
  const std::size_t n = k.node_count(), d = k.dimension();
  const Points pts = sample_points(k.index());
  std::string pj = "[", vj = "[", dj = "[";
  for (std::size_t p = 0; p < pts.size(); ++p) {
    // Derivatives are stored node by node, d per node, which is the layout the rows call below
    // cuts up.
    std::vector<double> v(n), dv(n * d);
    k.shape_values_into(pts[p], v);
    k.shape_derivatives_into(pts[p], dv);
    // The comma operators keep all three appends under the one condition, so the arrays stay
    // parallel: entry p of each belongs to sample point p.
    if (p) pj += ", ", vj += ", ", dj += ", ";
    pj += list(std::span<const double>(pts[p]));
    vj += list(std::span<const double>(v));
    dj += rows(dv, d, n);
  }
  std::string s = "{";
  s += "\"name\": \"" + std::string(pym::element_type_name(k.index())) + "\"";
  s += ", \"type\": " + std::to_string(static_cast<int>(k.index()));
  s += ", \"gmsh_type\": " + std::to_string(k.gmsh_type());
  s += ", \"vtk_cell_type\": " + std::to_string(k.vtk_cell_type());
  s += ", \"dimension\": " + std::to_string(d);
  s += ", \"node_count\": " + std::to_string(n);
  s += ", \"corner_count\": " + std::to_string(k.corner_count());
  s += ", \"degree_code\": " + std::to_string(k.degree_code());
  s += ", \"reference_nodes\": " + rows(k.reference_nodes(), d, n);
  s += ", \"gmsh_node_order\": " + list(k.gmsh_node_order());
  s += ", \"med_node_order\": " + list(k.med_node_order());
  s += ", \"reversed_order\": " + list(k.reversed_order());
  s += ", \"points\": " + pj + "]";
  s += ", \"values\": " + vj + "]";
  s += ", \"derivatives\": " + dj + "]";
  s += ", \"gauss_rule\": " + rule(k.gauss_rule());
  s += ", \"reduced_gauss_rule\": " + rule(k.reduced_gauss_rule());
  return s + "}";
}

}  // namespace

int main() {
  std::string out = "{\"kinds\": [\n";
  // The cast relies on the element types being numbered from 0 without gaps.
  for (int i = 0; i < pym::kElementTypeCount; ++i) {
    if (i) out += ",\n";
    out += kind_json(pym::element_kind(static_cast<ElementType>(i)));
  }
  out += "\n]}\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}
