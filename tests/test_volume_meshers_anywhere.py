"""triangulate_volume and pave_volume give alike meshes wherever the model sits, and refuse envelopes
whose extent makes cell volumes underflow or overflow."""

import numpy as np
import pytest

import pymavlor as pm
from meshes import gmsh_occ_triangles, gmsh_surface, outward_triangles
from test_pave_volume import box, envelope

OFFSETS = [1e3, 1e6, 1e7, 1e8]
FACES = [(1, 2, 3), (0, 3, 2), (0, 1, 3), (0, 2, 1)]


def l_bracket(size):
    """gmsh's triangulation of an L-shaped bracket, 2 × 1 × 2 with walls 0.4 thick."""
    pytest.importorskip("gmsh")

    def build(occ):
        occ.fuse([(3, occ.addBox(0, 0, 0, 2, 1, 0.4))], [(3, occ.addBox(0, 0, 0, 0.4, 1, 2))])
    return outward_triangles(*gmsh_occ_triangles(build, size))


SHAPES = {"torus": lambda: gmsh_surface("torus", 0.2), "L-bracket": lambda: l_bracket(0.3)}


def tetrahedra(c, result):
    """The corner positions (n × 4 × 3) of the result's TET4 cells and the count of every kind."""
    counts, corners = {}, None
    for s in range(len(result)):
        kind = result[s].element_type
        counts[kind] = result[s].cell_count()
        if kind == "TET4":
            ids = np.array([[result.node(s, k, j).id for j in range(4)] for k in range(counts[kind])])
            used, inverse = np.unique(ids, return_inverse=True)
            corners = np.array([c.acquire(int(i)).position() for i in used])[inverse.reshape(ids.shape)]
    return corners, counts


def worst_dihedral(corners):
    n = [np.cross(corners[:, f[1]] - corners[:, f[0]], corners[:, f[2]] - corners[:, f[0]]) for f in FACES]
    n = [v / np.linalg.norm(v, axis=1)[:, None] for v in n]
    cosines = [np.einsum("ij,ij->i", n[i], n[j]) for i in range(4) for j in range(i + 1, 4)]
    return 180.0 - np.degrees(np.arccos(np.clip(np.min(cosines, axis=0), -1, 1))).max()


def meshed(mesher, points, tris, offset, size=None):
    q = points[tris]
    size = size or float(np.linalg.norm(q[:, [1, 2, 0]] - q, axis=2).mean())
    c = pm.Coords(3)
    env = envelope(c, points + offset, tris=tris)
    corners, counts = tetrahedra(c, mesher(env, size=size))
    # Inner nodes were written back in the model's coordinates: every cell keeps its volume.
    shifted = corners - offset
    volume = np.linalg.det(shifted[:, 1:] - shifted[:, :1]).sum() / 6.0
    return counts, worst_dihedral(shifted), volume


@pytest.mark.parametrize("mesher", [pm.triangulate_volume, pm.pave_volume], ids=["triangulate_volume", "pave_volume"])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_a_model_meshes_alike_wherever_it_sits(mesher, shape):
    points, tris = SHAPES[shape]()
    counts, worst, _ = meshed(mesher, points, tris, 0.0)
    for offset in OFFSETS:
        there, angle, _ = meshed(mesher, points, tris, offset)
        assert there.keys() == counts.keys(), offset
        for kind, n in counts.items():
            assert abs(there[kind] - n) <= 0.05 * n, (offset, kind, there[kind], n)
        assert abs(angle - worst) <= 1.0, (offset, angle, worst)


