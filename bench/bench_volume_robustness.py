"""Robustness sweep of the volume meshers over randomly rotated and scaled gmsh surfaces.

Seeded and deterministic: spheres, tori, thin plates, a box with a spherical cavity, three crossing
cylinders and an L bracket with two holes, each rotated at random and scaled by 10^k. Every case runs in its own worker process with a time
limit; its output is checked independently of the mesher (every input facet on the boundary and
no other boundary face, so no surface node added; positive volumes; the volumes add up to the
enclosed one; the smallest dihedral angle) and counted as valid, refused or invalid, beside
gmsh's own volume mesher (and TetGen, when the `tetgen` package is installed) on the same
surfaces.

    PYTHONPATH=build/release/pkg python3 bench/bench_volume_robustness.py [--cases N] [--seed S]
        [--timeout T] [--only NAME] [--verbose]
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

SHAPES = ("sphere", "torus", "plate", "cavity", "cylinders", "bracket")
FLAT_QUALITY = 1e-4  # mean ratio below which a tetrahedron counts as flat


# ---- surfaces ---------------------------------------------------------------------------------

def gmsh_surface(shape, size):
    """gmsh's triangulation of a closed solid: points (n × 3) and triangles (m × 3, wound outward)."""
    import gmsh
    gmsh.initialize(["-v", "0"])
    try:
        occ = gmsh.model.occ
        if shape == "sphere":
            occ.addSphere(0, 0, 0, 1.0)
        elif shape == "torus":
            occ.addTorus(0, 0, 0, 1.0, 0.3)
        elif shape == "plate":
            occ.addBox(0, 0, 0, 10.0, 10.0, 0.3)
        elif shape == "cylinders":  # three crossing cylinders fused into one solid
            a = occ.addCylinder(-1.5, 0, 0, 3.0, 0, 0, 0.5)
            b = occ.addCylinder(0, -1.5, 0, 0, 3.0, 0, 0.5)
            c = occ.addCylinder(0, 0, -1.5, 0, 0, 3.0, 0.5)
            occ.fuse([(3, a)], [(3, b), (3, c)])
        elif shape == "bracket":  # an L-shaped bracket with a hole through each leg
            base = occ.addBox(0, 0, 0, 4.0, 2.0, 0.5)
            wall = occ.addBox(0, 0, 0, 0.5, 2.0, 3.0)
            fused, _ = occ.fuse([(3, base)], [(3, wall)])
            holes = [occ.addCylinder(2.5, 1.0, -0.1, 0, 0, 0.7, 0.4), occ.addCylinder(-0.1, 1.0, 2.0, 0.7, 0, 0, 0.4)]
            occ.cut(fused, [(3, h) for h in holes])
        else:
            box = occ.addBox(-1.5, -1.5, -1.5, 3.0, 3.0, 3.0)
            ball = occ.addSphere(0.1, -0.05, 0.08, 0.8)
            occ.cut([(3, box)], [(3, ball)])
        occ.synchronize()
        gmsh.option.setNumber("Mesh.MeshSizeMax", size)
        gmsh.model.mesh.generate(2)
        tags, xyz = gmsh.model.mesh.getNodes()[:2]
        tris = []
        for s in gmsh.model.getEntities(2):
            types, _, conn = gmsh.model.mesh.getElements(2, s[1])
            for t, c in zip(types, conn):
                if t == 2:
                    tris.append(np.asarray(c, dtype=np.int64).reshape(-1, 3))
    finally:
        gmsh.finalize()
    index = {int(t): i for i, t in enumerate(tags)}
    tris = np.vectorize(index.get)(np.concatenate(tris))
    points = np.asarray(xyz, float).reshape(-1, 3)
    used, tris = np.unique(tris, return_inverse=True)
    return points[used], orient_outward(points[used], tris.reshape(-1, 3))


