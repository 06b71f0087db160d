// Element kinds: the reference element, numbering conventions and numerics of each ElementType.
//
// A kind is a constant table of answers plus a few pure functions (shape functions, containment,
// clamping). One table per type, found through `element_kind(type)`. Nothing runs at start-up; the
// Gauss rules are built once, on first use, and shared.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "atoms/element_type.hpp"
#include "base/error.hpp"
#include "base/option_enums.hpp"

namespace pym {

// Position of a node inside a cell, below kMaxNodesPerCell.
using LocalIndex = std::uint8_t;

// A boundary entity of a cell: its local nodes and its own type.
struct Side {
  std::span<const LocalIndex> nodes;
  ElementType type;
};

// Two local corner nodes.
using Edge = std::array<LocalIndex, 2>;

// Quadrature points (point after point, `dimension` coordinates each) and one weight per point.
// The order of the points is the layout of every per-Gauss-point field.
struct GaussRule {
  std::vector<double> points;
  std::vector<double> weights;
  std::size_t dimension = 0;

  std::size_t size() const { return weights.size(); }
  std::span<const double> point(std::size_t g) const {
    return std::span<const double>(points).subspan(g * dimension, dimension);
  }
};

// The cells of `target` type that replace one cell, as local nodes of that cell, cell after cell.
struct Subdivision {
  ElementType target;
  std::span<const LocalIndex> nodes;

  std::size_t nodes_per_subcell() const { return static_cast<std::size_t>(nodes_per_cell(target)); }
  std::size_t cell_count() const { return nodes.size() / nodes_per_subcell(); }
  std::span<const LocalIndex> cell(std::size_t i) const {
    return nodes.subspan(i * nodes_per_subcell(), nodes_per_subcell());
  }
};

// degree_code of POI1: no Lagrange family carries it.
inline constexpr std::uint8_t kNoDegree = 255;

class ElementKind {
 public:
  // Pure per-point evaluators: xi has `dimension` entries, out the documented length.
  using PointFn = void (*)(const double* xi, double* out);
  using ContainsFn = bool (*)(const double* xi, double tol);
  using ClampFn = void (*)(double* xi);
  using RuleFn = const GaussRule& (*)();

  // What a kind file fills in.
  struct Table {
    ElementType type;
    std::uint8_t node_count;
    std::uint8_t corner_count;
    std::uint8_t dimension;
    std::uint8_t degree_code;
    std::uint8_t linear_kind;     // kNoElementType: none
    std::uint8_t quadratic_kind;  // kNoElementType: none
    std::uint8_t vtk_cell_type;
    std::uint32_t gmsh_type;
    double reference_measure;
    std::span<const double> reference_nodes;  // node after node, `dimension` coordinates each
    std::span<const double> reference_centroid;
    std::span<const LocalIndex> reversed_order;
    std::span<const LocalIndex> gmsh_node_order;
    std::span<const LocalIndex> med_node_order;
    std::span<const Side> sides;
    std::span<const Edge> edges;
    std::span<const Subdivision> subdivisions;
    PointFn values;       // node_count values
    PointFn derivatives;  // node_count * dimension values, node-major
    ContainsFn contains;
    ClampFn clamp;
    RuleFn full_rule;
    RuleFn reduced_rule;
  };

  constexpr explicit ElementKind(const Table& t) : t_(t) {}
  ElementKind(const ElementKind&) = delete;
  ElementKind& operator=(const ElementKind&) = delete;

  ElementType index() const { return t_.type; }
  // Node after node, `dimension` coordinates each (empty for POI1, which has one node).
  std::span<const double> reference_nodes() const { return t_.reference_nodes; }
  std::span<const double> reference_node(std::size_t i) const {
    return t_.reference_nodes.subspan(i * t_.dimension, t_.dimension);
  }
  std::span<const LocalIndex> reversed_order() const { return t_.reversed_order; }
  std::size_t corner_count() const { return t_.corner_count; }
  std::span<const Side> sides() const { return t_.sides; }
  std::span<const Edge> edges() const { return t_.edges; }
  std::span<const double> reference_centroid() const { return t_.reference_centroid; }
  double reference_measure() const { return t_.reference_measure; }