def test_a_coarse_box_meshes_alike_at_the_origin_and_beside_it():
    # The unit cube's twelve facets: the frame is centred on every axis, near the origin too.
    p, q = box((1, 1, 1))
    tris = np.array([t for f in q for t in ((f[0], f[1], f[2]), (f[0], f[2], f[3]))])
    results = [meshed(pm.triangulate_volume, np.array(p, float), tris, np.array(offset), 0.3) + (offset,)
               for offset in [(0, 0, 0), (0.5, 0.25, 0.125), (123.456, 0, 0), (-0.5, -0.5, -0.5), (1e7, 1e7, 1e7)]]
    counts = [r[0]["TET4"] for r in results]
    assert max(counts) <= 1.1 * min(counts), results
    assert max(r[1] for r in results) - min(r[1] for r in results) <= 1.0, results
    for r in results:
        assert r[2] == pytest.approx(1.0, rel=1e-9)


@pytest.mark.parametrize("extent, message", [
    (1e-140, "extent 1e-140 is below 1e-90, where cell volumes underflow; scale the envelope up"),
    (1e-110, "extent 1e-110 is below 1e-90, where cell volumes underflow; scale the envelope up"),
    (1e-200, "extent 1e-200 is below 1e-90, where cell volumes underflow; scale the envelope up"),
    (1e160, "extent 1e160 is beyond 1e100, where cell volumes overflow; scale the envelope down"),
])
def test_an_extent_whose_volumes_underflow_or_overflow_is_refused(extent, message):
    p, q = box((2, 2, 2), size=(extent, extent, extent))
    tris = [t for f in q for t in ((f[0], f[1], f[2]), (f[0], f[2], f[3]))]
    for name, call in (("triangulate_volume", lambda c: pm.triangulate_volume(envelope(c, p, tris=tris))),
                       ("pave_volume", lambda c: pm.pave_volume(envelope(c, p, q)))):
        c = pm.Coords(3)
        with pytest.raises(RuntimeError, match=f"^{name}: the envelope's {message}$"):
            call(c)
        assert c.node_count() == len(p)


@pytest.mark.parametrize("extent", [1e-90, 1e-89, 1e99])
@pytest.mark.parametrize("cut", [1, 2])
def test_extents_inside_the_range_mesh(extent, cut):
    # At the floor too: the void pave_volume's layers leave is smaller than the envelope, and meshes.
    p, q = box((cut, cut, cut), size=(extent, extent, extent))
    tris = [t for f in q for t in ((f[0], f[1], f[2]), (f[0], f[2], f[3]))]
    for call in (lambda c: pm.triangulate_volume(envelope(c, p, tris=tris)), lambda c: pm.pave_volume(envelope(c, p, q)),
                 lambda c: pm.pave_volume(envelope(c, p, tris=tris))):
        c = pm.Coords(3)
        corners, _ = tetrahedra(c, call(c))
        assert (np.linalg.det(corners[:, 1:] - corners[:, :1]) > 0).all()


@pytest.mark.parametrize("nodes, facets, message", [
    (0, [], "a closed surface needs at least 4 nodes and 4 facets, got 0 and 0"),
    (1, [(0, 0, 0)], "a closed surface needs at least 4 nodes and 4 facets, got 1 and 1"),
    (4, FACES, r"nodes \d and \d of the envelope are at the same place"),
], ids=["empty", "one node thrice", "four nodes at one place"])
def test_an_envelope_without_extent_is_refused_for_its_own_fault(nodes, facets, message):
    c = pm.Coords(3)
    ids = [c.add_node([1.0, 2.0, 3.0]) for _ in range(nodes)]
    env = pm.Mesh(c, "TRI3")
    for f in facets:
        env[0].add_cell([ids[k] for k in f])
    with pytest.raises(RuntimeError, match=f"^triangulate_volume: {message}"):
        pm.triangulate_volume(env)


def test_a_quadrangle_envelope_whose_nodes_sit_at_one_place_is_refused_for_that():
    p, q = box((2, 2, 2), size=(0.0, 0.0, 0.0))
    with pytest.raises(RuntimeError, match=r"^pave_volume: nodes \d+ and \d+ of the envelope are at the same place"):
        pm.pave_volume(envelope(pm.Coords(3), p, q))
