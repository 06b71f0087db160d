// Element fields: values of named components at the Gauss points of the cells of a sub-space.
//
// A SubElementField is one zone on a SubFiniteElementSpace (its support): component c at Gauss
// point g of cell `cell` sits at c + n * (g + cell * n_gauss), so the n values of one point are
// contiguous. The cell and Gauss counts are taken from the support when the zone is made; names
// and counts never change afterwards, only values do.
//
// An ElementField is an ordered list of zone handles. After a | composition each sub-space
// holds one zone (zones on it fused) and no component name twice; zones on two sub-spaces over
// one submesh stay apart.
//
// Point classes: the zones of a field on sub-spaces placing the same Gauss points over one
// submesh (same_points) stand on one support, and a (cell, point, component) they hold is one
// value, read from the first zone holding it in field order. The pairing operators (combine,
// merge_subfield, psca, xty), the reductions (sum, extremum, xtx), the reads by name and the
// consolidation read fields that way and hold each value once in their results.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "containers/aggregate.hpp"
#include "containers/field.hpp"
#include "containers/finite_element_space/finite_element_space.hpp"
#include "containers/finite_element_space/sub_space.hpp"
#include "containers/mesh.hpp"
#include "base/handle.hpp"

namespace pym {

class SubElementField;
using SubElementFieldHandle = Handle<SubElementField>;

class SubElementField : public FieldZone<SubElementField, SubFiniteElementSpace> {
 public:
  static constexpr const char* kTypeName = "SubElementField";
  static constexpr LockRank kLockRank = LockRank::FieldZone;

  // Zeros on the support's cells and Gauss points (its read lock taken here). Fails with
  // "SubElementField requires at least one component" or "duplicate component name: <name>".
  static SubElementField create(SubSpaceHandle support, std::vector<std::string> components);
  // Every point holding `values` (one per component). Fails with
  // "from_uniform_per_component: <k> values supplied for <n> components", then as create.
  static SubElementField from_uniform_per_component(SubSpaceHandle support, std::vector<std::string> components,
                                                    std::span<const double> values);
  // The stored fields as they are (archive); the counts must match the values.
  static SubElementField restore(SubSpaceHandle support, std::vector<std::string> components, std::size_t n_cells,
                                 std::size_t n_gauss, ValueBuffer values);
  // A zone on this zone's support and counts with these names and values.
  SubElementField with_contents(std::vector<std::string> components, std::vector<double> values) const;
  SubElementField with_contents(std::vector<std::string> components, ValueBuffer values) const;

  // A copy standing on `support`, a sub-space placing the same points (same_points).
  SubElementField moved_to(SubSpaceHandle support) const;

  // "mismatched Coords" unless the two supports' submeshes hang off one registry.
  static void check_support_coords(const SubSpaceHandle& a, const SubSpaceHandle& b) {
    FiniteElementSpace::check_same_coords(a, b);
  }

  // Read through a zone's handle, one lock at a time (a zone before its support): the zone's
  // support under the zone's read lock, then, that lock dropped, the support's submesh under the
  // support's.
  static SubSpaceHandle support_of(const SubElementFieldHandle& zone);
  static SubMeshHandle submesh_of(const SubElementFieldHandle& zone);

  std::size_t cell_count() const { return n_cells_; }
  std::size_t gauss_count() const { return n_gauss_; }

