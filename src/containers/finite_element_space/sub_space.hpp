// SubFiniteElementSpace: the discretisation of one submesh.
//
// A sub-space holds its (sealed) submesh, the interpolation and quadrature chosen for it, and
// the reference tables at the Gauss points: points, weights, geometry shape values and
// reference derivatives, plus the field tables of a HERMITE3 basis. All tables are built once,
// at construction; afterwards the record never changes, apart from the once-filled colouring
// slot used by parallel assembly.
//
// The geometry tables always use the Lagrange basis of the kind's own degree, whatever the
// chosen interpolation. Field tables are filled only for HERMITE3; LAGRANGE1/2 reuse the
// geometry tables and MODEL_EMBEDDED has no field basis.
//
// Locking: members read the record only; a caller holding a handle takes its read lock. The
// element type, node count, reference dimension and cell count are copied at construction
// (the submesh is sealed, so they cannot change) and are read without the submesh lock. The
// cell operations (jacobian, det_jacobian, dn_dx; see geometry.cpp) take the submesh's read
// lock and then, after releasing it, the Coords read lock.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "atoms/element_kind/interpolation.hpp"
#include "atoms/element_type.hpp"
#include "containers/submesh.hpp"
#include "base/handle.hpp"

namespace pym {

enum class Quadrature : std::uint8_t { GAUSS = 0, REDUCED = 1 };
inline constexpr int kQuadratureCount = 2;
inline constexpr std::array<std::string_view, kQuadratureCount> kQuadratureNames = {"GAUSS", "REDUCED"};
inline constexpr auto kQuadratureWords = option_words<Quadrature>(
    "quadrature rule", {{"GAUSS", Quadrature::GAUSS}, {"REDUCED", Quadrature::REDUCED}}, {"GAUSS", "REDUCED"});

// "GAUSS" or "REDUCED".
std::string_view quadrature_name(Quadrature q);
constexpr std::optional<Quadrature> quadrature_from_index(unsigned v) {
  if (v >= kQuadratureCount) return std::nullopt;
  return static_cast<Quadrature>(v);
}

// Values of a kernel's per-cell scratch for node positions: nodes_per_cell * space_dim must fit.
inline constexpr std::size_t MAX_CELL_DOFS = 96;

// The per-Gauss-point bundle a kernel driver takes once, before its loop over cells.
struct GaussTables {
  std::vector<std::vector<double>> xi;         // ref_dim values per point
  std::vector<std::vector<double>> n;          // nodes_per_cell values per point
  std::vector<std::vector<double>> dn;         // nodes_per_cell * ref_dim per point, node-major
  std::vector<double> w;                       // one weight per point
  std::vector<std::vector<double>> field_n;    // HERMITE3 only: 4 values per point
  std::vector<std::vector<double>> field_d2n;  // HERMITE3 only: 4 * ref_dim values per point
  std::size_t nodes_per_cell = 0;
  std::size_t n_gauss = 0;
  std::size_t space_dim = 0;
  std::size_t ref_dim = 0;
  std::size_t field_basis_size = 0;
  bool axisymmetric = false;
  bool model_embedded = false;
};

// Cells of a sub-space grouped into classes that share no node: class k holds
// cells[offsets[k] .. offsets[k + 1]). Filled by the assembly on first use.
struct CellColoring {
  std::vector<std::size_t> offsets;
  std::vector<std::size_t> cells;
  std::size_t class_count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
};

class SubFiniteElementSpace {
 public:
  static constexpr const char* kTypeName = "SubFiniteElementSpace";
  static constexpr LockRank kLockRank = LockRank::SubSpace;

  // The stored fields, in archive order.
  struct Record {
    SubMeshHandle submesh;
    Interpolation interpolation = Interpolation::LAGRANGE1;
    Quadrature quadrature = Quadrature::GAUSS;
    std::size_t space_dim = 0;
    bool axisymmetric = false;
    std::vector<double> gauss_xi;
    std::vector<double> gauss_w;
    std::vector<double> n_at_g;
    std::vector<double> dn_at_g;
    std::vector<double> field_n_at_g;
    std::vector<double> field_dn_at_g;
    std::vector<double> field_d2n_at_g;
  };

  // Builds every table, then seals the submesh (last, so a failure leaves it unsealed).
  // Takes the submesh's read lock, then the Coords read lock, one after the other; do not
  // hold either. Fails with the messages of the interpolation/quadrature checks.
  static SubFiniteElementSpace create(SubMeshHandle submesh, Interpolation interpolation, Quadrature quadrature);
  // A record decoded from an archive. The submesh is sealed here; a record that breaks an
  // invariant (POI1, table lengths, ref_dim > space_dim) fails.
  static SubFiniteElementSpace restore(Record record);

