/*
 * Looks up the constant table of an element type, by the type itself or by its gmsh code, and
 * hands out node orders and corner lists borrowed from it. Lookups by type index one array of
 * pointers, so the order of that array must follow both ElementType and kElementTypeNames. A gmsh
 * code is found by scanning the same array; an unknown one gives either an empty result or an
 * error listing the supported codes.
 */
#include "atoms/element_kind/element_kind.hpp"

#include <string>

namespace pym {

// One constant per kind, each defined in its own file.
extern const ElementKind kPoi1Kind, kSeg2Kind, kTri3Kind, kQua4Kind, kTet4Kind, kPenta6Kind, kPyra5Kind,
    kHex8Kind, kSeg3Kind, kTri6Kind, kQua8Kind, kTet10Kind, kPenta15Kind, kHex20Kind, kQua9Kind, kHex27Kind;

namespace {

// The catalogue, indexed by ElementType value.
constexpr auto kCatalogue = std::to_array<const ElementKind*>({
    &kPoi1Kind, &kSeg2Kind,   &kTri3Kind,   &kQua4Kind,   &kTet4Kind,  &kPenta6Kind, &kPyra5Kind, &kHex8Kind,
    &kSeg3Kind, &kTri6Kind,   &kQua8Kind,   &kTet10Kind,  &kPenta15Kind, &kHex20Kind, &kQua9Kind, &kHex27Kind});
// Checks the number of entries only: two swapped kinds would still compile, so keep the order by
// hand.
static_assert(kCatalogue.size() == kElementTypeCount, "one kind per element type");

// As long as the largest cell, so a prefix of it serves every kind; static storage keeps the
// returned spans valid.
constexpr auto kIdentity = [] {
  std::array<LocalIndex, kMaxNodesPerCell> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<LocalIndex>(i);
  return a;
}();

}  // namespace

const ElementKind& element_kind(ElementType type) {
  const auto i = static_cast<std::size_t>(type);
  PYM_ASSERT(i < kCatalogue.size(), "element_kind: element type out of range");
  return *kCatalogue[i];
}

std::optional<ElementType> element_type_from_gmsh(std::uint32_t code) {
  for (const ElementKind* k : kCatalogue)
    if (k->gmsh_type() == code) return k->index();
  return std::nullopt;
}

ElementType ElementKind::from_gmsh_code(std::uint32_t code) {
  if (auto t = element_type_from_gmsh(code)) return *t;
  fail_unsupported_gmsh_code(code);
}

// Takes 64 bits so that a code too wide for the lookup can still be reported in full.
void fail_unsupported_gmsh_code(std::uint64_t code) {
  std::string msg = "gmsh: unsupported element type " + std::to_string(code) + " (supported: ";
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
    if (i) msg += ", ";
    msg += std::to_string(kCatalogue[i]->gmsh_type()) + "=" + std::string(kElementTypeNames[i]);
  }
  fail(msg + ")");
}

std::span<const LocalIndex> element_kind_table_slice(NodeOrder order, ElementType type) {
  const ElementKind& k = element_kind(type);
  switch (order) {
    case NodeOrder::Pymavlor: return std::span<const LocalIndex>(kIdentity).first(k.node_count());
    case NodeOrder::Gmsh: return k.gmsh_node_order();
    case NodeOrder::Med: return k.med_node_order();
  }
  // Reached only by a value that is none of the enumerators.
  panic("element_kind_table_slice: node order out of range");
}

std::vector<std::span<const LocalIndex>> corner_node_slices(std::span<const Side> sides) {
  std::vector<std::span<const LocalIndex>> out;
  out.reserve(sides.size());
  for (const Side& s : sides) {
    const std::size_t c = element_kind(s.type).corner_count();
    PYM_ASSERT(s.nodes.size() >= c, "corner_node_slices: node list shorter than its corner count");
    // Relies on corners coming first: a QUA8 side of eight nodes keeps its first four.
    out.push_back(s.nodes.first(c));
  }
  return out;
}

}  // namespace pym
