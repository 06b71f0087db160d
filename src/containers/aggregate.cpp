/*
 * Turns a zone count other than one, zero included, into a failure naming the aggregate and its
 * zones.
 */
#include "containers/aggregate.hpp"

#include <string>

#include "base/error.hpp"

namespace pym {

void check_unitary(const AggregateNames& names, std::size_t count) {
  if (count == 1) return;
  fail("expected a unitary " + std::string(names.name) + " (exactly one " + std::string(names.zones) + "), found " +
       std::to_string(count));
}

}  // namespace pym