  // Inclusive bounds widened by `tol` on every side; false for any NaN coordinate and for POI1.
  bool reference_contains(std::span<const double> xi, double tol) const {
    check_xi(xi.size());
    return t_.contains(xi.data(), tol);
  }
  // Moves a point onto the reference element of a line or surface kind; volumes and POI1 keep it.
  void clamp_to_reference(std::span<double> xi) const {
    check_xi(xi.size());
    t_.clamp(xi.data());
  }
  // 0 (LAGRANGE1) for linear kinds, 1 (LAGRANGE2) for quadratic kinds, kNoDegree for POI1.
  std::uint8_t degree_code() const { return t_.degree_code; }

  // N_i(xi) at out[i]. Allocates nothing.
  void shape_values_into(std::span<const double> xi, std::span<double> out) const {
    check_xi(xi.size());
    PYM_ASSERT(out.size() == t_.node_count, "ElementKind: shape value buffer has the wrong length");
    t_.values(xi.data(), out.data());
  }
  // dN_i/dxi_j at out[i * dimension + j]. Allocates nothing.
  void shape_derivatives_into(std::span<const double> xi, std::span<double> out) const {
    check_xi(xi.size());
    PYM_ASSERT(out.size() == std::size_t{t_.node_count} * t_.dimension,
               "ElementKind: shape derivative buffer has the wrong length");
    t_.derivatives(xi.data(), out.data());
  }

  // The full rule, built on first use and shared; copy it to own it.
  const GaussRule& gauss_rule() const { return t_.full_rule(); }
  std::uint8_t vtk_cell_type() const { return t_.vtk_cell_type; }
  std::uint32_t gmsh_type() const { return t_.gmsh_type; }
  // Entry j: position of our node j in gmsh's (MED's) numbering of the cell.
  std::span<const LocalIndex> gmsh_node_order() const { return t_.gmsh_node_order; }
  std::span<const LocalIndex> med_node_order() const { return t_.med_node_order; }
  std::optional<ElementType> quadratic_kind() const { return element_type_from_index(t_.quadratic_kind); }
  std::optional<ElementType> linear_kind() const { return element_type_from_index(t_.linear_kind); }
  // Split of a cell into cells of `target`: QUA4 into TRI3, HEX8 into TET4; none otherwise.
  std::optional<Subdivision> split_into(ElementType target) const {
    for (const Subdivision& s : t_.subdivisions)
      if (s.target == target) return s;
    return std::nullopt;
  }
  std::size_t node_count() const { return t_.node_count; }
  std::size_t dimension() const { return t_.dimension; }
  bool is_quadratic() const { return t_.degree_code == 1; }

  std::vector<double> shape_values(std::span<const double> xi) const {
    std::vector<double> out(t_.node_count);
    shape_values_into(xi, out);
    return out;
  }
  std::vector<double> shape_derivatives(std::span<const double> xi) const {
    std::vector<double> out(std::size_t{t_.node_count} * t_.dimension);
    shape_derivatives_into(xi, out);
    return out;
  }
  // The one-point rule; quadratic kinds share their linear counterpart's.
  const GaussRule& reduced_gauss_rule() const { return t_.reduced_rule(); }

  // The type whose gmsh code this is; throws "gmsh: unsupported element type …" otherwise.
  static ElementType from_gmsh_code(std::uint32_t code);

 private:
  void check_xi(std::size_t n) const {
    PYM_ASSERT(n == t_.dimension, "ElementKind: reference point has the wrong number of coordinates");
  }

  Table t_;
};

// The kind of a type. Constant, shared by every thread.
const ElementKind& element_kind(ElementType type);

// "gmsh: unsupported element type <code> (supported: <code>=<NAME>, …)"
[[noreturn]] void fail_unsupported_gmsh_code(std::uint64_t code);

// The gmsh type code's element type, or none.
std::optional<ElementType> element_type_from_gmsh(std::uint32_t code);

// Node permutation of a numbering: identity for our own, else the kind's gmsh or MED order.
std::span<const LocalIndex> element_kind_table_slice(NodeOrder order, ElementType type);

// Leading corner nodes of each (node list, type) pair, borrowing the same storage.
template <class Index>
std::vector<std::span<const Index>> corner_node_slices(
    std::span<const std::pair<std::span<const Index>, ElementType>> items) {
  std::vector<std::span<const Index>> out;
  out.reserve(items.size());
  for (const auto& [nodes, type] : items) {
    const std::size_t c = element_kind(type).corner_count();
    PYM_ASSERT(nodes.size() >= c, "corner_node_slices: node list shorter than its corner count");
    out.push_back(nodes.first(c));
  }
  return out;
}
std::vector<std::span<const LocalIndex>> corner_node_slices(std::span<const Side> sides);

}  // namespace pym
