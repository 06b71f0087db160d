"""The gmsh reader: files written by gmsh in the four variants, hand-made files, and hostile input."""
import os
import pathlib
import struct
import subprocess
import sys

import numpy as np
import pytest

import pymavlor as pm
from conftest import time_budget

DATA = pathlib.Path(__file__).parent / "data" / "gmsh"
VARIANTS = [("2.2", 0), ("2.2", 1), ("4.1", 0), ("4.1", 1)]


def shape(groups):
    return {name: [(s.element_type, len(s)) for s in mesh] for name, mesh in groups.items()}


def flat(groups, order="pymavlor"):
    """Per block (type, groups), its cells as sorted tuples of node coordinates: independent of tags and of
    the order of cells and groups in the file."""
    a = pm.to_arrays({k: groups[k] for k in sorted(groups)}, order=order)
    d = a["dim"]
    xyz = np.asarray(a["node_coords"]).reshape(-1, d) if d else np.zeros((0, 0))
    out = {}
    for etype, conn, _, names in a["blocks"]:
        cells = np.asarray(conn).reshape(-1, NODES[etype]) - 1
        out[(etype, tuple(names))] = sorted(tuple(map(tuple, np.round(xyz[row], 12).tolist())) for row in cells)
    return out


# ---- committed fixtures: no gmsh needed ----

def test_fixtures_read_alike_in_the_four_variants():
    expected = {"bottom": [("SEG2", 4)], "left": [("TRI3", 14)], "both": [("TRI3", 14), ("QUA4", 6)],
                "right": [("QUA4", 6)]}
    results = []
    for version in ("2.2", "4.1"):
        for kind in ("ascii", "binary"):
            c = pm.Coords(2)
            g = pm.read_gmsh(c, str(DATA / f"two_squares_{version}_{kind}.msh"))
            assert shape(g) == expected
            assert c.node_count() == 20
            results.append(flat(g))
    assert all(r == results[0] for r in results)


def test_groups_share_nodes_and_text_reads_like_the_file():
    path = DATA / "two_squares_4.1_ascii.msh"
    c = pm.Coords(2)
    g = pm.read_gmsh_str(c, path.read_text())
    assert flat(g) == flat(pm.read_gmsh(pm.Coords(2), str(path)))
    # "left" and "both" hold the same triangles, on the same nodes of one Coords.
    left = [[n.id for n in cell.nodes()] for cell in [g["left"][0][i] for i in range(len(g["left"][0]))]]
    both = [[n.id for n in cell.nodes()] for cell in [g["both"][0][i] for i in range(len(g["both"][0]))]]
    assert left == both and c.node_count() == 20


def test_crlf_and_leading_comment_read_the_same():
    text = (DATA / "two_squares_2.2_ascii.msh").read_text()
    crlf = "// written by hand\r\n" + text.replace("\n", "\r\n")
    assert flat(pm.read_gmsh_str(pm.Coords(2), crlf)) == flat(pm.read_gmsh_str(pm.Coords(2), text))


# ---- meshes written by gmsh ----

def gmsh_reference(build, tmp_path, name, **options):
    """Writes the model that build() makes in the four variants; returns the paths and gmsh's nodes."""
    gmsh = pytest.importorskip("gmsh")
    gmsh.initialize()
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        for k, v in options.items():
            gmsh.option.setNumber(k, v)
        gmsh.model.add(name)
        build(gmsh)
        tags, xyz, _ = gmsh.model.mesh.getNodes()
        nodes = dict(zip(tags.tolist(), xyz.reshape(-1, 3).tolist()))
        used = set()
        for dim, ptag in gmsh.model.getPhysicalGroups():
            for e in gmsh.model.getEntitiesForPhysicalGroup(dim, ptag):
                for nt in gmsh.model.mesh.getElements(dim, e)[2]:
                    used.update(nt.tolist())
        paths = {}
        for version, binary in VARIANTS:
            gmsh.option.setNumber("Mesh.MshFileVersion", float(version))
            gmsh.option.setNumber("Mesh.Binary", binary)
            p = tmp_path / f"{name}_{version}_{binary}.msh"
            gmsh.write(str(p))
            paths[(version, binary)] = p
        return paths, nodes, used
    finally:
        gmsh.finalize()


def two_surfaces(gmsh):
    """Triangles and quadrangles in one group, a surface in two groups, boundary lines."""
    gmsh.model.occ.addRectangle(0, 0, 0, 1, 1)
    gmsh.model.occ.addRectangle(1, 0, 0, 1, 1)
    gmsh.model.occ.fragment([(2, 1)], [(2, 2)])
    gmsh.model.occ.synchronize()
    gmsh.model.mesh.setRecombine(2, 2)
    gmsh.model.addPhysicalGroup(2, [1, 2], name="plate")
    gmsh.model.addPhysicalGroup(2, [2], name="quads")
    gmsh.model.addPhysicalGroup(1, [e for _, e in gmsh.model.getBoundary([(2, 1), (2, 2)], oriented=False)],
                                name="border")
    gmsh.model.mesh.generate(2)


def box_tets(gmsh):
    gmsh.model.occ.addBox(0, 0, 0, 1, 2, 1)
    gmsh.model.occ.synchronize()
    gmsh.model.addPhysicalGroup(3, [1], name="solid")
    gmsh.model.addPhysicalGroup(2, [1, 2], name="faces")
    gmsh.model.mesh.generate(3)


