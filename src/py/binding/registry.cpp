#include "py/binding/python.hpp"
#include "py/binding/registry.hpp"

#include "py/binding/convert.hpp"
#include "py/binding/dispatch.hpp"
#include "py/binding/types.hpp"

namespace pym::py {

const std::array<std::string_view, 134> kFunctionOrder = {
    "spill_stats", "save", "load", "solve", "solve_eliminate", "solve_unilateral", "heat_conduction", "fick",
    "radiation", "interface_transfer", "boundary_transfer", "truss", "elasticity", "plasticity_perfect",
    "plasticity_isotropic", "drucker_prager", "ottosen", "creep_norton", "creep_blackburn", "creep_lemaitre",
    "viscoplasticity_chaboche", "viscoplasticity_lemaitre_chaboche", "damage_tc", "damage_sic_sic", "gurson",
    "mazars", "bernoulli", "shell", "timoshenko", "dirichlet", "mpc", "embedded", "contact", "from_live_nodes",
    "line", "circle", "arc", "sweep", "transfinite", "sweep_solid", "extrude", "revolve", "translate", "rotate",
    "symmetry_point", "symmetry_line", "symmetry_plane", "to_quadratic", "convert", "copy", "triangulate_volume",
    "triangulate_surface", "cleanup", "grid_surface", "grid_surface2", "merge_triangles", "regularize",
    "pave_surface", "pave_volume", "poi1_from_nodes", "to_poi1", "barycenter", "border", "skin", "orient", "invert",
    "chain", "merge_nodes", "elements_on", "points_in_sphere", "points_on_sphere", "points_on_plane",
    "points_below_plane", "points_on_line", "points_in_cylinder", "points_on_cylinder", "points_in_cone",
    "points_on_cone", "points_in_torus", "points_on_torus", "from_arrays", "element_type_from_gmsh",
    "gauss_to_external", "match_gauss", "read_gmsh", "read_gmsh_str", "export_vtk", "to_arrays", "consolidate_mesh",
    "consolidate_node", "consolidate_element", "positions", "set_positions", "displace", "restrict", "restrict_like",
    "select", "mask_node", "mask_element", "merge", "gradient", "deformation", "interp_to_gauss", "thermal_strain",
    "beam_deformation", "shell_deformation", "divergence", "integral", "xty", "xtx", "psca", "abs", "sqrt", "exp",
    "log", "log10", "cos", "sin", "tan", "sinh", "cosh", "tanh", "stiffness", "mass", "lump", "geometric", "tangent",
    "flux", "internal_forces", "external_forces", "integrate_behavior", "sub_material_field", "material_field",
    "material_field_per_sub_model"};

const std::array<std::string_view, 19> kClassOrder = {
    "Coords", "Node", "SubMesh", "Mesh", "Cell", "Element", "SubNodeField", "NodeField", "SubFiniteElementSpace",
    "FiniteElementSpace", "SubElementField", "ElementField", "SubMatrix", "Matrix", "SubModel", "Model",
    "SubEvolution", "Evolution", "Array"};

namespace {

void add_attribute(PyObject* module, const char* name, PyObject* value_new_ref) {
  Ref value(value_new_ref);
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
    all = own(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw_python_error();
  } else if (!PyList_Check(all.get())) {
    not_an_instance(all.get(), "list");
  }
  Ref n = own(PyUnicode_FromString(name));
  if (PyList_Append(all.get(), n.get()) < 0) {
    PyErr_Clear();
    throw Panic("could not append __name__ to __all__");
  }
  if (PyObject_SetAttrString(module, name, value.get()) < 0) throw_python_error();
}

}  // namespace

int exec_module(PyObject* module) {
  return guard_int([&] {
    if (!PyModule_Check(module)) not_an_instance(module, "module");
    add_attribute(module, "__version__", from_text("0.10.0"));
    {
      static const char* const features[] = {"python-api", "extension-module", "viz", "viz-interactive", "abi3",
                                             "spill"};
      Ref t(PyTuple_New(6));
      if (!t) {
        PyErr_Clear();
        throw Panic("could not allocate the __features__ tuple");
      }
      for (int i = 0; i < 6; ++i) PyTuple_SetItem(t.get(), i, from_text(features[i]));
      add_attribute(module, "__features__", t.release());
    }
    Ref modname = own(PyObject_GetAttrString(module, "__name__"));
    for (std::string_view name : kFunctionOrder) {
      const PyMethodDef* def = find_function(name);
      if (!def) continue;  // registered once its body exists
      Ref f = own(PyCFunction_NewEx(const_cast<PyMethodDef*>(def), module, modname.get()));
      Ref fname = own(PyObject_GetAttrString(f.get(), "__name__"));
      const std::string n = to_text(fname.get());
      add_attribute(module, n.c_str(), f.release());
    }
    for (std::string_view name : kClassOrder) {
      if (!class_declared(name)) continue;
      PyTypeObject* t = type_object(name);
      add_attribute(module, class_record(std::string(name).c_str()).name, Py_NewRef(reinterpret_cast<PyObject*>(t)));
    }
    return 0;
  });
}

}  // namespace pym::py
