// Python classes SubEvolution and Evolution.
#pragma once
#include "containers/evolution.hpp"
#include "py/binding/types.hpp"

PYM_CLASS_NAME(pym::SubEvolutionHandle, "SubEvolution");
PYM_CLASS_NAME(pym::Evolution, "Evolution");
