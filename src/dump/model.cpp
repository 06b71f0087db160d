/*
 * Builds the texts of sub-models from the physics record each one holds, and those of models from
 * their sub-models. The aggregate templates do the model-level work, calling back into the
 * sub-model functions, which lock one sub-model at a time.
 */
#include "dump/model.hpp"

#include <cctype>

namespace pym {

namespace {

// "Mechanical", "Thermal", … as structured forms write a nature.
std::string nature_name(PhysicsCategory c) {
  // std::toupper is undefined for negative values other than EOF, so the character goes through
  // unsigned char first.
  std::string s(physics_category_word(c));
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

std::string natures(const Physics& p) {
  std::vector<std::string> names;
  for (PhysicsCategory c : p.physics()) names.push_back(nature_name(c));
  return bracket_list(names);
}

// Removes trailing whitespace only; a text made of nothing else becomes empty.
std::string rstrip(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

}  // namespace

std::string sub_model_str(const SubModelHandle& h) { return h.read()->record().type_label(); }

std::string sub_model_repr(const SubModelHandle& h) {
  const auto sub = h.read();
  return "SubModel { kind: " + quoted(sub->kind().name()) + ", physics: " + natures(sub->record()) + " }";
}

// The description is stripped so that the physics line follows it directly, whether or not it
// ended in a line break. The options are unused, as there is no table to cut.
std::string sub_model_dump_text(const SubModelHandle& h, const DumpOptions&) {
  const auto sub = h.read();
  return rstrip(sub->record().describe()) + "\n  physics: " + natures(sub->record());
}

std::string model_str(const Model& m) { return aggregate_str("Model", m, "sub-model(s)"); }

std::string model_repr(const Model& m) {
  return aggregate_repr("Model", m, [](const SubModelHandle& h) { return sub_model_repr(h); });
}

std::string model_dump_text(const Model& m, const DumpOptions& opt) {
  return aggregate_dump_text(model_str(m), m, opt, sub_model_dump_text);
}

}  // namespace pym
