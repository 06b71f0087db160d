// Words of the model operations.
#pragma once
#include <optional>
#include <string>

#include "models/physics.hpp"

namespace pym {

// Absent, "=" or "==": Equal; ">=" or "≥": GreaterEqual; "<=" or "≤": LessEqual (byte for byte).
// Anything else fails with "unknown relation sense 'w' (expected '=', '>=' or '<=')".
RelationSense parse_relation_sense(const std::optional<std::string>& word);

}  // namespace pym