def box_hexes(gmsh):
    gmsh.model.occ.addBox(0, 0, 0, 1, 1, 2)
    gmsh.model.occ.synchronize()
    for c in gmsh.model.getEntities(1):
        gmsh.model.mesh.setTransfiniteCurve(c[1], 3)
    for s in gmsh.model.getEntities(2):
        gmsh.model.mesh.setTransfiniteSurface(s[1])
        gmsh.model.mesh.setRecombine(2, s[1])
    gmsh.model.mesh.setTransfiniteVolume(1)
    gmsh.model.addPhysicalGroup(3, [1], name="solid")
    gmsh.model.mesh.generate(3)


def prisms(gmsh):
    gmsh.model.occ.addDisk(0, 0, 0, 1, 1)
    gmsh.model.occ.extrude([(2, 1)], 0, 0, 1, numElements=[2])
    gmsh.model.occ.synchronize()
    gmsh.model.addPhysicalGroup(3, [1], name="solid")
    gmsh.model.mesh.generate(3)


MODELS = {
    "tri_qua": (two_surfaces, 2, {}),
    "tri6_qua8": (two_surfaces, 2, {"Mesh.ElementOrder": 2, "Mesh.SecondOrderIncomplete": 1}),
    "tri6_qua9": (two_surfaces, 2, {"Mesh.ElementOrder": 2}),
    "tet4": (box_tets, 3, {"Mesh.MeshSizeMax": 0.5}),
    "tet10": (box_tets, 3, {"Mesh.MeshSizeMax": 0.6, "Mesh.ElementOrder": 2}),
    "hex8": (box_hexes, 3, {}),
    "hex20": (box_hexes, 3, {"Mesh.ElementOrder": 2, "Mesh.SecondOrderIncomplete": 1}),
    "hex27": (box_hexes, 3, {"Mesh.ElementOrder": 2}),
    "penta6": (prisms, 3, {"Mesh.MeshSizeMax": 0.5}),
    "penta15": (prisms, 3, {"Mesh.MeshSizeMax": 0.7, "Mesh.ElementOrder": 2, "Mesh.SecondOrderIncomplete": 1}),
}

MESHIO_TYPES = {"SEG2": "line", "SEG3": "line3", "TRI3": "triangle", "TRI6": "triangle6", "QUA4": "quad",
                "QUA8": "quad8", "QUA9": "quad9", "TET4": "tetra", "TET10": "tetra10", "HEX8": "hexahedron",
                "HEX20": "hexahedron20", "HEX27": "hexahedron27", "PENTA6": "wedge", "PENTA15": "wedge15",
                "POI1": "vertex", "PYRA5": "pyramid"}


def cell_keys(points, conn, n):
    """Each cell as the tuple of its nodes' rounded coordinates, in cell order."""
    pts = np.round(np.asarray(points, dtype=float)[:, :3], 9)
    if pts.shape[1] < 3:
        pts = np.hstack([pts, np.zeros((len(pts), 3 - pts.shape[1]))])
    conn = np.asarray(conn).reshape(-1, n)
    return {tuple(map(tuple, pts[row])) for row in conn}


@pytest.mark.parametrize("variant", VARIANTS, ids=lambda v: f"{v[0]}-{'bin' if v[1] else 'ascii'}")
@pytest.mark.parametrize("model", list(MODELS))
def test_gmsh_files_read_back(tmp_path, model, variant):
    build, dim, options = MODELS[model]
    paths, nodes, used = gmsh_reference(build, tmp_path, model, **options)
    meshio = pytest.importorskip("meshio")
    c = pm.Coords(dim)
    groups = pm.read_gmsh(c, str(paths[variant]))

    # Nodes: one per used gmsh node, created in ascending tag order.
    assert c.node_count() == len(used)
    for i, tag in enumerate(sorted(used)):
        # Binary files carry the doubles themselves; ASCII ones gmsh's 16 digits.
        np.testing.assert_allclose(c.acquire(i).position(), nodes[tag][:dim], rtol=0 if variant[1] else 1e-15,
                                   atol=0 if variant[1] else 1e-15)

    # Cells: the same cells as meshio reads, node order included (both in VTK numbering).
    ref = meshio.read(str(paths[variant]))
    a = pm.to_arrays(groups, first_tag=0)
    ours = {}
    for etype, conn, _, _ in a["blocks"]:
        ours.setdefault(MESHIO_TYPES[etype], set()).update(cell_keys(np.asarray(a["node_coords"]).reshape(-1, dim), conn, NODES[etype]))
    theirs = {}
    for block in ref.cells:
        theirs.setdefault(block.type, set()).update(cell_keys(ref.points, block.data.ravel(), block.data.shape[1]))
    assert ours == theirs

    # Every cell of full dimension has a positive Jacobian at its centre.
    checked = 0
    for mesh in groups.values():
        for sub in mesh:
            t = sub.element_type
            if element_dim(t) != dim:
                continue
            interpolation = "LAGRANGE2" if NODES[t] > {"TRI": 3, "QUA": 4, "TET": 4, "HEX": 8, "PEN": 6}[t[:3]] else "LAGRANGE1"
            s = pm.FiniteElementSpace.with_choices(sub | sub, [(interpolation, "REDUCED")])[0]
            dets = [np.linalg.det(np.asarray(s.jacobian(cell, 0)).reshape(dim, dim)) for cell in range(len(sub))]
            assert min(dets) > 0, t
            checked += len(sub)
    assert checked > 0


NODES = {"SEG2": 2, "SEG3": 3, "TRI3": 3, "TRI6": 6, "QUA4": 4, "QUA8": 8, "QUA9": 9, "TET4": 4, "TET10": 10,
         "HEX8": 8, "HEX20": 20, "HEX27": 27, "PENTA6": 6, "PENTA15": 15, "POI1": 1, "PYRA5": 5}


