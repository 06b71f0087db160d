// Gauss rules across reference elements: the affine map from the module's reference element of
// a kind onto an external one (given by its nodes in a numbering), the kind's default rule
// carried through it, and the matching of an external rule's points with the module's.
#pragma once
#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "atoms/element_type.hpp"
#include "base/option_enums.hpp"

namespace pym {

// y = L·x + t from module reference coordinates x to external ones y.
struct ExternalReferenceMap {
  std::array<double, 9> linear{};  // row-major, dim × dim
  std::array<double, 3> translation{};
  std::size_t dim = 0;
  double det = 0.0;
  double scale = 1.0;  // max(1, largest |external node coordinate|): tolerances are scale × 1e-8

  // Fails with "<T>: no reference element to map", "<T>: the reference element holds …",
  // "<T>: the external reference element holds a value that is not a finite number",
  // "<T>: degenerate external reference element" or "<T>: the external reference element is
  // not an affine image of pymavlor's (…)".
  static ExternalReferenceMap fit(ElementType type, NodeOrder order, std::span<const double> ref_nodes);
  void apply(const double* x, double* y) const;
  // The kind's default rule carried into the external element: points point-major, weights × |det|.
  std::pair<std::vector<double>, std::vector<double>> map_rule(ElementType type) const;
};

// The lengths an external element and rule of the kind take: node count × dim values, the
// default rule's points, dim (0 values for POI1).
struct ExternalLengths {
  std::size_t ref_values = 0;
  std::size_t points = 0;
  std::size_t dim = 0;
};
ExternalLengths external_lengths(ElementType type);
// The refusals that depend on lengths alone, for lists left unread: fit's of a `ref_nodes` of
// `values` values, and match_gauss_points' point-count refusal of a rule of `xi_values`
// coordinates and `weights` weights ("<T>: the external rule has <w> point(s), pymavlor's has
// <m>", or, with the right weight count, the coordinate count those weights call for).
void check_reference_length(ElementType type, std::size_t values);
void check_rule_lengths(ElementType type, std::size_t xi_values, std::size_t weights);

std::pair<std::vector<double>, std::vector<double>> gauss_rule_to_external(ElementType type, NodeOrder order,
                                                                           std::span<const double> ref_nodes);

// For each point of the kind's default rule, in its order, the index of the same point in the
// external rule.
std::vector<std::size_t> match_gauss_points(ElementType type, NodeOrder order, std::span<const double> ref_nodes,
                                            std::span<const double> xi, std::span<const double> weights);

}  // namespace pym
