// Per-cell kernel drivers: element blocks added into an assembled matrix colour group by colour
// group, element blocks gathered as triplets into a literal block, and element vectors summed
// onto nodes.
//
// Every driver runs on the caller's thread, which read-locks, each distinct container once and
// in rank order, the field zones the kernel reads, the spaces, their submesh and its Coords, and
// holds them while the workers run; workers never lock. Every driver first checks that the
// submesh's nodes are live. A cell whose kernel fails stops the cells above it, while those
// below still run: the driver reports the error of the lowest failing cell, whatever the number
// of threads, and returns no partial result. The loops poll for Ctrl-C (base/cancel_poll.hpp).
//
// Sums into shared node rows or matrix values run one colour group after another, no two cells
// of a group sharing a node: each value receives its contributions in group order, so results
// are bitwise the same for any number of threads.
//
// An element kernel reads its material through CellMaterial: the values of each Gauss point where
// it integrates over points, the one value of the cell where it holds one (a section).
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/value_buffer.hpp"
#include "containers/element_field.hpp"
#include "containers/finite_element_space/sub_space.hpp"
#include "containers/matrix/sub_matrix.hpp"
#include "containers/node_field.hpp"
#include "models/block_layout.hpp"
#include "models/cell_geometry.hpp"
#include "models/parameter_check.hpp"
#include "models/physics.hpp"
#include "models/point_closures.hpp"

namespace pym {

// "<owner>: material component `<name>` varies within <cell>: <v> at Gauss point 0, <w> at Gauss
// point <g> — a section holds one value per cell", the component at `position` of `zone`.
[[noreturn]] void fail_varies_in_cell(const SubElementField& zone, std::size_t cell, std::uint32_t position,
                                      std::size_t g, std::string_view owner, std::string_view cell_text);

// The values of the first point of `cell` in `zone`, for a reader that holds one material per cell
// (a section), once each of the `positions` (kAbsentComponent skipped) holds one value at every
// point of the cell; else fail_varies_in_cell, the cell's text from `cell_text()`.
template <class CellText>
std::span<const double> held_in_cell(const SubElementField& zone, std::size_t cell,
                                     std::initializer_list<std::span<const std::uint32_t>> positions,
                                     std::string_view owner, CellText&& cell_text) {
  const std::span<const double> first = zone.point_slice(cell, 0);
  for (std::size_t g = 1; g < zone.gauss_count(); ++g) {
    const std::span<const double> row = zone.point_slice(cell, g);
    for (const std::span<const std::uint32_t> list : positions)
      for (const std::uint32_t p : list)
        if (p != kAbsentComponent && row[p] != first[p] && !(row[p] != row[p] && first[p] != first[p]))
          fail_varies_in_cell(zone, cell, p, g, owner, cell_text());
  }
  return first;
}

// The material of one cell as an element kernel reads it: the components at the kernel's
// required and optional positions (absent ones skipped), at each Gauss point of the zone.
class CellMaterial {
 public:
  explicit CellMaterial(const ElementArgs& args)
      : zone_(&args.material),
        cell_(&args.cells[0]),
        kernel_(&args.kernel),
        first_(args.material.values().data() +
               args.cells[0].cell() * args.material.gauss_count() * args.material.component_count()),
        stride_(args.material.component_count()) {
    PYM_ASSERT(args.cells[0].cell() < args.material.cell_count(), "CellMaterial: a cell past the material zone");
  }

  // The values of point `g`.
  std::span<const double> at(std::size_t g) const { return {first_ + g * stride_, stride_}; }

  // Runs `read(values)` at the first of `n_gauss` points and again at each point whose values at
  // the kernel's positions differ from the point before it, then `step(g)` at every point, in
  // order. A cell whose points hold one material is read once, and a kernel gets the same bits
  // whether a point's values were read afresh or not. A parameter refusal `read` throws carries
  // its point (fail_parameter_at names it).
  template <class Read, class Step>
  void for_each_point(std::size_t n_gauss, Read&& read, Step&& step) const {
    for (std::size_t g = 0; g < n_gauss; ++g) {
      read_point(g, read);
      step(g);
    }
  }
  // The reading step of for_each_point alone, for a kernel whose loop visits the points in order
  // from 0: `read(values)` at point g unless g repeats the point before it.
  template <class Read>
  void read_point(std::size_t g, Read&& read) const {
    if (g != 0 && repeats(g)) return;
    try {
      read(at(g));
    } catch (ParameterRefusal& refusal) {
      refusal.set_gauss(g);
      throw;
    }
  }