def element_dim(t):
    return {"POI": 0, "SEG": 1, "TRI": 2, "QUA": 2}.get(t[:3], 3)


# ---- hand-made files ----

def msh22(nodes, elements, names=(), version="2.2"):
    """An ASCII 2.2 file: nodes (tag, x, y, z), elements (type, [tags], [node tags]), names (dim, tag, name)."""
    out = [f"$MeshFormat\n{version} 0 8\n$EndMeshFormat\n"]
    if names:
        out.append(f"$PhysicalNames\n{len(names)}\n" + "".join(f'{d} {t} "{n}"\n' for d, t, n in names) +
                   "$EndPhysicalNames\n")
    out.append(f"$Nodes\n{len(nodes)}\n" + "".join(" ".join(map(str, n)) + "\n" for n in nodes) + "$EndNodes\n")
    out.append(f"$Elements\n{len(elements)}\n")
    for i, (t, tags, conn) in enumerate(elements):
        out.append(" ".join(map(str, [i + 1, t, len(tags), *tags, *conn])) + "\n")
    out.append("$EndElements\n")
    return "".join(out)


def msh22_binary(nodes, elements, version="2.2"):
    """The binary little-endian twin of msh22 (without names): one element header per element."""
    b = [f"$MeshFormat\n{version} 1 8\n".encode(), struct.pack("<i", 1), b"\n$EndMeshFormat\n"]
    b.append(f"$Nodes\n{len(nodes)}\n".encode() + b"".join(struct.pack("<i3d", *n) for n in nodes) + b"\n$EndNodes\n")
    b.append(f"$Elements\n{len(elements)}\n".encode())
    for i, (t, tags, conn) in enumerate(elements):
        b.append(struct.pack("<3i", t, 1, len(tags)) + struct.pack(f"<{1 + len(tags) + len(conn)}i", i + 1, *tags, *conn))
    b.append(b"\n$EndElements\n")
    return b"".join(b)


def read_or_refusal(read, dim=2):
    """read(c) on a new Coords(dim): the groups' shape and the node positions, or the error's text (the Coords
    then left empty)."""
    c = pm.Coords(dim)
    try:
        return shape(read(c)), [c.acquire(i).position() for i in range(c.node_count())]
    except RuntimeError as e:
        assert c.capacity() == 0
        return str(e)


def read_both(tmp_path, nodes, elements):
    """read_gmsh_str of the 2.2 text and read_gmsh of its binary twin: each result, or its error's text."""
    p = tmp_path / "twin.msh"
    p.write_bytes(msh22_binary(nodes, elements))
    return [read_or_refusal(read) for read in (lambda c: pm.read_gmsh_str(c, msh22(nodes, elements)),
                                               lambda c: pm.read_gmsh(c, str(p)))]


def msh41_binary(e, names, entities, node_blocks, element_blocks):
    """A binary 4.1 file in byte order e ("<" or ">"). entities: (dim, tag, [physical tags]);
    node_blocks: [(tag, x, y, z)]; element_blocks: (dim, entity, type, [[node tags]])."""
    b = [b"$MeshFormat\n4.1 1 8\n", struct.pack(e + "i", 1), b"\n$EndMeshFormat\n"]
    b.append(f"$PhysicalNames\n{len(names)}\n".encode() + "".join(f'{d} {t} "{n}"\n' for d, t, n in names).encode() +
             b"$EndPhysicalNames\n")
    counts = [sum(1 for x in entities if x[0] == d) for d in range(4)]
    b.append(b"$Entities\n" + struct.pack(e + "4Q", *counts))
    for d in range(4):
        for dim, tag, phys in entities:
            if dim != d:
                continue
            b.append(struct.pack(e + "i", tag) + struct.pack(e + ("3d" if d == 0 else "6d"), *([0.0] * (3 if d == 0 else 6))))
            b.append(struct.pack(e + "Q", len(phys)) + struct.pack(e + f"{len(phys)}i", *phys))
            if d > 0:
                b.append(struct.pack(e + "Q", 0))
    b.append(b"\n$EndEntities\n")
    total = sum(len(blk) for blk in node_blocks)
    b.append(b"$Nodes\n" + struct.pack(e + "4Q", len(node_blocks), total, 1, total))
    for blk in node_blocks:
        b.append(struct.pack(e + "3i", 2, 1, 0) + struct.pack(e + "Q", len(blk)))
        b.append(struct.pack(e + f"{len(blk)}Q", *[n[0] for n in blk]))
        for n in blk:
            b.append(struct.pack(e + "3d", *n[1:]))
    b.append(b"\n$EndNodes\n")
    total = sum(len(blk[3]) for blk in element_blocks)
    b.append(b"$Elements\n" + struct.pack(e + "4Q", len(element_blocks), total, 1, total))
    tag = 1
    for dim, entity, etype, cells in element_blocks:
        b.append(struct.pack(e + "3i", dim, entity, etype) + struct.pack(e + "Q", len(cells)))
        for cell in cells:
            b.append(struct.pack(e + f"{len(cell) + 1}Q", tag, *cell))
            tag += 1
    b.append(b"\n$EndElements\n")
    return b"".join(b)


SQUARE = [(1, 0.0, 0.0, 0.5), (2, 1.0, 0.0, 0.5), (3, 1.0, 1.0, 0.5), (4, 0.0, 1.0, 0.5), (5, 2.0, 0.0, 0.5),
          (6, 2.0, 1.0, 0.5)]


