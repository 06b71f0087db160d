// Nodal fit of element-field values: the reference-cell operator that turns the Gauss values
// of one cell into nodal values, u = M⁻¹·B·v, the weighted least-squares fit
// min Σ_g w_g (Σ_i N_i(ξ_g) u_i − v_g)². M = Σ_g w_g N(ξ_g) N(ξ_g)ᵀ and B(i, g) = w_g N_i(ξ_g)
// depend on the sub-space only, so one operator serves every cell of a zone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "containers/element_field.hpp"
#include "containers/node_field.hpp"
#include "containers/submesh.hpp"

namespace pym::element_field {

class NodalFit {
 public:
  enum class Outcome : std::uint8_t {
    NotElementField,  // the plotted field is a node field
    NoFit,            // fewer Gauss points than nodes, or M singular
    Fit,
  };

  static NodalFit not_element_field() { return NodalFit(Outcome::NotElementField); }
  static NodalFit no_fit(SubElementFieldHandle zone);

  Outcome outcome() const { return outcome_; }
  const SubElementFieldHandle& zone() const { return zone_; }
  std::size_t nodes_per_cell() const { return nodes_; }
  std::size_t gauss_count() const { return gauss_; }
  // LU factors of M (row-major, unit lower part below the diagonal) and the row order.
  std::span<const double> lu() const { return lu_; }
  std::span<const std::size_t> row_order() const { return order_; }
  // B, nodes_per_cell rows of gauss_count values.
  std::span<const double> b() const { return b_; }

  // Nodal values of one cell (nodes_per_cell) from its Gauss values (gauss_count). Fit only;
  // allocates nothing.
  void apply(std::span<const double> gauss_values, std::span<double> nodal) const;

 private:
  friend NodalFit nodal_fit_for_zone(SubElementFieldHandle zone, const SubSpaceHandle& support);
  explicit NodalFit(Outcome o) : outcome_(o) {}

  Outcome outcome_;
  SubElementFieldHandle zone_;
  std::size_t nodes_ = 0;
  std::size_t gauss_ = 0;
  std::vector<double> lu_;
  std::vector<std::size_t> order_;
  std::vector<double> b_;
};

// The first zone whose support sub-space discretises that very submesh (identity).
std::optional<SubElementFieldHandle> zone_on_submesh(std::span<const SubElementFieldHandle> zones,
                                                     const SubMeshHandle& submesh);

// A node field has nothing to fit.
NodalFit nodal_fit_operator(const NodeField& field, const SubMeshHandle& submesh);
// The operator of a zone on its support sub-space (read-locked here; the zone's lock is not taken).
// A pivot at most 1e-12 times the largest |M| entry leaves no fit.
NodalFit nodal_fit_for_zone(SubElementFieldHandle zone, const SubSpaceHandle& support);
// Fails with "no ElementField zone lives on <submesh> — the field's FE space does not cover
// this (sub)mesh".
NodalFit nodal_fit_operator(const ElementField& field, const SubMeshHandle& submesh);

}  // namespace pym::element_field