  SubFiniteElementSpace(SubFiniteElementSpace&&) noexcept = default;
  SubFiniteElementSpace& operator=(SubFiniteElementSpace&&) noexcept = default;
  SubFiniteElementSpace(const SubFiniteElementSpace&) = delete;
  SubFiniteElementSpace& operator=(const SubFiniteElementSpace&) = delete;

  const SubMeshHandle& submesh() const { return r_.submesh; }
  ElementType element_type() const { return type_; }
  Interpolation interpolation() const { return r_.interpolation; }
  Quadrature quadrature() const { return r_.quadrature; }
  std::size_t cell_count() const { return cell_count_; }
  // Gauss points per cell (n_g).
  std::size_t gauss_count() const { return r_.gauss_w.size(); }
  std::size_t ref_dim() const { return ref_dim_; }
  std::size_t space_dim() const { return r_.space_dim; }
  std::size_t nodes_per_cell() const { return nodes_per_cell_; }
  // nodes_per_cell for LAGRANGE1/2, 4 for HERMITE3, 0 for MODEL_EMBEDDED.
  std::size_t field_basis_size() const;
  bool axisymmetric() const { return r_.axisymmetric; }
  bool model_embedded() const { return r_.interpolation == Interpolation::MODEL_EMBEDDED; }
  // The stored fields (archive writer).
  const Record& record() const { return r_; }

  // Whole tables, point-major.
  std::span<const double> gauss_xi_table() const { return r_.gauss_xi; }
  std::span<const double> gauss_weights() const { return r_.gauss_w; }
  std::span<const double> n_table() const { return r_.n_at_g; }
  std::span<const double> dn_table() const { return r_.dn_at_g; }

  // Slices at Gauss point g; g >= n_g fails with "SubFiniteElementSpace: gauss index g ≥ n_g N".
  std::span<const double> gauss_xi(std::size_t g) const;
  double gauss_weight(std::size_t g) const;
  std::span<const double> n_at_g(std::size_t g) const;
  std::span<const double> dn_at_g(std::size_t g) const;  // nodes_per_cell * ref_dim, node-major
  // Field shape values (nb per point): refuses MODEL_EMBEDDED first, then g; the geometry
  // values when no field table is stored.
  std::span<const double> field_n_at_g(std::size_t g) const;
  // Field second derivatives (nb * ref_dim per point): refuses MODEL_EMBEDDED, then g, then
  // an interpolation without second derivatives.
  std::span<const double> field_d2n_at_g(std::size_t g) const;

  // Owned per-point copies of the tables; fails when a cell's node positions would not fit
  // MAX_CELL_DOFS.
  GaussTables gauss_tables() const;

  // Geometry of cell `cell` at Gauss point g (geometry.cpp). Check g, then the cell index.
  // J, row-major: space_dim rows of ref_dim values.
  std::vector<double> jacobian(std::size_t cell, std::size_t g) const;
  // |J| = sqrt(det JᵀJ), never negative; 0 for a degenerate cell.
  double det_jacobian(std::size_t cell, std::size_t g) const;
  // dN_i/dx_a at i * space_dim + a; a degenerate cell fails with "inverse_small: singular matrix".
  std::vector<double> dn_dx(std::size_t cell, std::size_t g) const;

  // The colouring slot: empty until the first parallel assembly fills it; never archived.
  const CacheCell<CellColoring>& coloring() const { return coloring_; }

 private:
  explicit SubFiniteElementSpace(Record record);
  void check_gauss(std::size_t g) const;
  // The cell's node positions (nodes_per_cell rows of space_dim values) into `out`.
  void cell_positions(std::size_t cell, std::span<double> out) const;

  Record r_;
  ElementType type_ = ElementType::POI1;
  std::size_t nodes_per_cell_ = 0;
  std::size_t ref_dim_ = 0;
  std::size_t cell_count_ = 0;
  CacheCell<CellColoring> coloring_;
};

using SubSpaceHandle = Handle<SubFiniteElementSpace>;

// Whether cells of `type` take `interp`: LAGRANGE1 on linear kinds, LAGRANGE2 on quadratic ones,
// HERMITE3 on SEG2, MODEL_EMBEDDED on any kind but POI1.
bool interpolation_fits(Interpolation interp, ElementType type);
// The interpolations cells of `type` take, as "LAGRANGE2 or MODEL_EMBEDDED".
std::string interpolations_taken(ElementType type);

// Takes the space's read lock; refuses a MODEL_EMBEDDED space, naming `purpose`.
void check_not_model_embedded(const SubSpaceHandle& space, std::string_view purpose);

// The MODEL_EMBEDDED refusal naming `purpose`.
[[noreturn]] void fail_model_embedded(std::string_view purpose);

}  // namespace pym
