// Python classes SubModel and Model.
#pragma once
#include "models/model.hpp"
#include "models/sub_model.hpp"
#include "py/binding/types.hpp"

PYM_CLASS_NAME(pym::SubModelHandle, "SubModel");
PYM_CLASS_NAME(pym::Model, "Model");