def orient_outward(points, tris):
    """The triangles wound consistently with outward normals (gmsh's OCC faces are not)."""
    from collections import defaultdict, deque
    edge_tris = defaultdict(list)
    for i, t in enumerate(tris):
        for k in range(3):
            edge_tris[frozenset((t[k], t[(k + 1) % 3]))].append(i)
    tris = tris.copy()
    done = np.zeros(len(tris), bool)
    for seed in range(len(tris)):
        if done[seed]:
            continue
        done[seed] = True
        comp, queue = [seed], deque([seed])
        while queue:
            i = queue.popleft()
            t = tris[i]
            for k in range(3):
                a, b = t[k], t[(k + 1) % 3]
                for j in edge_tris[frozenset((a, b))]:
                    if done[j]:
                        continue
                    u = tris[j]
                    # a neighbour walks the shared edge the other way
                    same = any(u[m] == a and u[(m + 1) % 3] == b for m in range(3))
                    if same:
                        tris[j] = u[[0, 2, 1]]
                    done[j] = True
                    comp.append(j)
                    queue.append(j)
        p = points[tris[comp]]
        if np.einsum("ij,ij->i", p[:, 0], np.cross(p[:, 1], p[:, 2])).sum() < 0:
            tris[comp] = tris[comp][:, [0, 2, 1]]
    # A cavity's component encloses the wrong way round when taken alone: a component inside
    # another one is turned so that its normals point into the hole.
    return fix_nested(points, tris)


def fix_nested(points, tris):
    import scipy.sparse as sp
    from scipy.sparse.csgraph import connected_components
    n = len(tris)
    rows = np.repeat(np.arange(n), 3)
    # facets sharing a node are in one component
    g = sp.coo_matrix((np.ones(3 * n), (rows, tris.ravel())), shape=(n, len(points))).tocsr()
    _, labels = connected_components(g @ g.T, directed=False)
    comps = [np.flatnonzero(labels == k) for k in range(labels.max() + 1)]
    if len(comps) == 1:
        return tris
    extents = [np.ptp(points[tris[c]].reshape(-1, 3), axis=0).prod() for c in comps]
    outer = int(np.argmax(extents))
    for k, c in enumerate(comps):
        if k != outer:
            tris[c] = tris[c][:, [0, 2, 1]]
    return tris


def random_rotation(rng):
    q = rng.normal(size=4)
    q /= np.linalg.norm(q)
    a, b, c, d = q
    return np.array([[a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c)],
                     [2 * (b * c + a * d), a * a - b * b + c * c - d * d, 2 * (c * d - a * b)],
                     [2 * (b * d - a * c), 2 * (c * d + a * b), a * a - b * b - c * c + d * d]])


def corpus(count, seed):
    """(name, points, triangles) for `count` cases, the same for a given seed."""
    rng = np.random.default_rng(seed)
    sizes = {"sphere": (0.1, 0.2, 0.3), "torus": (0.08, 0.12), "plate": (0.5, 1.0, 2.0), "cavity": (0.2, 0.3),
             "cylinders": (0.12, 0.2), "bracket": (0.15, 0.3)}
    cache = {}
    out = []
    for i in range(count):
        shape = SHAPES[i % len(SHAPES)]
        size = sizes[shape][int(rng.integers(len(sizes[shape])))]
        if (shape, size) not in cache:
            cache[shape, size] = gmsh_surface(shape, size)
        points, tris = cache[shape, size]
        exponent = int(rng.integers(-6, 7))
        rot = random_rotation(rng)
        shift = rng.normal(size=3)
        p = (points @ rot.T + shift) * 10.0 ** exponent
        out.append((f"{i:03d}-{shape}-{size}-e{exponent:+d}", p, tris))
    return out


# ---- independent checks -----------------------------------------------------------------------

