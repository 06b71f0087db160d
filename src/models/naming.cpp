/*
 * Builds the strings by which physics name their variables and describe themselves. The naming
 * functions combine a prefix with axis letters or existing names, and multiplier_variables applies
 * the rule backwards, from a multiplier's name to that of its imposed value. The text functions
 * assemble labels and descriptions from such names. None of them keeps state, but those that take
 * a space or support handle read-lock it while they query it.
 */
#include "models/naming.hpp"

#include "atoms/element_kind/interpolation.hpp"
#include "atoms/element_type.hpp"
#include "base/error.hpp"

namespace pym {
namespace {

// multiplier_name adds this prefix and multiplier_variables strips it, so both must use the same
// constant to stay inverse.
constexpr std::string_view kMultiplierPrefix = "lambda_";

std::string joined(std::span<const std::string> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

// The view refers to static storage, so it stays valid after the call. Valid axes are 0 to 2.
std::string_view axis_letter(std::size_t axis) {
  static constexpr std::string_view kLetters[] = {"x", "y", "z"};
  PYM_ASSERT(axis < 3, "axis_letter: axis past the third");
  return kLetters[axis];
}

// Prefix "u" and dim 2 give {"ux", "uy"}. A dim of 0 gives an empty list, and one above 3 trips
// the assertion in axis_letter.
std::vector<std::string> axis_names(std::string_view prefix, std::size_t dim) {
  std::vector<std::string> out;
  out.reserve(dim);
  for (std::size_t a = 0; a < dim; ++a) out.push_back(std::string(prefix) + std::string(axis_letter(a)));
  return out;
}

std::vector<std::string> prefixed_names(std::string_view prefix, std::span<const std::string> names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(std::string(prefix) + n);
  return out;
}

std::vector<std::string> tensor_component_names(std::string_view prefix, std::size_t dim) {
  PYM_ASSERT(dim <= 3, "tensor_component_names: dimension past 3");
  std::vector<std::string> out;
  out.reserve(dim * (dim + 1) / 2);
  // Starting j at i keeps one name per symmetric pair, row by row. Prefix "s" and dim 3 give s_xx,
  // s_xy, s_xz, s_yy, s_yz, s_zz, the 3 * 4 / 2 = 6 names reserved above.
  for (std::size_t i = 0; i < dim; ++i)
    for (std::size_t j = i; j < dim; ++j)
      out.push_back(std::string(prefix) + "_" + std::string(axis_letter(i)) + std::string(axis_letter(j)));
  return out;
}

std::string multiplier_name(std::string_view variable) { return std::string(kMultiplierPrefix) + std::string(variable); }
std::string imposed_value_name(std::string_view variable) { return "imposed_" + std::string(variable); }

// All or nothing: a single name without the prefix discards the pairs gathered so far.
// {"lambda_ux"} gives the primal "lambda_ux" and the dual "imposed_ux". An empty input returns a
// value holding two empty lists, not nullopt.
std::optional<VariableNames> multiplier_variables(std::span<const std::string> primals) {
  VariableNames out;
  for (const std::string& p : primals) {
    // A name shorter than the prefix compares unequal, so no separate length test is needed before
    // the substr below.
    if (p.compare(0, kMultiplierPrefix.size(), kMultiplierPrefix) != 0) return std::nullopt;
    out.primals.push_back(p);
    out.duals.push_back(imposed_value_name(std::string_view(p).substr(kMultiplierPrefix.size())));
  }
  return out;
}

// ---- Texts ----

std::string plain_type_label(std::string_view name) { return "SubModel<" + std::string(name) + ">"; }

std::string space_words(const SubSpaceHandle& space) {
  // The guard is held until the text is complete, so its parts describe one state of the space.
  const auto s = space.read();
  return "SubFiniteElementSpace<" + std::string(element_type_name(s->element_type())) + ", " +
         std::string(interpolation_name(s->interpolation())) + ", " + std::string(quadrature_name(s->quadrature())) +
         "> over " + std::to_string(s->cell_count()) + " cell(s)";
}

// Counts cells, which equals the node count when each cell holds one node, as in a POI1 submesh.
std::size_t support_node_count(const SubMeshHandle& support) { return support.read()->cell_count(); }

// Starts with a line break and ends without one, so it can directly follow a label, and whatever
// is appended must bring its own break.
std::string variable_lines(std::span<const std::string> primals, std::span<const std::string> duals) {
  return "\n  primal var(s): " + joined(primals) + "\n  dual var(s):   " + joined(duals);
}

std::string describe_submodel(std::string_view head, std::span<const std::string> primals,
                              std::span<const std::string> duals, std::size_t support_nodes) {
  return plain_type_label(head) + variable_lines(primals, duals) + "\n  support: " + std::to_string(support_nodes) +
         " node(s)";
}

// Without details the bare name is returned, with no empty parentheses; a kind named "Mpc" with
// details "a" and "b" gives "Mpc(a, b)".
std::string describe_head(const PhysicsKind& kind, std::span<const std::string_view> details) {
  std::string out(kind.name());
  if (details.empty()) return out;
  out += '(';
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (i > 0) out += ", ";
    out += details[i];
  }
  out += ')';
  return out;
}

}  // namespace pym