def test_big_endian_binary_reads_like_little_endian(tmp_path):
    args = ([(2, 1, "a"), (2, 2, "b"), (1, 1, "a")],
            [(2, 7, [1, 2]), (1, 3, [1])],
            [SQUARE[:3], SQUARE[3:]],
            [(2, 7, 2, [[1, 2, 3], [1, 3, 4]]), (2, 7, 3, [[2, 5, 6, 3]]), (1, 3, 1, [[1, 2]])])
    results = []
    for e in "<>":
        p = tmp_path / f"m{e == '>'}.msh"
        p.write_bytes(msh41_binary(e, *args))
        c = pm.Coords(3)
        g = pm.read_gmsh(c, str(p))
        # The surface entity carries two physical groups: its cells are in both meshes.
        assert shape(g) == {"a": [("TRI3", 2), ("QUA4", 1), ("SEG2", 1)], "b": [("TRI3", 2), ("QUA4", 1)]}
        results.append(flat(g))
    assert results[0] == results[1]


def test_groups_names_and_nodes():
    # Physical tag 5 is named in dimension 2 only; tag 7 is unnamed; tag 0 means no group.
    text = msh22(
        [(9, 2.0, 0.0, 0.0), (5, 0.0, 0.0, 0.0), (2, 1.0, 0.0, 0.0), (4, 9.0, 9.0, 9.0), (1, 0.0, 1.0, 0.0)],
        [(2, [5, 1], [5, 2, 1]), (1, [5, 2], [5, 2]), (1, [7], [2, 9]), (15, [0, 3], [9]), (1, [], [5, 9])],
        names=[(2, 5, 'a "b" c'), (1, 6, "unused")])
    c = pm.Coords(2)
    g = pm.read_gmsh_str(c, text)
    assert shape(g) == {'a "b" c': [("TRI3", 1)], "physical 5": [("SEG2", 1)], "physical 7": [("SEG2", 1)],
                        "<ungrouped>": [("POI1", 1), ("SEG2", 1)]}
    # Nodes 1, 2, 5 and 9 are used (not 4, whose z is not looked at), created in ascending tag order; z = 0 is
    # dropped.
    assert c.node_count() == 4
    assert [c.acquire(i).position() for i in range(4)] == [[0.0, 1.0], [1.0, 0.0], [0.0, 0.0], [2.0, 0.0]]
    assert [n.id for n in g['a "b" c'][0][0].nodes()] == [2, 1, 0]


def test_versions_sections_and_repeated_tags(tmp_path):
    nodes = [(1, 0.0, 0.0, 0.0), (2, 1.0, 0.0, 0.0), (3, 0.0, 1.0, 0.0)]
    for version in ("2.0", "2.2"):
        assert shape(pm.read_gmsh_str(pm.Coords(2), msh22(nodes, [(2, [], [1, 2, 3])], version=version))) == \
            {"<ungrouped>": [("TRI3", 1)]}
    # An ASCII file reads only its last $Nodes section; an unclosed $Elements at the end still reads.
    text = msh22([(1, 5.0, 5.0, 0.0)], []).replace("$Elements\n0\n$EndElements\n", "")
    text += "$Nodes\n3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n$EndNodes\n$Elements\n1\n1 2 0 1 2 3\n"
    c = pm.Coords(2)
    pm.read_gmsh_str(c, text)
    assert c.acquire(0).position() == [0.0, 0.0]
    # So does a binary file: the nodes of the first section are gone, so a cell that needs one is refused.
    e = "<"
    data = msh41_binary(e, [], [], [[(1, 5.0, 5.0, 0.0), (2, 1.0, 0.0, 0.0)], [(3, 0.0, 1.0, 0.0)]],
                        [(2, 1, 2, [[1, 2, 3]])])
    p = tmp_path / "twice.msh"
    for tags, xyz, expected in (([1, 2, 3], [0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0], [0.0, 0.0]),
                                ([1], [0.25, 0.0, 0.0], "a cell references unknown node 2")):
        n = len(tags)
        extra = (b"$Nodes\n" + struct.pack("<4Q", 1, n, 1, n) + struct.pack("<3iQ", 2, 1, 0, n) +
                 struct.pack(f"<{n}Q", *tags) + struct.pack(f"<{3 * n}d", *xyz) + b"\n$EndNodes\n")
        p.write_bytes(data.replace(b"$Elements", extra + b"$Elements", 1))
        read = read_or_refusal(lambda c: pm.read_gmsh(c, str(p)))
        assert (read[1][0] if isinstance(read, tuple) else read) == expected
    # A binary file of major version 3 is read with the 4.1 layouts, its $Entities passed over.
    args = ([(2, 1, "a")], [(2, 7, [1])], [SQUARE[:4]], [(2, 7, 3, [[1, 2, 3, 4]])])
    data = msh41_binary("<", *args)
    p = tmp_path / "v3.msh"
    for version, groups in ((b"4.1", {"a": [("QUA4", 1)]}), (b"3.0", {"<ungrouped>": [("QUA4", 1)]})):
        p.write_bytes(data.replace(b"4.1 1 8", version + b" 1 8", 1))
        assert shape(pm.read_gmsh(pm.Coords(3), str(p))) == groups


