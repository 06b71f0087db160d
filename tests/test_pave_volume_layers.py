"""pave_volume's layers on gmsh solids: as deep as asked wherever nothing of the front lies ahead
(flat and curved walls alike), the same under rotation and scale, with prisms and core cells of
sound shape; every result checked in numpy."""
import numpy as np
import pytest

import pymavlor as pm
from test_pave_volume import cell_ids, check_paved, envelope

# Corner tables: each corner, then its three edge neighbours, first × second along the third, for
# the library's node order (inner face first, then the face the cell grew from).
CORNERS = {
    "HEX8": [(0, 1, 3, 4), (1, 2, 0, 5), (2, 3, 1, 6), (3, 0, 2, 7), (4, 7, 5, 0), (5, 4, 6, 1), (6, 5, 7, 2),
             (7, 6, 4, 3)],
    "PENTA6": [(0, 1, 2, 3), (1, 2, 0, 4), (2, 0, 1, 5), (3, 5, 4, 0), (4, 3, 5, 1), (5, 4, 3, 2)],
}


# ---- solids -------------------------------------------------------------------------------------

def orient_shells(p, t):
    """Triangles wound alike across every edge, each shell outward from the material: the shell with
    the largest box encloses positive volume, any other (a cavity) negative."""
    t = np.array(t, dtype=np.int64)
    by_edge = {}
    for k, f in enumerate(t):
        for i in range(3):
            by_edge.setdefault(frozenset((int(f[i]), int(f[(i + 1) % 3]))), []).append(k)
    shell = np.full(len(t), -1)
    for seed in range(len(t)):
        if shell[seed] >= 0:
            continue
        shell[seed] = seed
        stack = [seed]
        while stack:
            f = t[stack.pop()]
            for i in range(3):
                a, b = int(f[i]), int(f[(i + 1) % 3])
                for j in by_edge[frozenset((a, b))]:
                    if shell[j] >= 0:
                        continue
                    g = [int(x) for x in t[j]]
                    if any(g[m] == a and g[(m + 1) % 3] == b for m in range(3)):
                        t[j] = t[j][::-1]  # runs the shared edge the same way: turn it
                    shell[j] = seed
                    stack.append(j)
    q = p[t]
    v6 = np.einsum("ij,ij->i", q[:, 0], np.cross(q[:, 1], q[:, 2]))
    ids = list(np.unique(shell))
    extent = {s: np.ptp(p[np.unique(t[shell == s])], axis=0).prod() for s in ids}
    outer = max(ids, key=extent.get)
    for s in ids:
        on = shell == s
        if (v6[on].sum() > 0) != (s == outer):
            t[on] = t[on][:, ::-1]
    return t


def gmsh_solid(build, size):
    """gmsh's surface of the solid `build(occ)` makes, at `size`: points and outward triangles."""
    pytest.importorskip("gmsh")
    from meshes import gmsh_occ_triangles
    tags, xyz, conn = gmsh_occ_triangles(build, size)
    index = {int(k): i for i, k in enumerate(tags)}
    t = np.array([index[int(k)] for k in conn]).reshape(-1, 3)
    p = np.asarray(xyz, float).reshape(-1, 3)
    used, t = np.unique(t, return_inverse=True)
    p, t = p[used], t.reshape(-1, 3)
    return p, orient_shells(p, t)


def _cavity(occ):
    occ.cut([(3, occ.addBox(0, 0, 0, 3, 3, 3))], [(3, occ.addBox(1, 1, 1, 1, 1, 1))])


def _bracket(occ):
    occ.fuse([(3, occ.addBox(0, 0, 0, 3, 1.5, 1.5))], [(3, occ.addBox(0, 0, 0, 1.5, 3, 1.5))])


# name: (builder, mesh size)
SOLIDS = {
    "box": (lambda occ: occ.addBox(0, 0, 0, 2, 2, 2), 0.25),
    "box with a cavity": (_cavity, 0.25),
    "cylinder": (lambda occ: occ.addCylinder(0, 0, 0, 0, 0, 2, 1.0), 0.2),
    "sphere": (lambda occ: occ.addSphere(0, 0, 0, 1.0), 0.2),
    "thin plate": (lambda occ: occ.addBox(0, 0, 0, 4, 4, 0.2), 0.25),
    "L-bracket": (_bracket, 0.25),
}
_made = {}