  // Checks cell, then Gauss point, then component: "SubElementField: cell index <i> ≥ cell_count
  // <n>", "... gauss index <g> ≥ gauss_count <n>", "... component index <c> ≥ component_count <n>".
  std::size_t flat_index(std::size_t cell, std::size_t g, std::size_t c) const;
  // The point's n values; checks cell and Gauss point.
  std::span<const double> point_values(std::size_t cell, std::size_t g) const;
  // The same without checks, for indices in range by construction.
  std::span<const double> point_slice(std::size_t cell, std::size_t g) const {
    PYM_ASSERT(cell < n_cells_ && g < n_gauss_, "SubElementField::point_slice: point out of range");
    const std::size_t n = components_.size();
    return std::span<const double>(values_).subspan(n * (g + cell * n_gauss_), n);
  }
  std::span<double> point_slice_mut(std::size_t cell, std::size_t g) {
    PYM_ASSERT(cell < n_cells_ && g < n_gauss_, "SubElementField::point_slice: point out of range");
    const std::size_t n = components_.size();
    return std::span<double>(values_).subspan(n * (g + cell * n_gauss_), n);
  }
  double get(std::size_t cell, std::size_t g, std::size_t c) const { return values_[flat_index(cell, g, c)]; }
  void set(std::size_t cell, std::size_t g, std::size_t c, double value) { values_[flat_index(cell, g, c)] = value; }
  // set under the zone's write lock, taken here.
  static void set(const SubElementFieldHandle& zone, std::size_t cell, std::size_t g, std::size_t c, double value);
  // The name is looked up first ("unknown component: <name>"), then the indices checked.
  double value(std::size_t cell, std::size_t g, std::string_view name) const;
  void set_value(std::size_t cell, std::size_t g, std::string_view name, double value);
  // Every Gauss point of the cell; the cell is checked before the name.
  void set_cell_uniform(std::size_t cell, std::string_view name, double value);

 private:
  friend class FieldZone<SubElementField, SubFiniteElementSpace>;
  SubElementField(SubSpaceHandle support, std::vector<std::string> components, std::size_t n_cells,
                  std::size_t n_gauss, ValueBuffer values)
      : FieldZone(std::move(support), std::move(components), std::move(values)), n_cells_(n_cells), n_gauss_(n_gauss) {}

  std::size_t n_cells_ = 0;
  std::size_t n_gauss_ = 0;
};

extern template class FieldZone<SubElementField, SubFiniteElementSpace>;

// Whether two sub-spaces place the same Gauss points: one handle, or sub-spaces over one submesh
// with the same reference points in the same order (both read-locked here, together).
bool same_points(const SubSpaceHandle& a, const SubSpaceHandle& b);

class ElementField : public FieldAggregate<ElementField, SubElementField> {
 public:
  static constexpr AggregateNames kNames{"ElementField", "subfield(s)"};

  ElementField() = default;
  // The handles as they are (archive, and the in-place appends of the Python layer).
  static ElementField from_subs(std::vector<SubElementFieldHandle> subs);

  // One zero zone per sub-space. Fails with "ElementField: FE space has no subspace", then the
  // name checks of SubElementField::create.
  static ElementField create(const FiniteElementSpace& space, std::vector<std::string> components);
  // Fails with "ElementField: <k> component list(s) supplied for <n> subspace(s)".
  static ElementField with_components_per_subspace(const FiniteElementSpace& space,
                                                   std::vector<std::vector<std::string>> lists);

  void collect(SubElementFieldHandle zone) { subs_.push_back(std::move(zone)); }
  void add_sub(SubElementFieldHandle zone) { subs_.push_back(std::move(zone)); }
  void add_subs(std::span<const SubElementFieldHandle> zones) { subs_.insert(subs_.end(), zones.begin(), zones.end()); }