def gmsh_square_files(tmp_path, version, binary):
    """Triangles on a unit square (group "plate"), written by gmsh in one format three times: as saved; saved,
    then with a view appended that repeats the mesh; with parametric nodes."""
    gmsh = pytest.importorskip("gmsh")
    gmsh.initialize()
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.add("square")
        gmsh.model.occ.addRectangle(0, 0, 0, 1, 1)
        gmsh.model.occ.synchronize()
        gmsh.model.addPhysicalGroup(2, [1], name="plate")
        gmsh.option.setNumber("Mesh.MeshSizeMax", 0.3)
        gmsh.model.mesh.generate(2)
        gmsh.option.setNumber("Mesh.MshFileVersion", float(version))
        gmsh.option.setNumber("Mesh.Binary", binary)
        paths = {k: tmp_path / f"{k}.msh" for k in ("plain", "repeated", "parametric")}
        gmsh.write(str(paths["plain"]))
        gmsh.write(str(paths["repeated"]))
        tags = gmsh.model.mesh.getNodes()[0]
        view = gmsh.view.add("T")
        gmsh.view.addHomogeneousModelData(view, 0, "square", "NodeData", tags, [1.0] * len(tags))
        gmsh.option.setNumber("PostProcessing.SaveMesh", 1)
        gmsh.view.write(view, str(paths["repeated"]), append=True)
        gmsh.option.setNumber("Mesh.SaveParametric", 1)
        gmsh.write(str(paths["parametric"]))
        return paths
    finally:
        gmsh.finalize()


@pytest.mark.parametrize("variant", VARIANTS, ids=lambda v: f"{v[0]}-{'bin' if v[1] else 'ascii'}")
def test_every_form_reads_a_repeated_mesh_once_and_refuses_parametric_nodes(tmp_path, variant):
    paths = gmsh_square_files(tmp_path, *variant)
    assert paths["repeated"].read_bytes().count(b"$Nodes") == 2
    plain = read_or_refusal(lambda c: pm.read_gmsh(c, str(paths["plain"])))
    assert plain[0] == {"plate": [("TRI3", plain[0]["plate"][0][1])]}
    assert read_or_refusal(lambda c: pm.read_gmsh(c, str(paths["repeated"]))) == plain
    assert read_or_refusal(lambda c: pm.read_gmsh(c, str(paths["parametric"]))) == \
        "gmsh: parametric nodes are not supported"


def msh41(nodes_blocks, cells, code=2, dim=2):
    """An ASCII 4.1 file without entities: node blocks [(tag, x, y, z)], one block of cells of gmsh type `code`
    and dimension `dim`."""
    total = sum(len(b) for b in nodes_blocks)
    out = ["$MeshFormat\n4.1 0 8\n$EndMeshFormat\n", f"$Nodes\n{len(nodes_blocks)} {total} 1 {total}\n"]
    for b in nodes_blocks:
        out.append(f"2 1 0 {len(b)}\n" + "".join(f"{n[0]}\n" for n in b) + "".join(f"{n[1]} {n[2]} {n[3]}\n" for n in b))
    out.append(f"$EndNodes\n$Elements\n1 {len(cells)} 1 {len(cells)}\n{dim} 1 {code} {len(cells)}\n")
    out.append("".join(" ".join(map(str, [i + 1, *cell])) + "\n" for i, cell in enumerate(cells)) + "$EndElements\n")
    return "".join(out)


def every_form(tmp_path, nodes, cells, dim):
    """read_gmsh_str of the 2.2 and 4.1 texts, read_gmsh of the 2.2 and 4.1 binaries (nodes in one block, TRI3
    cells, or TET4 cells when they have 4 nodes), each into a new Coords(dim): read_or_refusal of each."""
    code, cell_dim = (2, 2) if len(cells[0]) == 3 else (4, 3)
    elements = [(code, [], cell) for cell in cells]
    p22, p41 = tmp_path / "form22.msh", tmp_path / "form41.msh"
    p22.write_bytes(msh22_binary(nodes, elements))
    p41.write_bytes(msh41_binary("<", [], [], [nodes], [(cell_dim, 1, code, cells)]))
    return [read_or_refusal(read, dim) for read in (
        lambda c: pm.read_gmsh_str(c, msh22(nodes, elements)),
        lambda c: pm.read_gmsh_str(c, msh41([nodes], cells, code, cell_dim)),
        lambda c: pm.read_gmsh(c, str(p22)), lambda c: pm.read_gmsh(c, str(p41)))]


OFF_PLANE = "node tag {} has {} = {}, which a {}-D Coords would drop: it keeps {} only, so the others must be 0"
TILTED = [(1, 0.0, 0.0, 0.0), (2, 1.0, 0.0, 1.0), (3, 0.0, 1.0, 0.0)]


