/*
 * Builds, restores and reads the reference tables that discretise one submesh. Both factories
 * check element type, interpolation and space dimension, then fill the flat tables or measure
 * stored ones, seal the submesh and last read the cell count the space keeps. The accessors cut
 * slices out of those flat vectors with strides taken from the element kind, so table lengths and
 * strides have to agree from the start. Callers that need owned, per-point vectors get copies of
 * the same slices in one bundle.
 */
#include "containers/finite_element_space/sub_space.hpp"

#include <string>
#include <utility>
#include <vector>

#include "atoms/element_kind/element_kind.hpp"
#include "atoms/coords.hpp"
#include "base/error.hpp"

namespace pym {

namespace {

constexpr const char* kPrefix = "SubFiniteElementSpace: ";

std::string type_text(ElementType t) { return std::string(element_type_name(t)); }
std::string interp_text(Interpolation i) { return std::string(interpolation_name(i)); }

// "interpolation <I> not compatible with element type <T> (<T> takes <J> or <K>)".
[[noreturn]] void refuse_interpolation(Interpolation interp, ElementType type) {
  fail(std::string(kPrefix) + "interpolation " + interp_text(interp) + " not compatible with element type " +
       type_text(type) + " (" + type_text(type) + " takes " + interpolations_taken(type) + ")");
}

// The checks shared by construction and restore, in message order.
void check_choice(ElementType type, Interpolation interp, std::size_t space_dim) {
  if (type == ElementType::POI1) fail(std::string(kPrefix) + "POI1 submesh is not supported (no reference frame)");
  if (!interpolation_fits(interp, type)) refuse_interpolation(interp, type);
  const std::size_t ref_dim = element_kind(type).dimension();
  // J has space_dim rows and ref_dim columns. A surface in 3-D passes (2 ≤ 3), but three reference
  // directions in a 2-D space would make JᵀJ singular for every cell.
  if (ref_dim > space_dim)
    fail(std::string(kPrefix) + "space dim " + std::to_string(space_dim) + " < reference dim " +
         std::to_string(ref_dim) + " of " + type_text(type) + " (cannot define a Jacobian)");
}

void append(std::vector<double>& out, const std::vector<double>& values) {
  out.insert(out.end(), values.begin(), values.end());
}

std::size_t basis_size(Interpolation interp, std::size_t nodes_per_cell) {
  switch (interp) {
    case Interpolation::LAGRANGE1:
    case Interpolation::LAGRANGE2: return nodes_per_cell;
    // HERMITE3 fits SEG2 only, and its four functions are a value and a slope at each end, so the
    // count does not follow from the two nodes.
    case Interpolation::HERMITE3: return 4;
    case Interpolation::MODEL_EMBEDDED: return 0;
  }
  return 0;
}

// Both factories call this after sealing, because the count is cached and has to be one that can
// no longer change.
std::size_t sealed_cell_count(const SubMeshHandle& submesh) { return submesh.read()->cell_count(); }

}  // namespace

bool interpolation_fits(Interpolation interp, ElementType type) {
  const std::uint8_t degree = element_kind(type).degree_code();
  switch (interp) {
    // degree_code is one less than the Lagrange order: 0 for linear kinds, 1 for quadratic ones.
    case Interpolation::LAGRANGE1: return degree == 0;
    case Interpolation::LAGRANGE2: return degree == 1;
    // The type itself is tested here, since degree 0 would also let in the other linear kinds.
    case Interpolation::HERMITE3: return type == ElementType::SEG2;
    case Interpolation::MODEL_EMBEDDED: return degree != kNoDegree;
  }
  return false;
}

std::string interpolations_taken(ElementType type) {
  std::vector<std::string> taken;
  for (int k = 0; k < kInterpolationCount; ++k) {
    const auto interp = static_cast<Interpolation>(k);
    if (interpolation_fits(interp, type)) taken.push_back(interp_text(interp));
  }
  std::string list;
  // The first name gets no separator, the last one " or " and those between ", ": three names read
  // "A, B or C", two read "A or B".
  for (std::size_t k = 0; k < taken.size(); ++k)
    list += (k == 0 ? "" : k + 1 == taken.size() ? " or " : ", ") + taken[k];
  return list;
}

std::string_view quadrature_name(Quadrature q) {
  const auto v = static_cast<std::size_t>(q);
  PYM_ASSERT(v < kQuadratureNames.size(), "quadrature_name: quadrature out of range");
  return kQuadratureNames[v];
}

[[noreturn]] void fail_model_embedded(std::string_view purpose) {
  fail(std::string(kPrefix) + "this space is MODEL_EMBEDDED — it declares no field basis, so it has no " +
       std::string(purpose) +
       ". Its formulation owns the interpolation (a closed-form structural element), so evaluating a field inside "
       "one of its elements is that formulation's business.");
}

void check_not_model_embedded(const SubSpaceHandle& space, std::string_view purpose) {
  // The read guard is a temporary of the condition, so the lock is already released when the
  // refusal is raised.
  if (space.read()->model_embedded()) fail_model_embedded(purpose);
}

// Derives the strides the accessors slice with, which are not part of the record. cell_count_
// stays 0 here; both factories set it right afterwards.
SubFiniteElementSpace::SubFiniteElementSpace(Record record) : r_(std::move(record)) {
  type_ = r_.submesh.unlocked().element_type();  // fixed once the submesh is shared
  const ElementKind& kind = element_kind(type_);
  nodes_per_cell_ = kind.node_count();
  ref_dim_ = kind.dimension();
}

SubFiniteElementSpace SubFiniteElementSpace::create(SubMeshHandle submesh, Interpolation interpolation,
                                                    Quadrature quadrature) {
  PYM_ASSERT(static_cast<bool>(submesh), "SubFiniteElementSpace::create: null submesh");
  ElementType type;
  CoordsHandle coords;
  {
    // Type and coords handle are copied out so that this lock ends with the block, before the
    // Coords lock is taken below. The two are not held together.
    auto s = submesh.read();
    type = s->element_type();
    coords = s->coords();
  }
  if (type == ElementType::POI1) fail(std::string(kPrefix) + "POI1 submesh is not supported (no reference frame)");
  if (!interpolation_fits(interpolation, type)) refuse_interpolation(interpolation, type);

  Record r;
  {
    auto c = coords.read();
    r.space_dim = c->dim();
    r.axisymmetric = c->is_axisymmetric();
  }
  coords.reset();
  // Only the dimension test can still refuse here, as the other two have passed above. Making
  // those first reports a wrong interpolation before the coordinates are read.
  check_choice(type, interpolation, r.space_dim);

  const ElementKind& kind = element_kind(type);
  const GaussRule& rule = quadrature == Quadrature::GAUSS ? kind.gauss_rule() : kind.reduced_gauss_rule();
  const std::size_t n_g = rule.size();
  r.gauss_xi.assign(rule.points.begin(), rule.points.end());
  r.gauss_w.assign(rule.weights.begin(), rule.weights.end());

  // Guards the choice below, which would take a kind without a degree for a quadratic one.
  if (kind.degree_code() == kNoDegree)
    fail(std::string(kPrefix) + type_text(type) + " has no Lagrange degree to carry its geometry");
  const Interpolation geometry = kind.degree_code() == 0 ? Interpolation::LAGRANGE1 : Interpolation::LAGRANGE2;

  const std::size_t npc = kind.node_count();
  const std::size_t rd = kind.dimension();
  // The tables are point-major. With 4 points, 4 nodes and 2 reference dimensions they hold 16
  // shape values and 32 derivatives.
  r.n_at_g.reserve(n_g * npc);
  r.dn_at_g.reserve(n_g * npc * rd);
  for (std::size_t g = 0; g < n_g; ++g) {
    const auto xi = rule.point(g);
    append(r.n_at_g, interpolation::shape_functions(geometry, type, xi));
    append(r.dn_at_g, interpolation::reference_derivatives(geometry, type, xi));
  }
  // For LAGRANGE1/2 the fit check has made the chosen basis equal to the geometry basis, so
  // HERMITE3 alone enters. The field tables stay empty otherwise, and field_n_at_g relies on that
  // to fall back on the geometry values.
  if (interpolation != geometry && interpolation != Interpolation::MODEL_EMBEDDED) {
    for (std::size_t g = 0; g < n_g; ++g) {
      const auto xi = rule.point(g);
      append(r.field_n_at_g, interpolation::shape_functions(interpolation, type, xi));
      append(r.field_dn_at_g, interpolation::reference_derivatives(interpolation, type, xi));
      append(r.field_d2n_at_g, interpolation::second_derivatives(interpolation, type, xi));
    }
  }

  r.interpolation = interpolation;
  r.quadrature = quadrature;
  r.submesh = SubMesh::seal(submesh);
  submesh.reset();
  SubFiniteElementSpace space(std::move(r));
  // r has been moved from, so the count is read through the space's own handle.
  space.cell_count_ = sealed_cell_count(space.r_.submesh);
  return space;
}

// The stored tables are taken as they are and not computed again; what is compared is their
// lengths against the element kind and the interpolation.
SubFiniteElementSpace SubFiniteElementSpace::restore(Record record) {
  if (!record.submesh) fail(std::string(kPrefix) + "stored record has no submesh");
  const ElementType type = record.submesh.read()->element_type();
  check_choice(type, record.interpolation, record.space_dim);
  const ElementKind& kind = element_kind(type);
  // The weights alone define n_g, here and in gauss_count; the other tables are measured against
  // it.
  const std::size_t n_g = record.gauss_w.size();
  const std::size_t npc = kind.node_count();
  const std::size_t rd = kind.dimension();
  // With nb at 0 the field tables must be empty, which is the state create leaves for the other
  // interpolations.
  const std::size_t nb = record.interpolation == Interpolation::HERMITE3 ? 4 : 0;
  // For HERMITE3 on SEG2 with 2 points the lengths are 2 for gauss_xi, 4 each for n_at_g and
  // dn_at_g, and 8 for each of the three field tables.
  const bool shapes_ok = record.gauss_xi.size() == n_g * rd && record.n_at_g.size() == n_g * npc &&
                         record.dn_at_g.size() == n_g * npc * rd;
  const bool field_ok = record.field_n_at_g.size() == n_g * nb && record.field_dn_at_g.size() == n_g * nb * rd &&
                        record.field_d2n_at_g.size() == n_g * nb * rd;
  if (!shapes_ok || !field_ok)
    fail(std::string(kPrefix) + "stored tables do not match " + std::to_string(n_g) + " Gauss point(s) of " +
         type_text(type) + " with " + interp_text(record.interpolation));
  record.submesh = SubMesh::seal(record.submesh);
  SubFiniteElementSpace space(std::move(record));
  space.cell_count_ = sealed_cell_count(space.r_.submesh);
  return space;
}

std::size_t SubFiniteElementSpace::field_basis_size() const { return basis_size(r_.interpolation, nodes_per_cell_); }

// std::span::subspan does not check its range, so the slice accessors call this before they
// compute an offset.
void SubFiniteElementSpace::check_gauss(std::size_t g) const {
  if (g >= gauss_count())
    fail(std::string(kPrefix) + "gauss index " + std::to_string(g) + " ≥ n_g " + std::to_string(gauss_count()));
}

std::span<const double> SubFiniteElementSpace::gauss_xi(std::size_t g) const {
  check_gauss(g);
  // The view points into the record, so it must not outlive the space.
  return std::span<const double>(r_.gauss_xi).subspan(g * ref_dim_, ref_dim_);
}

double SubFiniteElementSpace::gauss_weight(std::size_t g) const {
  check_gauss(g);
  return r_.gauss_w[g];
}

std::span<const double> SubFiniteElementSpace::n_at_g(std::size_t g) const {
  check_gauss(g);
  return std::span<const double>(r_.n_at_g).subspan(g * nodes_per_cell_, nodes_per_cell_);
}

std::span<const double> SubFiniteElementSpace::dn_at_g(std::size_t g) const {
  check_gauss(g);
  const std::size_t len = nodes_per_cell_ * ref_dim_;
  // dN_i/dξ_a of point g sits at (g * nodes_per_cell + i) * ref_dim + a in the whole table. With 4
  // nodes and 2 dimensions, point 1 starts at 8.
  return std::span<const double>(r_.dn_at_g).subspan(g * len, len);
}

std::span<const double> SubFiniteElementSpace::field_n_at_g(std::size_t g) const {
  if (model_embedded()) fail_model_embedded("shape values");
  check_gauss(g);
  // MODEL_EMBEDDED is refused above, so an empty table here means LAGRANGE1/2, whose field basis
  // is the geometry basis.
  if (r_.field_n_at_g.empty()) return n_at_g(g);
  const std::size_t nb = field_basis_size();
  return std::span<const double>(r_.field_n_at_g).subspan(g * nb, nb);
}

std::span<const double> SubFiniteElementSpace::field_d2n_at_g(std::size_t g) const {
  if (model_embedded()) fail_model_embedded("second derivatives");
  check_gauss(g);
  if (r_.field_d2n_at_g.empty())
    fail(std::string(kPrefix) + "interpolation " + interp_text(r_.interpolation) +
         " tabulates no second derivatives (only the C¹ families do)");
  const std::size_t len = field_basis_size() * ref_dim_;
  return std::span<const double>(r_.field_d2n_at_g).subspan(g * len, len);
}

GaussTables SubFiniteElementSpace::gauss_tables() const {
  GaussTables t;
  const std::size_t n_g = gauss_count();
  t.xi.reserve(n_g);
  t.n.reserve(n_g);
  t.dn.reserve(n_g);
  for (std::size_t g = 0; g < n_g; ++g) {
    const auto xi = gauss_xi(g);
    const auto n = n_at_g(g);
    const auto dn = dn_at_g(g);
    t.xi.emplace_back(xi.begin(), xi.end());
    t.n.emplace_back(n.begin(), n.end());
    t.dn.emplace_back(dn.begin(), dn.end());
  }
  t.w.assign(r_.gauss_w.begin(), r_.gauss_w.end());
  // The interpolation is tested first because field_d2n_at_g fails for a basis without second
  // derivatives.
  if (r_.interpolation == Interpolation::HERMITE3) {
    t.field_n.reserve(n_g);
    t.field_d2n.reserve(n_g);
    for (std::size_t g = 0; g < n_g; ++g) {
      const auto fn = field_n_at_g(g);
      const auto fd2n = field_d2n_at_g(g);
      t.field_n.emplace_back(fn.begin(), fn.end());
      t.field_d2n.emplace_back(fd2n.begin(), fd2n.end());
    }
  }
  // 32 nodes in 3-D fill the scratch exactly with 96 values; 33 would need 99 and are refused.
  const std::size_t values = nodes_per_cell_ * r_.space_dim;
  if (values > MAX_CELL_DOFS)
    fail("this FE subspace has " + std::to_string(nodes_per_cell_) + " nodes per cell in " +
         std::to_string(r_.space_dim) + "-D, so a cell needs " + std::to_string(values) +
         " values where a kernel's scratch holds " + std::to_string(MAX_CELL_DOFS) + " — raise MAX_CELL_DOFS");
  t.nodes_per_cell = nodes_per_cell_;
  t.n_gauss = n_g;
  t.space_dim = r_.space_dim;
  t.ref_dim = ref_dim_;
  t.field_basis_size = field_basis_size();
  t.axisymmetric = r_.axisymmetric;
  t.model_embedded = model_embedded();
  return t;
}

}  // namespace pym