  // Each (cell, point, component) of a point class pairs with the other operand's value there:
  // op of the two (each read from the first zone holding it), or the one side's value (the right
  // one negated under a subtraction). Where the zone-wise pairing of FieldAggregate::combine
  // (a right zone on another sub-space placing the same points as a left zone's moved onto it)
  // reads and holds every value so, it is the result; otherwise each left zone keeps the names it
  // holds first, the names only the right holds join the left zone on their sub-space (else the
  // first of their class, else a zone of their own), and a zone left without a name is dropped.
  // Fails with "mismatched Coords" for operands on two registries, and names the zones where two
  // of them carry one name at different Gauss points over one submesh.
  template <class Op>
  static ElementField combine(const ElementField& left, const ElementField& right, Op op) {
    check_operand_coords(left, right);
    const Pairing plan = pairing(left, right, false);
    if (plan.zone_wise) return FieldAggregate::combine(left, on_points_of(right, left), op);
    return run(plan, op);
  }
  // combine with a one-zone right operand, which must share a point class with a zone of
  // `field`: "merge_subfield: no zone shares the sub-field's support".
  template <class Op>
  static ElementField merge_subfield(const ElementField& field, SubElementField sub, Op op) {
    check_operand_coords(field, sub.support());
    const ElementField right = from_sub(std::move(sub));
    const Pairing plan = pairing(field, right, true);
    if (plan.zone_wise) return FieldAggregate::combine(field, on_points_of(right, field), op);
    return run(plan, op);
  }
  // One "psca" zone per point class where both fields hold zones, on the sub-space of x's first
  // zone there: at each point the sum, over the names x holds there (first seen first), of the
  // products with y's values of the same names. The same checks as combine.
  static ElementField psca(const ElementField& x, const ElementField& y);
  // The sum of those products over every point.
  static double xty(const ElementField& x, const ElementField& y);
  // Reductions over each value once.
  double xtx() const;
  double xtx_components(std::span<const std::string> names) const;
  double sum(std::string_view name) const;
  double extremum(const std::optional<std::string>& name, Extremum which) const;
  // Every zone holding a requested name first, with those names (in its own order); fails with
  // "filter_components: no zone carries any of [...]".
  ElementField filter_components(std::span<const std::string> names) const;
  ElementField filter_components_owned(std::vector<std::string> names) const { return filter_components(names); }
  ElementField filter_component(const std::string& name) const { return filter_components(std::span(&name, 1)); }
  // Every zone masked; a listed name tests in every zone of a point class carrying it, and a
  // class lacking a listed name tests nothing.
  ElementField mask(const ValueBand& band, const ComponentSelection& components) const;

  // The zones on one sub-space fused into one zone at the first one's place (each name written by
  // the first zone carrying it, compared exactly in the later ones; a zone alone on its sub-space
  // kept as it is); then the zones on sub-spaces placing the same points must agree where they
  // carry one name. Fails with "incoherent ElementField on shared support: cell <c>, gauss <g>,
  // component <name>: <a> ≠ <b>" or "incoherent ElementField: cell <c>, gauss <g>, component
  // <name>: <a> ≠ <b>".
  static ElementField consolidate(const ElementField& field);

  // Fails with "ElementField: component <name> is carried by two zones on the same support
  // <space>. ..." for the first repeated (support, name) pair.
  static void check_unique_components(std::span<const SubElementFieldHandle> zones);
  // The | compositions: left's distinct zones first, then the right's not yet present; then the
  // uniqueness check, and the zones on one sub-space fused (consolidate).
  static ElementField from_pair(const SubElementFieldHandle& a, const SubElementFieldHandle& b);
  static ElementField union_of(const ElementField& a, const ElementField& b);
  static ElementField union_with_sub(const ElementField& a, const SubElementFieldHandle& b);
  static ElementField sub_union(const SubElementFieldHandle& a, const ElementField& b);

  // The zones whose support is `space`, in order (possibly none).
  static std::vector<SubElementFieldHandle> subs_for_fespace(std::span<const SubElementFieldHandle> zones,
                                                             const SubSpaceHandle& space);
  // The one zone on `space`; fails when there is none or several.
  SubElementFieldHandle sub_for_fespace(const SubSpaceHandle& space) const;
  // Of the zones `found` on one space, the only one, else the only one carrying every name of
  // `names`; none when neither.
  static std::optional<SubElementFieldHandle> zone_carrying(std::span<const SubElementFieldHandle> found,
                                                            std::span<const std::string> names);
  // A sub-model's state zone on `space` (zone_carrying over the zones on it): a state as
  // integrate_behavior returns it holds one zone per behaviour, several on a shared space. Fails
  // when there is none, or no single one of several carries `names`.
  SubElementFieldHandle state_on_space(const SubSpaceHandle& space, std::span<const std::string> names) const;
  // The one zone on `space` carrying every required name; fails when there is none or several.
  SubElementFieldHandle sub_for_fespace_with_components(const SubSpaceHandle& space,
                                                        std::span<const std::string> required) const;
  SubElementFieldHandle components_on_space(const SubSpaceHandle& space, std::span<const std::string> required) const {
    return sub_for_fespace_with_components(space, required);
  }

