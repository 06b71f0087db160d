// The flat-array exchange: meshes and fields laid out as node tags, coordinates, blocks of
// cells and per-node or per-cell values, and built back from them.
//
// Export (export_to_arrays) reads the containers under read locks and changes nothing; it runs
// without the interpreter lock. Import (import_from_arrays) checks the whole input, fields
// included, then creates every node it needs in one call under one write lock of the Coords: a
// refused import leaves the Coords as it was.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "atoms/element_type.hpp"
#include "base/option_enums.hpp"
#include "containers/element_field.hpp"
#include "containers/mesh.hpp"
#include "containers/node_field.hpp"
#include "atoms/coords.hpp"

namespace pym {

// ---- export ----

struct ExportRule {
  ElementType type;
  std::vector<double> ref_nodes;  // reference nodes, renumbered in the export's order
  std::vector<double> points;
  std::vector<double> weights;
};

struct ArrayExport {
  struct Block {
    ElementType type;
    std::vector<std::int64_t> connectivity;
    std::vector<std::int64_t> cell_tags;
    std::vector<std::string> groups;
  };
  struct NodeValues {
    std::vector<std::string> components;
    std::vector<double> values;  // node-major
  };
  struct CellValues {
    std::vector<std::string> components;
    std::vector<std::int64_t> cell_tags;
    std::vector<double> values;
    std::vector<ExportRule> rules;  // filled when exported per Gauss point
  };

  std::vector<std::int64_t> node_tags;
  std::vector<double> node_coords;
  std::vector<Block> blocks;
  std::vector<NodeValues> node_fields;
  std::vector<CellValues> cell_fields;
  std::uint8_t dim = 0;
};

// Groups as (name, mesh) pairs in order; element fields with their per-Gauss-point flag. A node
// field writes 0.0 at an exported node it does not define; one that defines none of the exported
// nodes (when there are some) is refused ("<who>: node field #<f> (<components>) defines no
// node of groups "a", … (<n> nodes): all its <m> node(s) lie elsewhere"). Tags run from
// `first_tag`: a negative one is refused, as is one that leaves the last tag above 2^63 − 1.
// `who` opens the messages of the first two refusals.
ArrayExport export_to_arrays(std::span<const std::pair<std::string, Mesh>> groups,
                             std::span<const NodeField> node_fields,
                             std::span<const std::pair<ElementField, bool>> element_fields, NodeOrder order,
                             std::int64_t first_tag, std::string_view who = "to_arrays");

// ---- import ----

// Tag -> row: a flat table for dense tags (span below four times their number), a hash map
// otherwise. Tag is std::int64_t (negative tags refused) or std::uint64_t.
template <class Tag>
class TagIndex {
 public:
  static constexpr std::uint32_t kAbsent = 0xffffffffu;
  // Lists of (tags, row of the first tag). Fails with "negative <kind> tag <t>" or
  // "<kind> tag <t> appears twice".
  static TagIndex build(std::span<const std::pair<std::span<const Tag>, std::uint32_t>> lists, const char* kind);
  std::optional<std::uint32_t> find(Tag t) const {
    if (dense_) {
      if (t < min_) return std::nullopt;
      const auto off = static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(min_);
      if (off >= table_.size() || table_[off] == kAbsent) return std::nullopt;
      return table_[off];
    }
    auto it = map_.find(t);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  bool dense() const { return dense_; }

 private:
  bool dense_ = false;
  Tag min_{};
  std::vector<std::uint32_t> table_;
  std::unordered_map<Tag, std::uint32_t> map_;
};

template <class Tag>
struct ImportBlock {
  ElementType type;
  std::span<const Tag> node_tags;  // nodes-per-cell tags per cell, in the import's node order
  std::span<const Tag> cell_tags;  // empty, or one per cell
  std::span<const std::string> groups;
};

template <class Tag>
struct ImportNodeField {
  std::vector<std::string> components;
  std::span<const Tag> node_tags;
  std::span<const double> values;  // node-major
};

// An external Gauss rule of one element type, its reference nodes numbered in the import's order.
struct ImportGaussRule {
  ElementType type;
  std::span<const double> ref_nodes;
  std::span<const double> xi;
  std::span<const double> weights;
};

template <class Tag>
struct ImportCellField {
  std::vector<std::string> components;
  std::span<const Tag> cell_tags;
  std::span<const double> values;  // per cell in tag order: C values, or C per point of its type's rule
  bool per_cell = true;            // the "cell" layout; otherwise the rules below
  std::vector<ImportGaussRule> rules;
};

struct ImportResult {
  std::vector<std::pair<std::string, Mesh>> meshes;
  std::vector<NodeField> node_fields;
  std::vector<ElementField> element_fields;
};

template <class Tag>
ImportResult import_from_arrays(const CoordsHandle& coords, std::span<const Tag> node_tags,
                                std::span<const double> node_coords, std::span<const ImportBlock<Tag>> blocks,
                                std::span<const ImportNodeField<Tag>> node_fields,
                                std::span<const ImportCellField<Tag>> cell_fields, NodeOrder order);

}  // namespace pym
