"""Delaunay tetrahedralization of point sets against scipy: the live cells are positive; the nodes
of closed surfaces fill their convex hull (scipy.spatial.ConvexHull's volume); random points give
cells of scipy.spatial.Delaunay, all but the flattest hull cells, whose circumsphere reaches the
bootstrap tetrahedron.

The C++ tool `delaunay_cells` builds the tetrahedralization (raw float64 points in, raw uint32
cells out)."""
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

spatial = pytest.importorskip("scipy.spatial")

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("PYMAVLOR_BUILD", "build/release"))
TOOL = (BUILD if BUILD.is_absolute() else ROOT / BUILD) / "tools" / "delaunay_cells"


def delaunay_cells(points):
    run = subprocess.run([str(TOOL)], input=np.ascontiguousarray(points, dtype=np.float64).tobytes(),
                         capture_output=True, check=False)
    assert run.returncode == 0, run.stderr.decode()
    return np.frombuffer(run.stdout, dtype=np.uint32).reshape(-1, 4).astype(np.int64)


def signed_volumes(points, cells):
    p = points[cells]
    return np.linalg.det(p[:, 1:] - p[:, :1]) / 6.0


def gmsh_surface_points(shape):
    gmsh = pytest.importorskip("gmsh")
    gmsh.initialize(["-v", "0"])
    try:
        if shape == "sphere":
            gmsh.model.occ.addSphere(0.3, -0.2, 0.1, 1.0)
            size = 0.15
        else:
            gmsh.model.occ.addTorus(0, 0, 0, 1.0, 0.3)
            size = 0.12
        gmsh.model.occ.synchronize()
        gmsh.option.setNumber("Mesh.MeshSizeMax", size)
        gmsh.model.mesh.generate(2)
        _, xyz, _ = gmsh.model.mesh.getNodes()
        return np.unique(xyz.reshape(-1, 3), axis=0)
    finally:
        gmsh.finalize()


def point_set(name):
    rng = np.random.default_rng(51)
    if name == "random cube":
        return rng.uniform(-1.0, 1.0, (20000, 3)), True
    if name == "random ball, moved 1e3 away":
        p = rng.normal(size=(5000, 3))
        p /= np.linalg.norm(p, axis=1)[:, None]
        p *= rng.uniform(0, 1, (5000, 1)) ** (1 / 3)
        return p + [1e3, -2e3, 5e2], True
    if name == "thin slab":
        return rng.uniform(0, 1, (3000, 3)) * [10.0, 10.0, 0.05], True
    if name == "box corners and faces":  # a 12-triangle cube's nodes plus points on its faces
        corners = np.array([[i & 1, (i >> 1) & 1, (i >> 2) & 1] for i in range(8)], dtype=float)
        face = rng.uniform(0, 1, (200, 3))
        face[np.arange(200), rng.integers(0, 3, 200)] = rng.integers(0, 2, 200)
        return np.vstack([corners, face]), False
    return gmsh_surface_points(name.split()[1]), False


@pytest.mark.parametrize("name", ["random cube", "random ball, moved 1e3 away", "thin slab",
                                  "box corners and faces", "gmsh sphere", "gmsh torus"])
def test_cells_fill_the_convex_hull(name):
    points, general = point_set(name)
    cells = delaunay_cells(points)
    vol = signed_volumes(points - points.mean(axis=0), cells)
    assert (vol > 0).all()
    assert np.unique(cells).size == len(points) or not general  # every point used
    hull = spatial.ConvexHull(points - points.mean(axis=0))
    if general:  # unique Delaunay: each of our cells is one of scipy's
        ours = {tuple(c) for c in np.sort(cells, axis=1)}
        theirs = {tuple(c) for c in np.sort(spatial.Delaunay(points).simplices, axis=1)}
        assert ours <= theirs
        assert len(ours) >= 0.99 * len(theirs)
        assert hull.volume * (1 - 1e-2) < vol.sum() <= hull.volume * (1 + 1e-9)
    else:
        assert vol.sum() == pytest.approx(hull.volume, rel=1e-9)


def test_refusals_come_back_as_messages():
    run = subprocess.run([str(TOOL)], input=np.zeros((3, 3)).tobytes(), capture_output=True, check=False)
    assert run.returncode == 1
    assert run.stderr.decode().strip() == "triangulate_volume: a tetrahedralization needs at least 4 points, got 3"
