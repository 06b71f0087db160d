// Text views (repr, str, dump) of sub-spaces, spaces and elements.
#pragma once
#include <string>

#include "containers/finite_element_space/element.hpp"
#include "containers/finite_element_space/finite_element_space.hpp"
#include "containers/finite_element_space/sub_space.hpp"
#include "dump/table.hpp"

namespace pym {

std::string sub_space_repr(const SubSpaceHandle& s);
std::string sub_space_str(const SubSpaceHandle& s);
std::string sub_space_dump_text(const SubSpaceHandle& s, const DumpOptions& opt);

std::string space_repr(const FiniteElementSpace& f);
std::string space_str(const FiniteElementSpace& f);
std::string space_dump_text(const FiniteElementSpace& f, const DumpOptions& opt);

std::string element_repr(const Element& e);
std::string element_str(const Element& e);
std::string element_dump_text(const Element& e, const DumpOptions& opt);

// "Lagrange1", "Gauss", …: the forms structured texts show.
std::string_view interpolation_debug_name(Interpolation i);
std::string_view quadrature_debug_name(Quadrature q);

}  // namespace pym
