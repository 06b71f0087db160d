"""Element kinds against gmsh's own reference elements and numpy's Gauss-Legendre rules.

The C++ tool `element_kind_dump` prints every kind's reference nodes, node orders, Gauss rules and
shape functions at a few points; gmsh answers the same questions for its element types.
"""
import itertools
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("PYMAVLOR_BUILD", "build/release"))
TOOL = (BUILD if BUILD.is_absolute() else ROOT / BUILD) / "tools" / "element_kind_dump"

NAMES = ["POI1", "SEG2", "TRI3", "QUA4", "TET4", "PENTA6", "PYRA5", "HEX8",
         "SEG3", "TRI6", "QUA8", "TET10", "PENTA15", "HEX20", "QUA9", "HEX27"]
FRAMED = [n for n in NAMES if n != "POI1"]
PRISMS = {"PENTA6", "PENTA15"}


@pytest.fixture(scope="module")
def kinds():
    if not TOOL.exists():
        pytest.skip(f"{TOOL} is not built (configure with -DPYMAVLOR_TESTS=ON, or set PYMAVLOR_BUILD)")
    out = subprocess.run([str(TOOL)], check=True, capture_output=True, text=True).stdout
    return {k["name"]: k for k in json.loads(out)["kinds"]}


def to_gmsh(name, xi):
    """Our reference point as gmsh's (u, v, w): the prisms run w over [-1, 1], ours zeta over [0, 1]."""
    p = np.zeros(3)
    p[: len(xi)] = xi
    if name in PRISMS:
        p[2] = 2.0 * p[2] - 1.0
    return p


def gmsh_nodes_in_our_frame(gmsh, kind):
    _, dim, _, n, coords, _ = gmsh.model.mesh.getElementProperties(kind["gmsh_type"])
    nodes = np.asarray(coords, dtype=float).reshape(n, -1)[:, :dim]
    if kind["name"] in PRISMS:
        nodes[:, 2] = (nodes[:, 2] + 1.0) / 2.0
    return nodes


@pytest.mark.parametrize("name", NAMES)
def test_type_codes_and_counts(kinds, gmsh, name):
    k = kinds[name]
    _, dim, order, n, _, primary = gmsh.model.mesh.getElementProperties(k["gmsh_type"])
    assert (dim, n, primary) == (k["dimension"], k["node_count"], k["corner_count"])
    assert order == (0 if name == "POI1" else k["degree_code"] + 1)
    for key in ("gmsh_node_order", "med_node_order", "reversed_order"):
        assert sorted(k[key]) == list(range(k["node_count"])), key


@pytest.mark.parametrize("name", FRAMED)
def test_reference_nodes_through_the_gmsh_order(kinds, gmsh, name):
    k = kinds[name]
    ours = np.asarray(k["reference_nodes"], dtype=float)
    theirs = gmsh_nodes_in_our_frame(gmsh, k)
    np.testing.assert_array_equal(ours, theirs[k["gmsh_node_order"]])


@pytest.mark.parametrize("name", FRAMED)
def test_shape_functions_match_gmsh(kinds, gmsh, name):
    k = kinds[name]
    n, d = k["node_count"], k["dimension"]
    order = k["gmsh_node_order"]
    local = np.concatenate([to_gmsh(name, p) for p in k["points"]])
    _, values, _ = gmsh.model.mesh.getBasisFunctions(k["gmsh_type"], local, "Lagrange")
    _, grads, _ = gmsh.model.mesh.getBasisFunctions(k["gmsh_type"], local, "GradLagrange")
    values = np.asarray(values).reshape(len(k["points"]), n)
    grads = np.asarray(grads).reshape(len(k["points"]), n, 3)[:, :, :d].copy()
    if name in PRISMS:
        grads[:, :, 2] *= 2.0  # d/dzeta = 2 d/dw
    for p in range(len(k["points"])):
        np.testing.assert_allclose(k["values"][p], values[p][order], rtol=0, atol=1e-13)
        np.testing.assert_allclose(k["derivatives"][p], grads[p][order], rtol=0, atol=1e-12)


def legendre(n):
    x, w = np.polynomial.legendre.leggauss(n)
    return x, w


@pytest.mark.parametrize("name,n", [("SEG2", 2), ("SEG3", 3)])
def test_line_rules_are_gauss_legendre(kinds, name, n):
    rule = kinds[name]["gauss_rule"]
    x, w = legendre(n)
    np.testing.assert_allclose(np.ravel(rule["points"]), x, rtol=0, atol=2e-16)
    np.testing.assert_allclose(rule["weights"], w, rtol=0, atol=4e-16)


@pytest.mark.parametrize("name,n,dim", [("HEX8", 2, 3), ("QUA8", 3, 2), ("QUA9", 3, 2), ("HEX20", 3, 3), ("HEX27", 3, 3)])
def test_tensor_rules_run_xi_fastest(kinds, name, n, dim):
    rule = kinds[name]["gauss_rule"]
    x, w = legendre(n)
    # The slowest axis comes first in itertools.product: reverse each tuple so xi runs fastest.
    idx = [t[::-1] for t in itertools.product(range(n), repeat=dim)]
    grid = np.array([[x[i] for i in t] for t in idx])
    weights = np.array([np.prod([w[i] for i in t]) for t in idx])
    np.testing.assert_allclose(rule["points"], grid, rtol=0, atol=2e-16)
    np.testing.assert_allclose(rule["weights"], weights, rtol=0, atol=1e-15)


@pytest.mark.parametrize("name,n", [("PENTA6", 2), ("PENTA15", 3)])
def test_prism_rules_take_gauss_legendre_along_zeta(kinds, name, n):
    rule = kinds[name]["gauss_rule"]
    x, w = legendre(n)
    zeta = np.asarray(rule["points"])[:, 2].reshape(-1, n)
    np.testing.assert_allclose(zeta, np.tile((1 + x) / 2, (zeta.shape[0], 1)), rtol=0, atol=2e-16)
    weights = np.asarray(rule["weights"]).reshape(-1, n)
    np.testing.assert_allclose(weights / weights.sum(axis=1, keepdims=True), np.tile(w / 2, (zeta.shape[0], 1)),
                               rtol=0, atol=1e-15)
