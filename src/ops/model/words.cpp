/*
 * Maps a relation sign, ASCII or Unicode, to its enum value; no word means Equal, while an empty
 * or unlisted one fails.
 */
#include "ops/model/words.hpp"

#include "base/error.hpp"

namespace pym {

RelationSense parse_relation_sense(const std::optional<std::string>& word) {
  if (!word || *word == "=" || *word == "==") return RelationSense::Equal;
  if (*word == ">=" || *word == "\u2265") return RelationSense::GreaterEqual;
  if (*word == "<=" || *word == "\u2264") return RelationSense::LessEqual;
  fail("unknown relation sense '" + *word + "' (expected '=', '>=' or '<=')");
}

}  // namespace pym