@pytest.mark.parametrize("nodes, cells, dim, expected", [
    # A tilted triangle (area √2/2) flattened to area 1/2, or into a segment list.
    (TILTED, [[1, 2, 3]], 2, OFF_PLANE.format(2, "z", "1.0", 2, "x and y") + " (a planar model)"),
    (TILTED, [[1, 2, 3]], 1, OFF_PLANE.format(2, "z", "1.0", 1, "x")),
    ([(1, 0.0, 0.0, 0.0), (2, 1.0, 0.0, 0.0), (3, 0.0, 1.0, 0.0), (4, 0.0, 0.0, 1.0)], [[1, 2, 3, 4]], 2,
     OFF_PLANE.format(4, "z", "1.0", 2, "x and y") + " (a planar model)"),
    # Relative to the model's size: a planar model with round-off in z reads, one lifted by 1e-11 does not.
    ([(1, 0.0, 0.0, 3e-13), (2, 1.0, 0.0, -3e-13), (3, 0.0, 1.0, 0.0)], [[1, 2, 3]], 2,
     ({"<ungrouped>": [("TRI3", 1)]}, [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]])),
    ([(1, 0.0, 0.0, 3e-13), (2, 1e-6, 0.0, 0.0), (3, 0.0, 1e-6, 0.0)], [[1, 2, 3]], 2,
     OFF_PLANE.format(1, "z", "3e-13", 2, "x and y") + " (a planar model)"),
    ([(1, 0.0, 0.0, 0.0), (2, 1.0, 0.0, 1e-11), (3, 0.0, 1.0, 0.0)], [[1, 2, 3]], 2,
     OFF_PLANE.format(2, "z", "1e-11", 2, "x and y") + " (a planar model)"),
    # The intended use: a planar model into a 2-D Coords, and a tilted one into a 3-D Coords.
    ([(1, 0.0, 0.0, 0.0), (2, 1.0, 0.0, 0.0), (3, 0.0, 1.0, 0.0)], [[1, 2, 3]], 2,
     ({"<ungrouped>": [("TRI3", 1)]}, [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]])),
    (TILTED, [[1, 2, 3]], 3, ({"<ungrouped>": [("TRI3", 1)]}, [[0.0, 0.0, 0.0], [1.0, 0.0, 1.0], [0.0, 1.0, 0.0]])),
], ids=["tilted-2d", "tilted-1d", "tet-2d", "round-off", "small-model", "lifted", "planar", "tilted-3d"])
def test_dropped_coordinates_must_be_zero(tmp_path, nodes, cells, dim, expected):
    assert every_form(tmp_path, nodes, cells, dim) == [expected] * 4


def test_a_node_tag_defined_twice_is_refused(tmp_path):
    nodes = TILTED[:2] + [(2, 0.0, 1.0, 0.0), (3, 0.0, 1.0, 0.0)]
    expected = "gmsh: node tag 2 appears twice"
    assert every_form(tmp_path, nodes, [[1, 2, 3]], 3) == [expected] * 4
    # In 4.1, across two node blocks of one section.
    c = pm.Coords(3)
    with pytest.raises(RuntimeError, match=f"^{expected}$"):
        pm.read_gmsh_str(c, msh41([TILTED[:2], [(2, 0.0, 1.0, 0.0), (3, 0.0, 1.0, 0.0)]], [[1, 2, 3]]))
    assert c.capacity() == 0


TRIANGLE = [(1, 0.0, 0.0, 0.0), (2, 1.0, 0.0, 0.0), (3, 0.0, 1.0, 0.0)]

# A node tag is unsigned in both forms; physical tags are signed in both.
SIGNS = [
    ("negative node tag", [(-1, 0.0, 0.0, 0.0)] + TRIANGLE[1:], [(2, [], [-1, 2, 3])],
     'gmsh: expected an integer, got "-1"'),
    ("negative tag of an element's node", TRIANGLE, [(2, [], [1, -1, 3])], 'gmsh: expected an integer, got "-1"'),
    ("lowest 32-bit tag", [(-2**31, 0.0, 0.0, 0.0)] + TRIANGLE[1:], [(2, [], [-2**31, 2, 3])],
     'gmsh: expected an integer, got "-2147483648"'),
    ("highest 32-bit tag", [(2**31 - 1, 0.0, 0.0, 0.0)] + TRIANGLE[1:], [(2, [], [2**31 - 1, 2, 3])],
     ({"<ungrouped>": [("TRI3", 1)]}, [[1.0, 0.0], [0.0, 1.0], [0.0, 0.0]])),
    ("negative physical tag", TRIANGLE, [(2, [-3, 4], [1, 2, 3])],
     ({"physical -3": [("TRI3", 1)]}, [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]])),
]


@pytest.mark.parametrize("nodes,elements,expected", [c[1:] for c in SIGNS], ids=[c[0] for c in SIGNS])
def test_text_and_binary_agree_on_the_sign_of_tags(tmp_path, nodes, elements, expected):
    assert read_both(tmp_path, nodes, elements) == [expected, expected]


def test_axisymmetric_refuses_a_negative_radius_and_creates_nothing():
    c = pm.Coords.axisymmetric()
    text = msh22([(1, -1.0, 0.0, 0.0), (2, 1.0, 0.0, 0.0)], [(1, [], [1, 2])])
    with pytest.raises(RuntimeError, match="negative radius"):
        pm.read_gmsh_str(c, text)
    assert c.node_count() == 0 and c.capacity() == 0


SUPPORTED = ("15=POI1, 1=SEG2, 2=TRI3, 3=QUA4, 4=TET4, 6=PENTA6, 7=PYRA5, 5=HEX8, 8=SEG3, 9=TRI6, 16=QUA8, "
             "11=TET10, 18=PENTA15, 17=HEX20, 10=QUA9, 12=HEX27")
GOOD_NODES = "$Nodes\n2\n1 0 0 0\n2 1 0 0\n$EndNodes\n"
HEAD = "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n"