def solid(name):
    if name not in _made:
        _made[name] = gmsh_solid(*SOLIDS[name])
    p, t = _made[name]
    return p.copy(), t.copy()


def rotation(rng):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    return q * np.sign(np.linalg.det(q))


def turned(p, seed, scale):
    """p turned about its centre by the seed's random rotation, shifted and scaled."""
    rng = np.random.default_rng(seed)
    q = rotation(rng)
    return ((p - p.mean(axis=0)) @ q.T + rng.uniform(-1, 1, 3)) * scale


# ---- measures -----------------------------------------------------------------------------------

def scaled_jacobians(x, kind):
    """The worst corner scaled Jacobian of each cell, corners x (n, 6 or 8, 3)."""
    worst = np.full(len(x), np.inf)
    for c, a, b, d in CORNERS[kind]:
        e = [x[:, j] - x[:, c] for j in (a, b, d)]
        n = np.prod([np.linalg.norm(v, axis=1) for v in e], axis=0)
        worst = np.minimum(worst, np.einsum("ij,ij->i", np.cross(e[0], e[1]), e[2]) / n)
    return worst


def dihedrals(x):
    """The smallest dihedral angle (degrees) of each tetrahedron, corners x (n, 4, 3)."""
    faces = ((1, 2, 3), (0, 3, 2), (0, 1, 3), (0, 2, 1))
    n = [np.cross(x[:, b] - x[:, a], x[:, c] - x[:, a]) for a, b, c in faces]
    n = [v / np.linalg.norm(v, axis=1)[:, None] for v in n]
    cosines = np.max([-np.einsum("ij,ij->i", n[i], n[j]) for i in range(4) for j in range(i + 1, 4)], axis=0)
    return np.degrees(np.arccos(np.clip(cosines, -1, 1)))


def samples(p, t, per_edge=4):
    """Points spread over the envelope's triangles, their corners among them."""
    w = [(i / per_edge, j / per_edge) for i in range(per_edge + 1) for j in range(per_edge + 1 - i)]
    q = p[t]
    return np.concatenate([q[:, 0] + a * (q[:, 1] - q[:, 0]) + b * (q[:, 2] - q[:, 0]) for a, b in w])


def something_ahead(points, reach, centres, normals):
    """Per layer cell (the centre and inward unit normal of the face it grew from), whether a point
    of the envelope lies within `reach` of it in the cone of 60 degrees about the normal: its own
    wall, flat or curving away, never does."""
    out = np.zeros(len(centres), bool)
    for k in range(0, len(centres), 128):
        r = points[None, :, :] - centres[k:k + 128, None, :]
        dist = np.linalg.norm(r, axis=2)
        along = np.einsum("ijk,ik->ij", r, normals[k:k + 128])
        out[k:k + 128] = ((dist < reach[k:k + 128, None]) & (along > 0.5 * dist)).any(axis=1)
    return out