FACES = {
    4: [(0, 1, 2), (0, 1, 3), (0, 2, 3), (1, 2, 3)],
    5: [(0, 1, 2, 3), (0, 1, 4), (1, 2, 4), (2, 3, 4), (3, 0, 4)],
    6: [(0, 1, 2), (3, 4, 5), (0, 1, 4, 3), (1, 2, 5, 4), (2, 0, 3, 5)],
    8: [(0, 1, 2, 3), (4, 5, 6, 7), (0, 1, 5, 4), (1, 2, 6, 5), (2, 3, 7, 6), (3, 0, 4, 7)],
}
CORNER_TETS = {  # each corner with three neighbours, in an order that is positive for a valid cell
    5: [(0, 1, 3, 4), (1, 2, 0, 4), (2, 3, 1, 4), (3, 0, 2, 4)],
    6: [(0, 1, 2, 3), (1, 2, 0, 4), (2, 0, 1, 5), (3, 5, 4, 0), (4, 3, 5, 1), (5, 4, 3, 2)],
    8: [(0, 1, 3, 4), (1, 2, 0, 5), (2, 3, 1, 6), (3, 0, 2, 7), (4, 7, 5, 0), (5, 4, 6, 1), (6, 5, 7, 2),
        (7, 6, 4, 3)],
}


def tet_measures(xyz, tets):
    p = xyz[tets]
    e = [p[:, j] - p[:, i] for i, j in ((0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3))]
    vol = np.einsum("ij,ij->i", e[0], np.cross(e[1], e[2])) / 6.0
    lsum = sum(np.einsum("ij,ij->i", v, v) for v in e)
    quality = 12.0 * np.cbrt(3.0 * np.abs(vol)) ** 2 / lsum * np.sign(vol)
    # dihedral angles from the face normals
    faces = [(1, 2, 3), (0, 3, 2), (0, 1, 3), (0, 2, 1)]
    normals = []
    for a, b, c in faces:
        n = np.cross(p[:, b] - p[:, a], p[:, c] - p[:, a])
        normals.append(n / np.maximum(np.linalg.norm(n, axis=1), 1e-300)[:, None])
    angles = []
    for i in range(4):
        for j in range(i + 1, 4):
            cos = -np.einsum("ij,ij->i", normals[i], normals[j])
            angles.append(np.degrees(np.arccos(np.clip(cos, -1, 1))))
    return vol, quality, np.min(angles, axis=0)


def check(points, tris, out_xyz, blocks):
    """Problems found in a volume mesh of the surface (points, tris), or [] with its figures."""
    problems = []
    faces = {}
    for n, cells in blocks.items():
        for c in cells:
            for f in FACES[n]:
                k = tuple(sorted(int(c[i]) for i in f))
                faces[k] = faces.get(k, 0) + 1
    boundary = {k for k, v in faces.items() if v == 1}
    if any(v > 2 for v in faces.values()):
        problems.append("a face shared by more than two cells")
    wanted = {tuple(sorted(map(int, t))) for t in tris}
    lost = wanted - boundary
    extra = boundary - wanted
    if lost:
        problems.append(f"{len(lost)} input facet(s) not on the boundary")
    if extra:
        problems.append(f"{len(extra)} boundary face(s) that are no input facet")
    if np.abs(out_xyz[: len(points)] - points).max(initial=0) > 0:
        problems.append("input nodes moved")
    total = 0.0 if set(blocks) == {4} else None
    min_dihedral, flats, tets = 180.0, 0, 0
    for n, cells in blocks.items():
        if n == 4:
            vol, q, dih = tet_measures(out_xyz, cells)
            tets += len(cells)
            if (vol <= 0).any():
                problems.append(f"{int((vol <= 0).sum())} tetrahedra of zero or negative volume")
            flats += int((q < FLAT_QUALITY).sum())
            if len(cells):
                min_dihedral = min(min_dihedral, float(dih.min()))
            if total is not None:
                total += vol.sum()
        else:
            for corner in CORNER_TETS[n]:
                vol, _, _ = tet_measures(out_xyz, cells[:, list(corner)])
                if (vol <= 0).any():
                    problems.append(f"{int((vol <= 0).sum())} {n}-node cells with a non-positive corner")
                    break
            total = None  # layer cells with curved faces: no exact volume to compare
    p = points[tris]
    enclosed = np.einsum("ij,ij->i", p[:, 0], np.cross(p[:, 1], p[:, 2])).sum() / 6.0
    if total is not None and abs(total - enclosed) > 1e-9 * abs(enclosed):
        problems.append(f"cells fill {total:.9g} of {enclosed:.9g}")
    if flats:
        problems.append(f"{flats} flat tetrahedra")
    return problems, {"tets": tets, "min_dihedral": min_dihedral}