MALFORMED_TEXT = [
    ("", "gmsh: unexpected end of file"),
    ("$MeshFormat", "gmsh: unexpected end of file"),
    ("$MeshFormat 1.0\n$NOD\n", "gmsh: unexpected end of file"),
    ("$MeshFormat\n\n$EndMeshFormat\n", "gmsh: empty $MeshFormat"),
    ("$MeshFormat\n4.1\n$EndMeshFormat\n", "gmsh: $MeshFormat without a file-type"),
    ("$MeshFormat\n4.1 -1 8\n$EndMeshFormat\n", "gmsh: $MeshFormat without a file-type"),
    ("$MeshFormat\nx.1 0 8\n$EndMeshFormat\n", 'gmsh: unparsable MSH version "x.1"'),
    ("$MeshFormat\n4.1 2 8\n$EndMeshFormat\n", "gmsh: unsupported file-type 2 (0 = ASCII, 1 = binary)"),
    ("$MeshFormat\n3.0 0 8\n$EndMeshFormat\n", 'gmsh: unsupported MSH version "3.0" (supported: 2.2, 4.1)'),
    ("$Comments\n$MeshFormat\n2.2 0 8\n$EndMeshFormat\n", "gmsh: missing $MeshFormat (is this a .msh file?)"),
    (HEAD, "gmsh: missing $Nodes"),
    (HEAD + GOOD_NODES, "gmsh: missing $Elements"),
    (HEAD + "$Nodes\n99999999999999999999\n$EndNodes\n", 'gmsh: expected an integer, got "99999999999999999999"'),
    (HEAD + "$Nodes\n18446744073709551615\n1 0 0 0\n$EndNodes\n", "gmsh: unexpected end of section"),
    (HEAD + "$Nodes\n1\n1 0 x 0\n$EndNodes\n", 'gmsh: expected a number, got "x"'),
    (HEAD + "$Nodes\n1\n1 0 - 0\n$EndNodes\n", 'gmsh: expected a number, got "-"'),
    (HEAD + "$Nodes\n1\n+-1 0 0 0\n$EndNodes\n", 'gmsh: expected an integer, got "+-1"'),
    (HEAD + GOOD_NODES + "$Elements\n1\n1 13 0 1 2\n$EndElements\n",
     "gmsh: unsupported element type 13 (supported: " + SUPPORTED + ")"),
    (HEAD + GOOD_NODES + "$Elements\n1\n1 1 0 1 7\n$EndElements\n", "a cell references unknown node 7"),
    (HEAD + GOOD_NODES + "$Elements\n1\n1 1 18446744073709551615 1 7\n$EndElements\n",
     "gmsh: unexpected end of section"),
    (HEAD + GOOD_NODES + "$Elements\n1\n1 1 2 -5 3 1\n$EndElements\n", "gmsh: unexpected end of section"),
    (HEAD + "$PhysicalNames\n\n$EndPhysicalNames\n", "gmsh: empty $PhysicalNames"),
    (HEAD + "$PhysicalNames\ntwo\n$EndPhysicalNames\n", "gmsh: bad $PhysicalNames count"),
    (HEAD + '$PhysicalNames\n2\n1 1 "a"\n$EndPhysicalNames\n', "gmsh: truncated $PhysicalNames"),
    (HEAD + "$PhysicalNames\n1\n1 1 a\n$EndPhysicalNames\n", "gmsh: $PhysicalNames entry without a quoted name"),
    (HEAD + '$PhysicalNames\n1\n1 1 "a\n$EndPhysicalNames\n', "gmsh: $PhysicalNames entry without a closing quote"),
    (HEAD + '$PhysicalNames\n1\n256 1 "a"\n$EndPhysicalNames\n', "gmsh: $PhysicalNames entry without a dimension"),
    (HEAD + '$PhysicalNames\n1\n1 "a"\n$EndPhysicalNames\n', "gmsh: $PhysicalNames entry without a tag"),
    ("$MeshFormat\n4.1 0 8\n$EndMeshFormat\n$Nodes\n1 1 1 1\n2 1 1 1\n1\n0 0 0\n$EndNodes\n",
     "gmsh: parametric nodes are not supported"),
    ("$MeshFormat\n4.1 0 8\n$EndMeshFormat\n$Nodes\n1 1 1 1\n2 1 0 18446744073709551615\n1\n$EndNodes\n",
     "gmsh: unexpected end of section"),
    # Text judges an element block's type before its count; binary reads the whole header first.
    ("$MeshFormat\n4.1 0 8\n$EndMeshFormat\n$Nodes\n0 0 0 0\n$EndNodes\n$Elements\n1 1 1 1\n2 1 99\n$EndElements\n",
     "gmsh: unsupported element type 99 (supported: " + SUPPORTED + ")"),
]


@pytest.mark.parametrize("text,message", MALFORMED_TEXT)
def test_malformed_text(text, message):
    c = pm.Coords(3)
    with pytest.raises(RuntimeError) as e:
        pm.read_gmsh_str(c, text)
    assert str(e.value) == message
    assert c.capacity() == 0


BIN22 = b"$MeshFormat\n2.2 1 8\n" + struct.pack("<i", 1) + b"\n$EndMeshFormat\n"
NODE = struct.pack("<i3d", 1, 0.0, 0.0, 0.0)

