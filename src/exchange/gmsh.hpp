// The gmsh mesh file reader (MSH 2.2 and 4.1, ASCII and binary) and the import of a file's
// elements into meshes by physical group.
//
// The reader is a pure function of the file's bytes. Everything in the file is outside input:
// counts, tags and sizes are checked before use, storage grows as the data arrives (never from
// a count alone), and a malformed, truncated or garbled file ends in an Error "gmsh: …".
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atoms/element_type.hpp"
#include "containers/mesh.hpp"
#include "atoms/coords.hpp"

namespace pym {

// What a file holds: nodes by tag and elements in file order with their physical groups.
struct MshData {
  // Elements in file order, as runs of consecutive elements of one type and one group list.
  struct Run {
    ElementType type;
    std::uint32_t groups;  // index into group_lists
    std::size_t first;     // offset of the run's first node tag in node_tags
    std::size_t count;     // elements in the run
  };

  // Ascending node tags, each once (a tag read twice in one $Nodes section is refused; a later
  // section replaces an earlier one), and x, y, z per tag.
  std::vector<std::uint64_t> tags;
  std::vector<double> xyz;
  // Distinct group-name lists, never empty ("<ungrouped>" for an element of no group).
  std::vector<std::vector<std::string>> group_lists;
  std::vector<Run> runs;
  // Node tags of every element, in gmsh's numbering inside each element.
  std::vector<std::uint64_t> node_tags;

  std::size_t element_count() const;
};

MshData parse_msh(std::span<const char> bytes);

// The start of a file (its first kMshHead bytes) looked at before the rest is read: a NUL byte
// before the first "$MeshFormat" line fails with "gmsh: not a .msh file (a NUL byte comes before
// the $MeshFormat line)"; text without that line yet passes.
inline constexpr std::size_t kMshHead = std::size_t{1} << 16;
void check_msh_head(std::span<const char> head);

// The text between double quotes, escaped as messages show a token.
std::string msh_quoted(std::string_view text);

// The meshes of a gmsh file by physical group, on `coords`, in order of first appearance of
// each group. Nothing is added to the registry when the import fails.
std::vector<std::pair<std::string, Mesh>> import_gmsh(const CoordsHandle& coords, std::span<const char> bytes);

}  // namespace pym