def layer_cells(coords, result, first_new):
    """Per layer cell, in order: its corners and its layer (counted from 1 through the faces the
    cells share; 0 where a merge or a side wall breaks the chain). Nodes from `first_new` on are the
    call's."""
    corners, ids = [], []
    for s, kind in enumerate(result.element_types()):
        if kind in ("HEX8", "PENTA6"):
            for row in cell_ids(result, s):
                ids.append(row)
                corners.append(np.array([coords.acquire(int(i)).position() for i in row]))
    inner = {tuple(sorted(r[:len(r) // 2])): k for k, r in enumerate(ids)}
    layer = np.zeros(len(ids), int)
    for k, r in enumerate(ids):  # a cell's parent comes before it
        outer = r[len(r) // 2:]
        parent = inner.get(tuple(sorted(outer)))
        if parent is None:
            layer[k] = 1 if (outer < first_new).all() else 0
        elif parent < k and layer[parent]:
            layer[k] = layer[parent] + 1
    return corners, layer


def depth(corners):
    """Mean distance of a cell's inner nodes from the plane of the face it grew from, with that
    face's centre and inward unit normal."""
    n = len(corners) // 2
    inner, outer = corners[:n], corners[n:]
    c = outer.mean(axis=0)
    v = sum(np.cross(outer[i], outer[(i + 1) % n]) for i in range(n))
    v = -v / np.linalg.norm(v)  # the face's right-hand normal points out of the material
    return float(np.mean((inner - c) @ v)), c, v


def mean_edge(points, tris):
    q = points[tris]
    return float(np.mean([np.linalg.norm(q[:, (i + 1) % 3] - q[:, i], axis=1) for i in range(3)]))


def pave_measured(points, tris, layers, thickness=None):
    """pave_volume of the surface, checked (positive volumes, conformity, every facet kept, volume
    sum), and measured: per layer cell its layer, depth and whether something lies ahead within 3
    thicknesses (plus one per layer grown before, by which the other front came nearer); the worst
    prism scaled Jacobian and core dihedral."""
    c = pm.Coords(3)
    env = envelope(c, points.tolist(), [], tris.tolist())
    before = c.capacity()
    result = pm.pave_volume(env, layers=layers, thickness=thickness)
    cells = check_paved(c, env, result, result.element_types(), before)
    corners, layer = layer_cells(c, result, before)
    measured = [depth(x) for x in corners]
    t = thickness if thickness is not None else mean_edge(points, tris)
    reach = t * (2 + np.maximum(layer, 1))
    ahead = something_ahead(samples(points, tris), reach, np.array([m[1] for m in measured]),
                            np.array([m[2] for m in measured]))
    prisms = [x for x in corners if len(x) == 6]
    tets = cells.get("TET4")
    return dict(t=t, layer=layer, depth=np.array([m[0] for m in measured]), ahead=ahead,
                prism_sj=float(scaled_jacobians(np.array(prisms), "PENTA6").min()) if prisms else np.inf,
                core_dihedral=float(dihedrals(np.array([[c.acquire(int(i)).position() for i in row]
                                                         for row in tets])).min()) if tets is not None else np.inf)


def per_layer_depth(m, layers):
    """Mean depth of each layer's cells, in thicknesses."""
    return [float(m["depth"][m["layer"] == k].mean() / m["t"]) if (m["layer"] == k).any() else np.nan
            for k in range(1, layers + 1)]


def free_depth(m):
    """Depths, in thicknesses, of the cells with nothing ahead."""
    return m["depth"][(~m["ahead"]) & (m["layer"] > 0)] / m["t"]


# ---- tests -------------------------------------------------------------------------------------

# solid, layers, thickness (None: the mean envelope edge). Under a curved wall the layer once
# stopped near 0.08 whatever was asked (0.40 of the default on the cylinder, 0.36 on the sphere).
# Beside a convex edge the rows that stepped straight in while the edge stepped across were
# squeezed flat by the third layer, and the whole call went in again at half the thickness (the
# box, the L-bracket); the edges held their neighbours back to 0.86-0.89 of the thickness on the
# cylinder's caps at 0.1, the cavity's box at 1 layer and the L-bracket at 2. Round the cylinder's
# rim the first rows closed on the edge layer after layer, held back until the third layer folded
# there (0.17 of the thickness).
CASES = [("box", 2, None), ("box", 3, None), ("box with a cavity", 1, None), ("box with a cavity", 2, None),
         ("box with a cavity", 3, None), ("cylinder", 1, None), ("cylinder", 2, None), ("cylinder", 3, None), ("cylinder", 1, 0.1),
         ("cylinder", 2, 0.1),
         ("sphere", 1, None), ("sphere", 3, None), ("sphere", 2, 0.1), ("L-bracket", 1, None),
         ("L-bracket", 2, None), ("L-bracket", 3, None)]


@pytest.mark.parametrize("name, layers, thickness", CASES, ids=[f"{n}-{k}-{t}" for n, k, t in CASES])
def test_layers_are_as_deep_as_asked_where_nothing_is_ahead(name, layers, thickness):
    p, t = solid(name)
    m = pave_measured(p, t, layers, thickness)
    free = free_depth(m)
    assert len(free) > 50
    assert free.min() > 0.9 and free.max() < 1.1, (free.min(), free.max())
    assert m["prism_sj"] >= 0.2
    assert m["core_dihedral"] >= 8.0


# Where layers meet or thin: the plate thinner than two layers, whose fronts close in the middle and
# stop short of each other at the rim, and the bracket, whose inner edge meets the end faces in a
# corner the layers fan out of. Prisms there once fell to 0.07 and core cells to 6.6 degrees; the
# plate's third layer left a void a fifth of its facets' edge thick, in which the core kept only
# about 7.5 degrees (bench/bench_pave_volume_layers.py has the figures).
SHAPE_CASES = [("thin plate", 1, None, 8.0), ("thin plate", 2, None, 8.0), ("thin plate", 3, None, 8.0),
               ("thin plate", 2, 0.125, 8.0), ("L-bracket", 2, None, 8.0),
               ("L-bracket", 3, None, 8.0)]


@pytest.mark.parametrize("name, layers, thickness, core", SHAPE_CASES,
                         ids=[f"{n}-{k}-{t}" for n, k, t, _ in SHAPE_CASES])
def test_prisms_and_core_cells_keep_their_shape_where_layers_meet_or_thin(name, layers, thickness, core):
    m = pave_measured(*solid(name), layers, thickness)
    assert m["prism_sj"] >= 0.2, m["prism_sj"]
    assert m["core_dihedral"] >= core, m["core_dihedral"]


_plain = {}


def plain_measures(name, layers, thickness):
    if (name, layers) not in _plain:
        _plain[name, layers] = pave_measured(*solid(name), layers, thickness)
    return _plain[name, layers]


# Two turns per solid here; bench/bench_pave_volume_layers.py --rotations 20 sweeps twenty per scale.
TURNS = [(name, seed, scale) for name in SOLIDS for seed, scale in ((1, 1e-3), (2, 1e3))]


@pytest.mark.parametrize("name, seed, scale", TURNS, ids=[f"{n}-{s}-{k:g}" for n, s, k in TURNS])
def test_the_same_layers_turned_and_scaled(name, seed, scale):
    # The plate is thinner than two layers: they stop short of each other alike at every turn.
    layers = 1 if name == "box with a cavity" else 2
    thickness = 0.125 if name == "thin plate" else None
    p, t = solid(name)
    plain = plain_measures(name, layers, thickness)
    m = pave_measured(turned(p, seed, scale), t, layers, None if thickness is None else thickness * scale)
    a, b = per_layer_depth(plain, layers), per_layer_depth(m, layers)
    assert np.allclose(a, b, rtol=0.1), (a, b)
    assert m["prism_sj"] >= min(0.2, 0.9 * plain["prism_sj"])
    assert m["core_dihedral"] >= 8.0


# Turned where they once went wrong. Three layers on the box with a cavity and the bracket's arms,
# whose facing layers left the core a void too thin to fit (fitted at last by a lining of slivers,
# down to 0.24 and 1.6 degrees), and on the plate, whose void kept 7.3 degrees; then cores where an
# inner vertex made a cell of 4.9 to 7.9 degrees with the void's wall wherever smoothing put it.
DEEP_TURNS = [("box with a cavity", 3, 114, 1e-3), ("L-bracket", 3, 117, 1e3), ("L-bracket", 3, 102, 1e-3),
              ("thin plate", 3, 106, 1e-3), ("box with a cavity", 3, 105, 1e3), ("L-bracket", 2, 104, 1e3),
              ("L-bracket", 3, 116, 1)]


@pytest.mark.parametrize("name, layers, seed, scale", DEEP_TURNS,
                         ids=[f"{n}-{k}-{s}-{c:g}" for n, k, s, c in DEEP_TURNS])
def test_layers_turned_where_the_core_once_went_poor(name, layers, seed, scale):
    p, t = solid(name)
    plain = plain_measures(name, layers, None)
    m = pave_measured(turned(p, seed, scale), t, layers)
    a, b = per_layer_depth(plain, layers), per_layer_depth(m, layers)
    assert np.allclose(a, b, rtol=0.1), (a, b)
    free = free_depth(m)
    assert not len(free) or (free.min() > 0.9 and free.max() < 1.1), (free.min(), free.max())
    assert m["prism_sj"] >= 0.2 and m["core_dihedral"] >= 8.0, (m["prism_sj"], m["core_dihedral"])


def test_an_asked_thickness_grown_thinner_is_reported(capsys):
    # Two layers of 0.125 in a plate 0.2 thick leave facets passing through each other where the
    # faces' layers close in near the rim; the call goes in at half the thickness and says so, with
    # the refusal of the asked one. The default thickness is the library's choice: thinning it
    # says nothing.
    p, t = solid("thin plate")
    m = pave_measured(p, t, 2, 0.125)
    err = capsys.readouterr().err  # written through sys.stderr
    assert "pave_volume: warning \u2014 layers 0.125 deep did not go in (pave_volume: " in err
    assert "so they were grown 0.0625 deep instead" in err
    assert np.nanmax(per_layer_depth(m, 2)) < 0.6
    pave_measured(p, t, 2)
    assert "pave_volume" not in capsys.readouterr().err
