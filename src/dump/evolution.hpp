// Text views (repr, str, dump) of evolution curves and evolutions.
#pragma once
#include <string>

#include "containers/evolution.hpp"
#include "dump/table.hpp"

namespace pym {

// A curve's texts; the caller holds its read lock.
// "SubEvolution: 3 sample(s), scalar value(s), out_of_range=clamp"
std::string sub_evolution_str_locked(const SubEvolution& c);
// SubEvolution { samples: 3, kind: "scalar", out_of_range: "clamp" }
std::string sub_evolution_repr_locked(const SubEvolution& c);
// The summary, then the table of abscissas and values (a zone shows as its size).
std::string sub_evolution_dump_locked(const SubEvolution& c, const DumpOptions& opt);

// The same, each under the curve's read lock.
std::string sub_evolution_str(const SubEvolutionHandle& h);
std::string sub_evolution_repr(const SubEvolutionHandle& h);
std::string sub_evolution_dump_text(const SubEvolutionHandle& h, const DumpOptions& opt);

// Aggregate texts; each curve is read-locked in turn.
std::string evolution_str(const Evolution& e);
std::string evolution_repr(const Evolution& e);
std::string evolution_dump_text(const Evolution& e, const DumpOptions& opt);

}  // namespace pym
