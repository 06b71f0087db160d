import importlib
import subprocess
import sys

import pymavlor

FUNCTIONS = (
    "spill_stats save load solve solve_eliminate solve_unilateral heat_conduction fick radiation "
    "interface_transfer boundary_transfer truss elasticity plasticity_perfect plasticity_isotropic drucker_prager "
    "ottosen creep_norton creep_blackburn creep_lemaitre viscoplasticity_chaboche viscoplasticity_lemaitre_chaboche "
    "damage_tc damage_sic_sic gurson mazars bernoulli shell timoshenko dirichlet mpc embedded contact from_live_nodes "
    "line circle arc sweep transfinite sweep_solid extrude revolve translate rotate symmetry_point symmetry_line "
    "symmetry_plane to_quadratic convert copy triangulate_volume triangulate_surface cleanup grid_surface "
    "grid_surface2 merge_triangles regularize pave_surface pave_volume poi1_from_nodes to_poi1 barycenter border "
    "skin orient invert chain merge_nodes elements_on points_in_sphere points_on_sphere points_on_plane "
    "points_below_plane points_on_line points_in_cylinder points_on_cylinder points_in_cone points_on_cone "
    "points_in_torus points_on_torus from_arrays element_type_from_gmsh gauss_to_external match_gauss read_gmsh "
    "read_gmsh_str export_vtk to_arrays consolidate_mesh consolidate_node consolidate_element positions "
    "set_positions displace restrict restrict_like select mask_node mask_element merge gradient deformation "
    "interp_to_gauss thermal_strain beam_deformation shell_deformation divergence integral xty xtx psca abs sqrt "
    "exp log log10 cos sin tan sinh cosh tanh stiffness mass lump geometric tangent flux internal_forces "
    "external_forces integrate_behavior sub_material_field material_field material_field_per_sub_model"
).split()
CLASSES = (
    "Coords Node SubMesh Mesh Cell Element SubNodeField NodeField SubFiniteElementSpace FiniteElementSpace "
    "SubElementField ElementField SubMatrix Matrix SubModel Model SubEvolution Evolution Array"
).split()


def test_version_and_features(pm):
    assert pm.__version__ == "0.10.0"
    assert pm.__features__ == ("python-api", "extension-module", "viz", "viz-interactive", "abi3", "spill")
    assert type(pm.__features__) is tuple


def test_all_follows_registration_order(pm):
    assert len(FUNCTIONS) == 134 and len(CLASSES) == 19
    names = pm.__all__
    assert names[:3] == ["__version__", "__features__", "spill_stats"]
    full = ["__version__", "__features__"] + FUNCTIONS + CLASSES
    # Whatever is registered appears in the full order, and nothing else does.
    assert names == [n for n in full if n in names]
    for n in names:
        assert hasattr(pm, n)
    assert names[-1] == "Array"
    # The package re-exports everything, version and features included.
    for n in names:
        assert getattr(pymavlor, n) is getattr(pm, n)


def test_spill_stats(pm, monkeypatch):
    monkeypatch.setenv("PYMAVLOR_SPILL_DIR", "/tmp")
    monkeypatch.setenv("PYMAVLOR_SPILL_MIN", "1")
    for _ in range(2):
        s = pm.spill_stats()
        assert list(s.items()) == [("threshold", None), ("count", 0), ("largest", 0), ("live", 0), ("peak", 0)]
    assert pm.spill_stats.__self__ is pm
    assert pm.spill_stats.__module__ == pm.__name__
    assert pm.spill_stats.__text_signature__ == "()"
    try:
        pm.spill_stats(1)
    except TypeError as e:
        assert "takes no arguments" in str(e)
    else:
        raise AssertionError("spill_stats accepted an argument")


def test_classes_report_builtins(pm):
    assert pm.Array.__module__ == "builtins"
    assert pm.Array.__name__ == "Array"


def test_import_as_top_level_and_again():
    # A fresh interpreter: importing the extension by its own name, then again after removal.
    code = (
        "import importlib, sys, pymavlor\n"
        "import pymavlor._pymavlor as a\n"
        "sys.modules['_pymavlor'] = a\n"
        "del sys.modules['pymavlor._pymavlor']\n"
        "b = importlib.import_module('pymavlor._pymavlor')\n"
        "assert a is not b and a.Array is b.Array and a.__all__ == b.__all__\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
