/*
 * Turns evolution curves and whole evolutions into summary lines and tables. The _locked functions
 * do the formatting and rely on the caller's read lock; the handle versions take that lock and
 * forward to them. The Evolution functions pass the handle versions to the shared aggregate
 * helpers, so those must not be given a _locked one.
 */
#include "dump/evolution.hpp"

#include <algorithm>

namespace pym {

namespace {

// The kind word of the first sample; "none" for a curve without samples.
const char* kind_word(const SubEvolution& c) {
  const auto k = c.kind();
  return k ? value_kind_name(*k) : "none";
}

std::string sample_text(const EvolutionValue& v, const DumpOptions& opt) {
  if (const double* y = std::get_if<double>(&v)) return table_real(*y, opt);
  if (const auto* z = std::get_if<SubNodeField>(&v)) {
    return "SubNodeField(" + std::to_string(z->node_count()) + " node(s))";
  }
  // The last alternative is fetched with std::get, which throws std::bad_variant_access on a
  // mismatch, so a new kind of value needs its own branch above.
  return "SubElementField(" + std::to_string(std::get<SubElementField>(v).cell_count()) + " cell(s))";
}

}  // namespace

std::string sub_evolution_str_locked(const SubEvolution& c) {
  return "SubEvolution: " + std::to_string(c.size()) + " sample(s), " + kind_word(c) +
         " value(s), out_of_range=" + out_of_range_word(c.out_of_range());
}

std::string sub_evolution_repr_locked(const SubEvolution& c) {
  return "SubEvolution { samples: " + std::to_string(c.size()) + ", kind: " + quoted(kind_word(c)) +
         ", out_of_range: " + quoted(out_of_range_word(c.out_of_range())) + " }";
}

std::string sub_evolution_dump_locked(const SubEvolution& c, const DumpOptions& opt) {
  const auto xs = c.abscissas();
  const auto& ys = c.values();
  // The shorter length bounds the table, so row r is a valid index into both sequences.
  const std::size_t rows = std::min(xs.size(), ys.size());
  const std::string table = dump_table(
      {"abscissa", "value"}, rows,
      [&](std::size_t r, std::size_t cells, TableRow& out) {
        out.push_back(table_real(xs[r], opt));
        if (cells > 1) out.push_back(sample_text(ys[r], opt));
      },
      opt);
  return sub_evolution_str_locked(c) + "\n" + table;
}

// The temporary returned by read() lives to the end of the full expression, so the lock is held
// until the text is complete.
std::string sub_evolution_str(const SubEvolutionHandle& h) { return sub_evolution_str_locked(*h.read()); }
std::string sub_evolution_repr(const SubEvolutionHandle& h) { return sub_evolution_repr_locked(*h.read()); }
std::string sub_evolution_dump_text(const SubEvolutionHandle& h, const DumpOptions& opt) {
  return sub_evolution_dump_locked(*h.read(), opt);
}

std::string evolution_str(const Evolution& e) { return aggregate_str("Evolution", e, "sub-evolution(s)"); }

std::string evolution_repr(const Evolution& e) {
  return aggregate_repr("Evolution", e, [](const SubEvolutionHandle& h) { return sub_evolution_repr(h); });
}

std::string evolution_dump_text(const Evolution& e, const DumpOptions& opt) {
  // This name has a single overload, so it can be passed directly without a lambda.
  return aggregate_dump_text(evolution_str(e), e, opt, sub_evolution_dump_text);
}

}  // namespace pym