  // The mesh a plot of the field draws: each zone's submesh, one entry per zone, in order.
  Mesh plot_mesh() const;

 private:
  explicit ElementField(std::vector<SubElementFieldHandle> subs) : FieldAggregate(std::move(subs)) {}
  static ElementField from_sub(SubElementField&& zone) {
    return ElementField({SubElementFieldHandle::make(std::move(zone))});
  }

  // Where a result value comes from: a column of a read-locked zone, or nowhere.
  struct Source {
    const double* values = nullptr;
    std::size_t width = 0, column = 0;
  };
  // A result zone of a pairing: the zone whose sub-space and counts it takes, its names and,
  // per name, the left and right sources.
  struct PlanZone {
    const SubElementField* shape = nullptr;
    std::vector<std::string> names;
    std::vector<std::pair<Source, Source>> from;
  };
  // How two fields pair: zone-wise (FieldAggregate::combine is right), or by the plan, whose
  // sources stay read-locked while the plan lives.
  struct Pairing {
    bool zone_wise = false;
    LockSet locks;
    std::vector<PlanZone> zones;
  };
  // With `sub_on_right`, right is one zone that must share a point class with a zone of left.
  static Pairing pairing(const ElementField& left, const ElementField& right, bool sub_on_right);
  template <class Op>
  static ElementField run(const Pairing& plan, Op op) {
    ElementField out;
    for (const PlanZone& z : plan.zones) {
      const std::size_t n = z.names.size();
      const std::size_t points = z.shape->cell_count() * z.shape->gauss_count();
      ValueBuffer values(n * points);
      double* o = values.data();
      par::for_ranges(points, par::rows_per_task(n), [&](std::size_t a, std::size_t b) {
        for (std::size_t p = a; p < b; ++p) {
          for (std::size_t e = 0; e < n; ++e) {
            const auto& [l, r] = z.from[e];
            double v;
            if (l.values != nullptr && r.values != nullptr) {
              v = op(l.values[p * l.width + l.column], r.values[p * r.width + r.column]);
            } else if (l.values != nullptr) {
              v = l.values[p * l.width + l.column];
            } else if constexpr (negates_right<Op>()) {
              v = 0.0 - r.values[p * r.width + r.column];
            } else {
              v = r.values[p * r.width + r.column];
            }
            o[p * n + e] = v;
          }
        }
      });
      out.subs_.push_back(SubElementFieldHandle::make(z.shape->with_contents(z.names, std::move(values))));
    }
    return out;
  }
  // `field` with each zone on a sub-space `like` has no zone on, but placing the same points as
  // one it has and `field` does not, moved onto that one; the other zones shared as they are.
  static ElementField on_points_of(const ElementField& field, const ElementField& like);
  // `field` with the zones on one support fused into a new zone at the first one's place, each
  // name from the first zone carrying it; a zone alone on its support shared as it is.
  static ElementField one_zone_per_support(const ElementField& field);
  // Per zone, the columns it holds first in its point class (none for a repeated handle).
  std::vector<std::vector<std::size_t>> first_columns() const;
  // The Coords of the first zones' submeshes, when both fields have zones, must be one; the same
  // for x's first zone and the sub-space `y`.
  static void check_operand_coords(const ElementField& x, const ElementField& y);
  static void check_operand_coords(const ElementField& x, const SubSpaceHandle& y);
};

extern template class FieldAggregate<ElementField, SubElementField>;

}  // namespace pym
