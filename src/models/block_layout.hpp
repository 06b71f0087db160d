// The layout of a block a sub-model hands to assembly: its form, spaces, variables, supports,
// ordering and symmetry, and the key that recognises a coupling block.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "containers/finite_element_space/sub_space.hpp"
#include "containers/matrix/sub_matrix.hpp"
#include "containers/mesh.hpp"

namespace pym {

// A block a sub-model hands to assembly. Single: one space for rows and columns; Coupling: rows
// on one side, columns on the other, recognised by `key`; Constraint: marks, in block_layouts,
// the constraint's own blocks (it carries nothing).
struct BlockSpec {
  enum class Form : std::uint8_t { Single = 0, Coupling = 1, Constraint = 2 };

  Form form = Form::Single;
  std::uint64_t key = 0;                     // Coupling
  std::vector<SubSpaceHandle> fespaces;      // Single: the spaces; Coupling: the row spaces
  std::vector<SubSpaceHandle> col_fespaces;  // Coupling: the column spaces
  std::vector<std::string> dual_vars;        // rows
  std::vector<std::string> primal_vars;      // columns
  SubMeshHandle support;                     // POI1; Single: rows and columns; Coupling: rows
  SubMeshHandle col_support;                 // Coupling: columns
  DofOrdering ordering = DofOrdering::NodesThenVars;
  BlockSymmetry symmetry = BlockSymmetry::none();

  static BlockSpec single(std::vector<SubSpaceHandle> fespaces, std::vector<std::string> dual_vars,
                          std::vector<std::string> primal_vars, SubMeshHandle support,
                          BlockSymmetry symmetry = BlockSymmetry::full());
  static BlockSpec coupling(std::uint64_t key, std::vector<SubSpaceHandle> row_fespaces,
                            std::vector<SubSpaceHandle> col_fespaces, std::vector<std::string> dual_vars,
                            std::vector<std::string> primal_vars, SubMeshHandle row_support,
                            SubMeshHandle col_support, BlockSymmetry symmetry = BlockSymmetry::none());
  static BlockSpec constraint();

  bool is_single() const { return form == Form::Single; }
  bool is_coupling() const { return form == Form::Coupling; }
  bool is_constraint() const { return form == Form::Constraint; }
  const SubMeshHandle& row_support() const { return support; }
  const SubMeshHandle& column_support() const { return form == Form::Coupling ? col_support : support; }
  const std::vector<SubSpaceHandle>& column_fespaces() const {
    return form == Form::Coupling ? col_fespaces : fespaces;
  }
};

// Same form, key, names, ordering and symmetry, and the same handles (identity).
bool same_block_spec(const BlockSpec& a, const BlockSpec& b);

// The key of a coupling block: FNV-1a over the node ids of the first side (four little-endian
// bytes each), then of the second side, then the bytes of every dual and every primal name;
// lowest bit cleared for the block whose rows are the first side, set for its mirror.
std::uint64_t coupling_block_key(std::span<const std::uint32_t> first_side, std::span<const std::uint32_t> second_side,
                                 std::span<const std::string> dual_vars, std::span<const std::string> primal_vars,
                                 bool mirror);

}  // namespace pym
