// Text views (repr, str, dump) of node-field zones and node fields.
#pragma once
#include <string>

#include "containers/node_field.hpp"
#include "dump/table.hpp"

namespace pym {

// A zone's texts; the caller holds the zone's read lock.
std::string sub_node_field_repr_locked(const SubNodeField& z);
std::string sub_node_field_str_locked(const SubNodeField& z);
std::string sub_node_field_dump_locked(const SubNodeField& z, const DumpOptions& opt);

// The same, each under the zone's read lock.
std::string sub_node_field_repr(const SubNodeFieldHandle& h);
std::string sub_node_field_str(const SubNodeFieldHandle& h);
std::string sub_node_field_dump_text(const SubNodeFieldHandle& h, const DumpOptions& opt);

// Aggregate texts; each zone is read-locked in turn.
std::string node_field_repr(const NodeField& f);
std::string node_field_str(const NodeField& f);
std::string node_field_dump_text(const NodeField& f, const DumpOptions& opt);

}  // namespace pym