  // The values of the cell's first point, for a kernel that holds one material per cell (a
  // section): held_in_cell over the kernel's positions.
  std::span<const double> held(std::string_view owner) const;

 private:
  // Whether point g holds the bits of point g − 1 at every position the kernel reads (the required
  // ones are all present).
  bool repeats(std::size_t g) const {
    const double* b = first_ + g * stride_;
    const double* a = b - stride_;
    const auto same = [&](std::uint32_t p) {
      return std::bit_cast<std::uint64_t>(a[p]) == std::bit_cast<std::uint64_t>(b[p]);
    };
    for (const std::uint32_t p : kernel_->material)
      if (!same(p)) return false;
    for (const std::uint32_t p : kernel_->optional_material)
      if (p != kAbsentComponent && !same(p)) return false;
    return true;
  }

  const SubElementField* zone_;
  const CellGeometry* cell_;
  const ElementKernel* kernel_;
  const double* first_;  // the values of the cell's first point, the others following
  std::size_t stride_;   // values per point
};

// Fills one cell's element block or vector `out` (zeroed) from the cell's geometries, one per
// space in the order of the spaces. Called from several threads at once.
using CellKernel = std::function<void(std::span<const CellGeometry> cells, std::span<double> out)>;
// Adds a filled element block of `cell` into the matrix values.
using BlockWriter = std::function<void(std::size_t cell, std::span<const double> block)>;
// Asks for the memory the writer will touch for `cell`, a few cells before it comes.
using CellHint = std::function<void(std::size_t cell)>;

// Evaluates the element block (n_dual × npc rows, n_primal × npc columns) of every cell of the
// spaces (all on one submesh) and hands it to `writer`, colour group by colour group. The blocks
// are evaluated ahead in cell order, all at once beside a first colouring of the space, or in
// batches of whole groups when they exceed 2^23 values; a failing kernel stops the run before
// its batch reaches the writer. `zones` are the field zones the kernel reads. Fails with
// "element_block_colored: no FE subspace", "element_block_colored: all FE subspaces of a block
// must share one submesh", the Gauss-table refusal, "node <id> not found or collected", or the
// kernel's error.
// `evaluated`, when it holds the blocks element_blocks_ahead gave for the same spaces and
// kernel, spares their evaluation; `ahead`, when set, is told the cells the writer gets next.
void element_block_colored(std::span<const SubSpaceHandle> spaces, std::size_t n_dual, std::size_t n_primal,
                           std::span<const SubElementFieldHandle> zones, const CellKernel& kernel,
                           const BlockWriter& writer, std::optional<ValueBuffer> evaluated = std::nullopt,
                           const CellHint& ahead = {});
// The element blocks of every cell in cell order, as element_block_colored evaluates them when
// they fit one batch (none when they do not), to be evaluated ahead of the pattern they are
// added in. Fails as element_block_colored does.
std::optional<ValueBuffer> element_blocks_ahead(std::span<const SubSpaceHandle> spaces, std::size_t n_dual,
                                                std::size_t n_primal, std::span<const SubElementFieldHandle> zones,
                                                const CellKernel& kernel);

// The literal block of a single-space layout: every cell's element block as triplets, numbered
// through the layout's supports and ordering, zeros included, cells in order. Fails with
// "element_block_triplets_per_cell: no FE subspace", "… must share one submesh",
// "element_block_triplets: node <id> not in row|col support", the kernel's error, or those of
// SubMatrix::from_coo.
SubMatrix element_block_triplets_per_cell(const BlockSpec& layout, const SubElementFieldHandle& material,
                                          const CellKernel& kernel);

// A new zone on `support` (POI1) with `components`, each node's value the sum over the cells of
// their element vectors (node-major, components per node). Fails with
// "scatter_to_nodes: no FE subspace", "scatter_to_nodes: all FE subspaces must share one
// submesh", "scatter_to_nodes: support does not cover a cell node", the kernel's error, or those
// of SubNodeField::create.
SubNodeField scatter_to_nodes(std::span<const SubSpaceHandle> spaces, const SubMeshHandle& support,
                              std::vector<std::string> components, std::span<const SubElementFieldHandle> zones,
                              const CellKernel& kernel);

// What nodal_pointwise does with a (node, component) pair at a cell node that no zone holds:
// reads it as 0.0 when `refusing` is null, else refuses it naming the operation. `required`
// narrows the refusal to those of the gathered columns (every gathered column when empty); with
// `hint`, a refusal names the components held at every node of the space, to select them.
struct AbsentPairs {
  const char* refusing = nullptr;
  std::span<const std::string> required = {};
  bool hint = false;
  AbsentPairs() = default;
  AbsentPairs(const char* who) : refusing(who) {}  // every gathered column refused
  AbsentPairs(const char* who, std::span<const std::string> columns, bool with_hint = false)
      : refusing(who), required(columns), hint(with_hint) {}
};

// A new zone on `space` with `outputs`, each cell's chunk filled by `closure` from the values of
// the `gathered` components of `field` at the cell's nodes (each component from the first zone
// holding the node and carrying it). Where no zone does, the value is 0.0, or, as `absent` asks,
// the call fails with "<refusing>: no subfield defines (node <id>, component <name>) of cell <c>
// of the FE subspace" (the first such node of the space, the first cell holding it), followed
// with `hint` by "; the field holds <name> at other nodes only — select the components held at
// every node of the FE subspace, as field[…]" when some gathered component is held at every
// node. The field is read through a view made before the space, its submesh and its Coords are
// locked.
// Fails with "mismatched Coords" (a field on another registry than the space), the errors of
// SubElementField::create, the Gauss-table refusal, "node <id> not found or collected",
// "nodal_pointwise: <m> nodes × <k> components exceeds the 96 values a cell's gather buffer
// holds", or the closure's error.
SubElementField nodal_pointwise(const SubSpaceHandle& space, const NodeField& field,
                                std::span<const std::string> gathered, std::vector<std::string> outputs,
                                const NodalClosure& closure, const AbsentPairs& absent = {});
// Every component of `field` interpolated at the Gauss points of each space, one new zone per
// space in order; `absent` as above. A MODEL_EMBEDDED space is refused ("… no shape values …").
std::vector<SubElementFieldHandle> nodal_pointwise(const NodeField& field, std::span<const SubSpaceHandle> spaces,
                                                   const AbsentPairs& absent = {});
// The components of `names` that `field` holds at every node of `space`, in the order of `names`.
std::vector<std::string> components_held_on(const SubSpaceHandle& space, const NodeField& field,
                                            std::span<const std::string> names);
// The Python spelling that selects `names` of a field: field["T"], field[["u_x", "u_y"]].
std::string component_selection(std::span<const std::string> names);

// A new zone on `space` with `outputs`, every Gauss point's slice filled by `op` from the
// point's slices of the three zones (a zone may stand in several roles). Fails with the errors of
// SubElementField::create, the Gauss-table refusal, "node <id> not found or collected",
// "<role>: <c> cells × <g> Gauss points, but this FE subspace has <C> × <G>" (roles
// "deformation", "previous state", "material", in that order), or the operation's error.
SubElementField gauss_pointwise(const SubSpaceHandle& space, const SubElementFieldHandle& deformation,
                                const SubElementFieldHandle& previous_state, const SubElementFieldHandle& material,
                                std::vector<std::string> outputs, const PointClosure& op);

// One side of a per-cell loop, read from containers the caller has read-locked: the Gauss tables
// of each space, and the connectivity and Coords of their one submesh.
struct CellSide {
  std::vector<GaussTables> tables;
  std::vector<std::vector<std::uint32_t>> classes;  // derivative_classes of each table
  FoldCheck fold;                                   // of the submesh, made on the first space's geometry
  std::span<const std::uint32_t> connectivity;
  const Coords* coords = nullptr;
  std::size_t n_cells = 0;
  std::size_t nodes_per_cell = 0;

  // Read-locks, each distinct container once and in rank order (base/handle.hpp): `zones`, the
  // spaces of every side, the first space's submesh of every side, the `supports` (by address),
  // then the submeshes' Coords.
  // Every side is non-empty.
  static void lock(LockSet& locks, std::initializer_list<std::span<const SubSpaceHandle>> sides,
                   std::span<const SubMeshHandle> supports, std::span<const SubElementFieldHandle> zones);
  // The side of `spaces` (non-empty, locked): a space on another submesh than the first fails
  // with `share_message`; then the Gauss tables, then the liveness of every connectivity node.
  // The first space's geometry of a cell refuses a folded cell (CellGeometry, FoldCheck).
  static CellSide collect(std::span<const SubSpaceHandle> spaces, const char* share_message);
  // Asks for the cache lines of the node positions of `cell`.
  void prefetch_nodes(std::size_t cell) const;
  // Replaces `out` by one geometry per space for `cell`.
  void geometries(std::size_t cell, std::vector<CellGeometry>& out) const;
  // Appends them.
  void append_geometries(std::size_t cell, std::vector<CellGeometry>& out) const;
};

}  // namespace pym