# ---- runners (in the worker) ------------------------------------------------------------------

def run_ours(kind, points, tris):
    import pymavlor as pm
    c = pm.Coords(3)
    nodes = [c.add_node(list(map(float, x))) for x in points]
    ids = [n.id for n in nodes]
    env = pm.Mesh(c, "TRI3")
    for t in tris:
        env[0].add_cell([nodes[i] for i in t])
    if kind == "triangulate_volume":
        r = pm.triangulate_volume(env)
    else:
        r = pm.pave_volume(env, layers=1)
    cap = c.capacity()
    xyz = np.zeros((cap, 3))
    for i in range(cap):
        try:
            xyz[i] = c.acquire(i).position()
        except Exception:
            pass
    # our Coords ids are the input indices when nodes were added in order
    assert ids == list(range(len(ids)))
    blocks = {}
    sizes = {"TET4": 4, "PYRA5": 5, "PENTA6": 6, "HEX8": 8}
    for s, t in enumerate(r.element_types()):
        if t not in sizes:
            raise RuntimeError(f"unexpected submesh {t}")
        n = r[s].cell_count()
        blocks[sizes[t]] = np.array([[r.node(s, k, j).id for j in range(sizes[t])] for k in range(n)],
                                    dtype=np.int64).reshape(-1, sizes[t])
    return xyz, blocks


def run_gmsh(points, tris):
    import gmsh
    gmsh.initialize(["-v", "0"])
    try:
        gmsh.model.add("v")
        s = gmsh.model.addDiscreteEntity(2)
        tags = np.arange(1, len(points) + 1)
        gmsh.model.mesh.addNodes(2, s, tags, points.ravel())
        gmsh.model.mesh.addElementsByType(s, 2, [], (tris + 1).ravel())
        loop = gmsh.model.geo.addSurfaceLoop([s])
        gmsh.model.geo.addVolume([loop])
        gmsh.model.geo.synchronize()
        gmsh.model.mesh.generate(3)
        ntags, xyz = gmsh.model.mesh.getNodes()[:2]
        _, conn = gmsh.model.mesh.getElementsByType(4)
    finally:
        gmsh.finalize()
    out = np.zeros((int(ntags.max()) + 1, 3))
    out[ntags.astype(np.int64)] = np.asarray(xyz).reshape(-1, 3)
    return out[1:], {4: fix_tets(out[1:], np.asarray(conn, np.int64).reshape(-1, 4) - 1, tris)}


def run_tetgen(points, tris):
    import tetgen
    t = tetgen.TetGen(points, tris.astype(np.int32))
    # p: the surface as given, Y: no node added on it, q: quality bound
    nodes, elem = t.tetrahedralize(switches="pYq1.414Q")[:2]
    return np.asarray(nodes), {4: fix_tets(np.asarray(nodes), np.asarray(elem, np.int64)[:, :4], tris)}


def fix_tets(xyz, tets, tris):
    """The tetrahedra turned positive, without those on the outer side of the oriented surface (a
    reference mesher given only the triangles fills a cavity too)."""
    p = xyz[tets]
    vol = np.einsum("ij,ij->i", p[:, 1] - p[:, 0], np.cross(p[:, 2] - p[:, 0], p[:, 3] - p[:, 0]))
    tets = tets.copy()
    tets[vol < 0] = tets[vol < 0][:, [0, 2, 1, 3]]
    import scipy.sparse as sp
    from scipy.sparse.csgraph import connected_components
    surface = {tuple(sorted(map(int, t))): t for t in tris}
    owner = {}
    rows, cols, side = [], [], {}
    for i, c in enumerate(tets):
        for f in FACES[4]:
            k = tuple(sorted(int(c[j]) for j in f))
            if k in surface:
                a, b, d = surface[k]
                other = next(int(v) for v in c if int(v) not in k)
                o = np.linalg.det(np.array([xyz[b] - xyz[a], xyz[d] - xyz[a], xyz[other] - xyz[a]]))
                side[i] = o < 0  # inside: below the outward facet
            elif k in owner:
                rows.append(owner[k])
                cols.append(i)
            else:
                owner[k] = i
    n = len(tets)
    g = sp.coo_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n))
    _, labels = connected_components(g, directed=False)
    keep_label = {}
    for i, inside in side.items():
        keep_label.setdefault(labels[i], inside)
    keep = np.array([keep_label.get(l, True) for l in labels], bool)
    return tets[keep]


