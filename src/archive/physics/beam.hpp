// The record both beams share: fespace, support, configuration.
#pragma once
#include <string_view>

#include "archive/physics_record.hpp"
#include "models/beam/record.hpp"

namespace pym::archive {

// The fields; while loading, `build` (the theory's builder) checks the space as it does when a
// beam is made, then the configuration and support are checked against the space.
BeamRecord::Setup beam_fields(Fields<BeamRecord>& f);
void check_beam(const BeamRecord::Setup& setup, SubModelHandle (*build)(const SubSpaceHandle&), std::string_view who);

}  // namespace pym::archive
