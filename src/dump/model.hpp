// Text views (repr, str, dump) of sub-models and models.
#pragma once
#include <string>

#include "dump/table.hpp"
#include "models/model.hpp"

namespace pym {

std::string sub_model_str(const SubModelHandle& h);   // the physics' type label
std::string sub_model_repr(const SubModelHandle& h);  // SubModel { kind: "…", physics: [Thermal] }
std::string sub_model_dump_text(const SubModelHandle& h, const DumpOptions& opt);

std::string model_str(const Model& m);
std::string model_repr(const Model& m);
std::string model_dump_text(const Model& m, const DumpOptions& opt);

}  // namespace pym