def worker(job):
    data = np.load(job["file"])
    points, tris = data["points"], data["tris"]
    start = time.perf_counter()
    try:
        if job["mesher"] == "gmsh":
            xyz, blocks = run_gmsh(points, tris)
        elif job["mesher"] == "tetgen":
            xyz, blocks = run_tetgen(points, tris)
        else:
            xyz, blocks = run_ours(job["mesher"], points, tris)
    except Exception as e:  # a refusal
        return {"status": "refused", "why": f"{type(e).__name__}: {e}"[:300],
                "seconds": time.perf_counter() - start}
    seconds = time.perf_counter() - start
    problems, figures = check(points, tris, xyz, blocks)
    return {"status": "invalid" if problems else "valid", "why": "; ".join(problems), "seconds": seconds, **figures}


# ---- driver -----------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cases", type=int, default=16)
    ap.add_argument("--seed", type=int, default=67)
    ap.add_argument("--timeout", type=float, default=120.0)
    ap.add_argument("--only", default=None, help="run only the meshers named (comma separated)")
    ap.add_argument("--match", default=None, help="run only the cases whose name holds this")
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--worker", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        print(json.dumps(worker(json.loads(args.worker))))
        return
    meshers = ["triangulate_volume", "pave_volume", "gmsh"]
    try:
        import tetgen  # noqa: F401
        meshers.append("tetgen")
    except ImportError:
        pass
    if args.only:
        meshers = [m for m in meshers if m in args.only.split(",")]
    import tempfile
    tmp = tempfile.mkdtemp(prefix="vr-")
    counts = {m: {"valid": 0, "refused": 0, "invalid": 0, "timeout": 0} for m in meshers}
    dihedrals = {m: [] for m in meshers}
    print(f"{'case':28s} " + " ".join(f"{m:>22s}" for m in meshers))
    for name, points, tris in corpus(args.cases, args.seed):
        if args.match and args.match not in name:
            continue
        file = os.path.join(tmp, name + ".npz")
        np.savez(file, points=points, tris=tris)
        row = []
        for m in meshers:
            job = json.dumps({"file": file, "mesher": m})
            try:
                out = subprocess.run([sys.executable, __file__, "--worker", job], capture_output=True, text=True,
                                     timeout=args.timeout)
                lines = out.stdout.strip().splitlines()
                res = json.loads(lines[-1]) if lines else {"status": "invalid", "why": "crash: " + out.stderr[-300:]}
            except subprocess.TimeoutExpired:
                res = {"status": "timeout", "why": f"over {args.timeout:g} s"}
            counts[m][res["status"]] += 1
            if res["status"] == "valid":
                dihedrals[m].append(res["min_dihedral"])
                row.append(f"{res['tets']:7d} {res['min_dihedral']:6.2f}° {res['seconds']:5.1f}s")
            else:
                row.append(f"{res['status']:>22s}")
            if args.verbose and res["status"] != "valid":
                print(f"    {m}: {res['why']}")
        print(f"{name:28s} " + " ".join(f"{r:>22s}" for r in row), flush=True)
    print()
    for m in meshers:
        c = counts[m]
        d = dihedrals[m]
        low = f"smallest dihedral min {min(d):.2f}°, median {np.median(d):.2f}°" if d else ""
        print(f"{m:20s} valid {c['valid']:3d}  refused {c['refused']:3d}  invalid {c['invalid']:3d}  "
              f"timeout {c['timeout']:3d}  {low}")


if __name__ == "__main__":
    main()
