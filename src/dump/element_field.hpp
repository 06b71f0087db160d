// Text views (repr, str, dump) of element-field zones and element fields.
#pragma once
#include <string>

#include "containers/element_field.hpp"
#include "dump/table.hpp"

namespace pym {

// "SubElementField { support: H, cell_count: c, gauss_count: g, components: ["a", "b"] }"
std::string sub_element_field_repr(const SubElementField& z);
// "SubElementField: c cell(s) × g gauss × n component(s) [a, b]"
std::string sub_element_field_str(const SubElementField& z);
// The summary, the support line and one table row per (cell, Gauss point).
std::string sub_element_field_dump_text(const SubElementField& z, const DumpOptions& opt);

// The same on a handle, under its read lock.
std::string sub_element_field_repr(const SubElementFieldHandle& h);
std::string sub_element_field_str(const SubElementFieldHandle& h);
std::string sub_element_field_dump_text(const SubElementFieldHandle& h, const DumpOptions& opt);

// Each zone read-locked in turn while its text is built.
std::string element_field_repr(const ElementField& f);
std::string element_field_str(const ElementField& f);
std::string element_field_dump_text(const ElementField& f, const DumpOptions& opt);

}  // namespace pym