MALFORMED_BINARY = [
    (b"$MeshFormat\n2.2 1 8\n\x01\x00", "gmsh: truncated binary data"),
    (b"$MeshFormat\n2.2 1 8\n\x02\x00\x00\x00\n$EndMeshFormat\n", "gmsh: unrecognized binary endianness marker"),
    (b"$MeshFormat\n2.2 1 8\n\x01\x00\x00\x00\n", "gmsh: unexpected end of file"),
    (b"$MeshFormat\n2.2 0 8\n$EndMeshFormat\n\xff\xfe", "gmsh: file declared ASCII but is not valid UTF-8"),
    (b"$MeshFormat\n2.2\xff 1 8\n", "gmsh: bad $MeshFormat line"),
    (BIN22 + b"$Nodes\n1000000000000000000\n" + NODE + b"\n$EndNodes\n", "gmsh: truncated binary data"),
    (BIN22 + b"$Nodes\n2\n" + NODE + struct.pack("<i2d", 2, 1.0, 0.0), "gmsh: truncated binary data"),
    (BIN22 + b"$Nodes\nmany\n", "gmsh: expected an integer count"),
    (BIN22 + b"$Nodes\n1\n" + NODE + b"\n", "gmsh: unexpected end of file"),
    (BIN22 + b"$N\x00des\n1\n" + NODE + b"\n$EndNodes\n", "gmsh: unexpected end of file"),
    (BIN22 + b"$Elements\n1\n" + struct.pack("<3i", 2, 2**31 - 1, 0) + struct.pack("<4i", 1, 1, 2, 3),
     "gmsh: truncated binary data"),
    (BIN22 + b"$Elements\n1\n" + struct.pack("<3i", 2, 1, -1) + struct.pack("<4i", 1, 1, 2, 3),
     "gmsh: truncated binary data"),
    (BIN22 + b"$Elements\n1\n" + struct.pack("<3i", 99, 1, 0), "gmsh: unsupported element type 99 (supported: " +
     SUPPORTED + ")"),
    (BIN22 + b"$PhysicalNames\n3\n1 2 \"a\"\n\xff\n", "gmsh: bad name line"),
    (BIN22 + b"$PhysicalNames\n3\n1 2 \"a\"\n", "gmsh: unexpected end of file"),
    (b"$MeshFormat\n4.1 1 8\n" + struct.pack("<i", 1) + b"\n$EndMeshFormat\n$Nodes\n" +
     struct.pack("<4Q", 1, 1, 1, 1) + struct.pack("<3iQ", 2, 1, 0, 2**62), "gmsh: truncated binary data"),
    (b"$MeshFormat\n4.1 1 8\n" + struct.pack("<i", 1) + b"\n$EndMeshFormat\n$Entities\n" +
     struct.pack("<4Q", 1, 0, 0, 0) + struct.pack("<i3dQ", 1, 0, 0, 0, 2**63), "gmsh: truncated binary data"),
    (b"$MeshFormat\n4.1 1 8\n" + struct.pack("<i", 1) + b"\n$EndMeshFormat\n$Elements\n" +
     struct.pack("<4Q", 1, 1, 1, 1) + struct.pack("<3iQ", 2, 1, 2, 2**61), "gmsh: truncated binary data"),
    (b"$MeshFormat\n4.1 1 8\n" + struct.pack("<i", 1) + b"\n$EndMeshFormat\n$Elements\n" +
     struct.pack("<4Q", 2**63, 1, 1, 1), "gmsh: truncated binary data"),
    (b"$MeshFormat\n4.1 1 8\n" + struct.pack("<i", 1) + b"\n$EndMeshFormat\n$Elements\n" +
     struct.pack("<4Q", 1, 1, 1, 1) + struct.pack("<3i", 2, 1, 99), "gmsh: truncated binary data"),
]


@pytest.mark.parametrize("data,message", MALFORMED_BINARY)
def test_malformed_binary(tmp_path, data, message):
    p = tmp_path / "bad.msh"
    p.write_bytes(data)
    c = pm.Coords(3)
    with pytest.raises(RuntimeError) as e:
        pm.read_gmsh(c, str(p))
    assert str(e.value) == message
    assert c.capacity() == 0


def test_binary_file_of_only_a_header_is_empty():
    assert pm.read_gmsh_str(pm.Coords(2), BIN22.decode("latin-1")) == {}


def test_every_truncation_fails_cleanly(tmp_path):
    """Every prefix of a valid binary file reads or fails with a "gmsh: " error: never a crash."""
    for variant in ("2.2_binary", "4.1_binary", "4.1_ascii"):
        data = (DATA / f"two_squares_{variant}.msh").read_bytes()
        p = tmp_path / "cut.msh"
        for n in range(0, len(data), 7):
            p.write_bytes(data[:n])
            try:
                pm.read_gmsh(pm.Coords(2), str(p))
            except RuntimeError as e:
                assert str(e).startswith(("gmsh: ", "a cell references unknown node")), str(e)


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer reserves more address space")
def test_huge_counts_allocate_nothing_beyond_the_file(tmp_path):
    """Lying counts end in an error without a large allocation (run under a 2 GB address-space limit)."""
    p = tmp_path / "lie.msh"
    p.write_bytes(b"$MeshFormat\n4.1 1 8\n" + struct.pack("<i", 1) + b"\n$EndMeshFormat\n$Nodes\n" +
                  struct.pack("<4Q", 1, 2**40, 1, 2**40) + struct.pack("<3iQ", 2, 1, 0, 2**40) + b"\0" * 64)
    code = ("import resource, pymavlor as pm\n"
            "resource.setrlimit(resource.RLIMIT_AS, (2**31, 2**31))\n"
            f"try:\n pm.read_gmsh(pm.Coords(3), {str(p)!r})\n"
            "except RuntimeError as e:\n print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=time_budget(60))
    assert out.stdout.strip() == "gmsh: truncated binary data", out.stderr


def test_read_errors_and_element_type_from_gmsh(tmp_path):
    with pytest.raises(RuntimeError, match="^I/O error: "):
        pm.read_gmsh(pm.Coords(2), str(tmp_path / "missing.msh"))
    with pytest.raises(TypeError):
        pm.read_gmsh(pm.Coords(2), tmp_path / "missing.msh")
    with pytest.raises(TypeError):
        pm.read_gmsh_str(pm.Coords(2), b"$MeshFormat")
    assert [pm.element_type_from_gmsh(c) for c in (15, 2, 10, 12)] == ["POI1", "TRI3", "QUA9", "HEX27"]
    with pytest.raises(RuntimeError, match="^gmsh: unsupported element type 13 "):
        pm.element_type_from_gmsh(13)
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            pm.element_type_from_gmsh(bad)
