"""Folded cells refused by integration, cells of either hand and collapsed cells accepted: areas,
volumes and the heat patch test."""
import math
import re

import numpy as np
import pytest

import pymavlor as pm
from test_forces import brick
from test_mesh_topology import quads
from test_model import clamp, imposed_values, plate

LINEAR = (0.5, 2.0, -1.25, 0.75)  # T = a + b·x + c·y (+ d·z)


def linear(n):
    x = n.position()
    return LINEAR[0] + sum(k * v for k, v in zip(LINEAR[1:], x))


def heat_patch(mesh, coords, nodes, boundary):
    """The nodal temperatures solved with `boundary` held at the linear field, and the linear field."""
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    model, mults = clamp(heat, coords, boundary)
    k = pm.stiffness(model, pm.material_field(model, [("k", 1.5)]))
    t = k.solve(imposed_values(mults, [linear(n) for n in boundary]))
    return np.array(t.values(nodes, "T")), np.array([linear(n) for n in nodes])


def measure(mesh):
    space = pm.FiniteElementSpace(mesh)
    return pm.integral(pm.NodeField(mesh, ["a"]) + 1.0, "a", space)


def patch_2x2(middle):
    """A 2 × 2 QUA4 patch of [0, 2]², its middle node at `middle`; the cell (1, 1) is cell 3."""
    c, nodes, m = quads()
    nodes[4].set_position(list(middle))
    return c, nodes, m


def folded(cell, nodes, kind, count, how="takes both signs"):
    return (rf"^folded cell: the Jacobian determinant of cell {cell} \(nodes {', '.join(map(str, nodes))}\) "
            rf"of a {kind} submesh of {count} cell\(s\) {re.escape(how)}$")


@pytest.mark.parametrize("left", [False, True], ids=["right-handed", "left-handed"])
def test_a_folded_quadrangle_is_refused_by_integrals_and_assembly_a_distorted_one_passes(left):
    c, nodes, m = patch_2x2([1.9, 1.9])
    if left:
        m = pm.invert(m)
    cell = [n.id for n in (m.node(0, 3, j) for j in range(4))]
    with pytest.raises(RuntimeError, match=folded(3, cell, "QUA4", 4)):
        measure(m)
    boundary = [n for k, n in enumerate(nodes) if k != 4]
    with pytest.raises(RuntimeError, match=folded(3, cell, "QUA4", 4)):
        heat_patch(m, c, nodes, boundary)
    # pulled less far, the middle node leaves every cell convex
    c, nodes, m = patch_2x2([1.6, 1.3])
    if left:
        m = pm.invert(m)
    assert measure(m) == pytest.approx(4.0, rel=1e-14)
    t, want = heat_patch(m, c, nodes, [n for k, n in enumerate(nodes) if k != 4])
    np.testing.assert_allclose(t, want, rtol=0, atol=1e-12)


@pytest.mark.parametrize("kind", ["TRI3", "QUA4"])
def test_the_distorted_plate_patch_test_holds_on_cells_of_both_hands(kind):
    c, nodes, mesh, boundary = plate(kind)
    mixed = pm.Mesh(c, kind)  # every other cell turned left-handed
    turned = pm.invert(mesh)
    for k in range(mesh[0].cell_count()):
        source = turned if k % 2 else mesh
        mixed[0].add_cell([source.node(0, k, j) for j in range(len(source.cell(0, k)))])
    for m in (pm.invert(mesh), mixed):
        t, want = heat_patch(m, c, nodes, boundary)
        np.testing.assert_allclose(t, want, rtol=0, atol=1e-12)
        assert measure(m) == pytest.approx(measure(mesh), rel=1e-14)


def signed_volume(coords, cell):
    """The signed volume of a tetrahedron, or of a pyramid on a plane base, from its node positions."""
    p = np.array([n.position() for n in cell])
    tets = [(0, 1, 2, 3)] if len(p) == 4 else [(0, 1, 2, 4), (0, 2, 3, 4)]
    return sum(np.linalg.det(np.array([p[b] - p[a], p[d] - p[a], p[e] - p[a]])) / 6 for a, b, d, e in tets)


def cube_of_pyramids(centre, left=()):
    """The unit cube cut into six pyramids on its faces with their apex at `centre`, the pyramid on
    z = 0 cut in two tetrahedra: a TET4 mesh of 2 cells and a PYRA5 mesh of 5. The pyramids listed
    in `left` (indices, or "tets" for both tetrahedra) are numbered left-handed, the others
    right-handed."""
    c = pm.Coords(3)
    corners = [c.add_node([float(x), float(y), float(z)]) for z in (0, 1) for y in (0, 1) for x in (0, 1)]
    apex = c.add_node(list(centre))
    at = lambda x, y, z: corners[4 * z + 2 * y + x]  # noqa: E731
    bases = [[at(0, 0, 1), at(1, 0, 1), at(1, 1, 1), at(0, 1, 1)],
             [at(0, 0, 0), at(1, 0, 0), at(1, 0, 1), at(0, 0, 1)],
             [at(1, 0, 0), at(1, 1, 0), at(1, 1, 1), at(1, 0, 1)],
             [at(1, 1, 0), at(0, 1, 0), at(0, 1, 1), at(1, 1, 1)],
             [at(0, 1, 0), at(0, 0, 0), at(0, 0, 1), at(0, 1, 1)]]
    bottom = [at(0, 0, 0), at(0, 1, 0), at(1, 1, 0), at(1, 0, 0)]

    def handed(cell, turn_left):
        if (signed_volume(c, cell) < 0) != turn_left:
            cell = [cell[0]] + cell[1:-1][::-1] + [cell[-1]] if len(cell) == 5 else [cell[0], cell[2], cell[1], cell[3]]
        return cell

    tets, pyramids = pm.Mesh(c, "TET4"), pm.Mesh(c, "PYRA5")
    for tri in ((0, 1, 2), (0, 2, 3)):
        tets[0].add_cell(handed([bottom[i] for i in tri] + [apex], "tets" in left))
    for k, b in enumerate(bases):
        pyramids[0].add_cell(handed(b + [apex], k in left))
    return c, corners + [apex], tets, pyramids


@pytest.mark.parametrize("left", [(), (0, 2, "tets"), (0, 1, 2, 3, 4, "tets")])
def test_a_tet_and_pyramid_cube_passes_the_patch_test_whatever_the_hand_of_its_cells(left):
    c, nodes, tets, pyramids = cube_of_pyramids([0.45, 0.6, 0.55], left)
    m = tets | pyramids
    assert measure(m) == pytest.approx(1.0, rel=1e-14)
    t, want = heat_patch(m, c, nodes, nodes[:8])
    np.testing.assert_allclose(t, want, rtol=0, atol=1e-12)


def test_a_flat_pyramid_beside_tetrahedra_is_refused():
    # A pyramid on a twisted base with its apex between the base's corners, of signed volume
    # -1.4e-9: its Jacobian determinant changes sign, where |det J| would pass it as a pyramid
    # of volume about 3e-3.
    c, nodes, tets, pyramids = cube_of_pyramids([0.5, 0.5, 0.5])
    flat = [c.add_node(p) for p in ([1, 0, 0.01], [2, 0, -0.01], [2, 1, 0.01], [1, 1, -0.01], [1.5, 0.5, -4.2e-9])]
    pyramids[0].add_cell(flat)
    m = tets | pyramids
    cell = [n.id for n in flat]
    with pytest.raises(RuntimeError, match=folded(5, cell, "PYRA5", 6)):
        measure(m)
    with pytest.raises(RuntimeError, match=folded(5, cell, "PYRA5", 6)):
        heat_patch(m, c, nodes, nodes[:8] + flat[:4])


@pytest.mark.parametrize("points,how", [
    ([[0, 0], [1, 0], [2, 0], [3, 0]], "vanishes at Gauss point 0"),  # flat
    ([[0, 0], [1, 1], [1, 0], [0, 1]], "takes both signs"),  # a bow tie
])
def test_flat_and_crossed_quadrangles_are_refused(points, how):
    c = pm.Coords(2)
    m = pm.Mesh(c, "QUA4")
    m[0].add_cell([c.add_node(p) for p in points])
    with pytest.raises(RuntimeError, match=folded(0, [n.id for n in (m.node(0, 0, j) for j in range(4))], "QUA4", 1,
                                                  how)):
        measure(m)


def test_collapsed_cells_pass():
    # a quadrangle made a triangle, a hexahedron made a prism: |det J| vanishes only at corners
    c = pm.Coords(2)
    q = pm.Mesh(c, "QUA4")
    a, b, d = c.add_node([0, 0]), c.add_node([2, 0]), c.add_node([0, 2])
    q[0].add_cell([a, b, d, d])
    assert measure(q) == pytest.approx(2.0, rel=1e-14)
    c3 = pm.Coords(3)
    h = pm.Mesh(c3, "HEX8")
    low = [c3.add_node(p) for p in ([0, 0, 0], [1, 0, 0], [0, 1, 0])]
    high = [c3.add_node(p) for p in ([0, 0, 1], [1, 0, 1], [0, 1, 1])]
    h[0].add_cell([low[0], low[1], low[2], low[2], high[0], high[1], high[2], high[2]])
    assert measure(h) == pytest.approx(0.5, rel=1e-14)


def gmsh_tets_and_pyramids(build, size):
    """gmsh's TET4 + PYRA5 mesh, at `size`, of the solid that `build(occ)` makes with every face
    recombined into quadrangles (pyramids stand on them): the Coords, the mesh, its nodes by gmsh tag
    and the tags of those on the solid's faces."""
    gmsh = pytest.importorskip("gmsh")
    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.add("solid")
        build(gmsh.model.occ)
        gmsh.model.occ.synchronize()
        for _, face in gmsh.model.getEntities(2):
            gmsh.model.mesh.setRecombine(2, face)
        gmsh.option.setNumber("Mesh.MeshSizeMax", size)
        gmsh.model.mesh.generate(3)
        tags, xyz, _ = gmsh.model.mesh.getNodes()
        on_faces = gmsh.model.mesh.getNodes(2, -1, includeBoundary=True)[0]
        blocks = [({4: "TET4", 7: "PYRA5"}[t], np.asarray(n, dtype=np.int64), ["v"])
                  for t, n in zip(*gmsh.model.mesh.getElements(3)[::2])]
    finally:
        gmsh.finalize()
    c = pm.Coords(3)
    mesh = pm.from_arrays(c, np.asarray(tags, dtype=np.int64), np.asarray(xyz), blocks, order="gmsh")[0]["v"]
    assert mesh.element_types() == ["TET4", "PYRA5"]
    at = {tuple(mesh.node(z, k, j).position()): mesh.node(z, k, j)
          for z in range(2) for k in range(mesh[z].cell_count()) for j in range(len(mesh.cell(z, k)))}
    xyz = np.asarray(xyz).reshape(-1, 3)
    by_tag = {int(t): at[tuple(p)] for t, p in zip(tags, xyz) if tuple(p) in at}
    return c, mesh, by_tag, {int(t) for t in on_faces} & by_tag.keys()


def unit_box(occ):
    occ.addBox(0, 0, 0, 1, 1, 1)


def test_a_gmsh_box_of_tetrahedra_and_pyramids_of_both_hands_passes_the_patch_test():
    c, right, by_tag, on_faces = gmsh_tets_and_pyramids(unit_box, 0.3)
    turned = pm.invert(right)
    mixed = pm.Mesh(c, "TET4") | pm.Mesh(c, "PYRA5")  # every third cell left-handed
    for z in range(2):
        for k in range(right[z].cell_count()):
            source = turned if k % 3 == 0 else right
            mixed[z].add_cell([source.node(z, k, j) for j in range(len(source.cell(z, k)))])
    nodes = list(by_tag.values())
    on_box = [by_tag[t] for t in on_faces]
    for m in (right, mixed):
        assert measure(m) == pytest.approx(1.0, rel=1e-12)
        t, want = heat_patch(m, c, nodes, on_box)
        np.testing.assert_allclose(t, want, rtol=0, atol=1e-10)


def named_pyramid(error, mesh, how):
    """The positions of the PYRA5 cell that `error` names, after checking the rest of its text."""
    found = re.match(r"^folded cell: the Jacobian determinant of cell (\d+) \(nodes ([\d, ]+)\) of a PYRA5 "
                     rf"submesh of {mesh[1].cell_count()} cell\(s\) {how}$", str(error))
    assert found, str(error)
    cell = int(found[1])
    nodes = [mesh.node(1, cell, j) for j in range(5)]
    assert [n.id for n in nodes] == [int(v) for v in found[2].split(", ")]
    return np.array([n.position() for n in nodes])


def corner_volumes(p):
    """The signed volumes of the tetrahedra on the base corners of a pyramid and its apex: the
    Jacobian determinant at each base corner, over 6 (they share its sign)."""
    return np.array([np.linalg.det(np.array([p[(i + 1) % 4] - p[i], p[(i + 3) % 4] - p[i], p[4] - p[i]])) / 6
                     for i in range(4)])


def box_with_hole(occ):
    box = occ.addBox(0, 0, 0, 1, 1, 1)
    occ.cut([(3, box)], [(3, occ.addCylinder(0.5, 0.5, 0, 0, 0, 1, 0.2))])


def test_gmsh_pyramids_folded_on_a_curved_face_are_refused_by_integrals_and_assembly():
    # On the hole's concave faces gmsh sets some apexes so low that the hole's curvature folds
    # their pyramids; integrated with |det J| they failed the patch test by 3e-3.
    c, mesh, by_tag, on_faces = gmsh_tets_and_pyramids(box_with_hole, 0.2)
    for run in (lambda: measure(mesh),
                lambda: heat_patch(mesh, c, list(by_tag.values()), [by_tag[t] for t in on_faces])):
        with pytest.raises(RuntimeError) as refused:
            run()
        v = corner_volumes(named_pyramid(refused.value, mesh, "takes both signs"))
        assert v.min() < 0 < v.max()


def test_a_flat_gmsh_pyramid_is_integrated_and_refused_by_assembly_naming_it():
    # gmsh sets one pyramid's apex 5e-7 of its base's width above a face of the box: a sound cell
    # of volume 7e-11 whose gradients cannot be formed.
    c, mesh, by_tag, on_faces = gmsh_tets_and_pyramids(unit_box, 0.1)
    assert measure(mesh) == pytest.approx(1.0, rel=1e-12)
    with pytest.raises(RuntimeError) as refused:
        heat_patch(mesh, c, list(by_tag.values()), [by_tag[t] for t in on_faces])
    p = named_pyramid(refused.value, mesh, r"vanishes at Gauss point \d")
    width = np.linalg.norm(p[2] - p[0])
    assert 0 < corner_volumes(p).min() and corner_volumes(p).max() < 1e-6 * width ** 3


@pytest.mark.parametrize("scale", [1e-3, 1.0, 1e3])
def test_a_flat_pyramid_beside_tetrahedra_is_integrated_and_refused_by_assembly_naming_it(scale):
    # its apex 1e-8 above its plane base: the fold test passes it, its gradients cannot be formed
    c, nodes, tets, pyramids = cube_of_pyramids([0.5, 0.5, 0.5])
    axis = np.array([1.0, 2.0, 2.0]) / 3  # turned about it by 40°, then scaled
    turn = np.cos(0.7) * np.eye(3) + np.sin(0.7) * np.cross(np.eye(3), axis) + (1 - np.cos(0.7)) * np.outer(axis, axis)
    flat = [c.add_node(list(scale * turn @ p))
            for p in ([1, 0, 0], [2, 0, 0], [2, 1, 0], [1, 1, 0], [1.5, 0.5, 1e-8])]
    for n in nodes:
        n.set_position(list(scale * turn @ np.array(n.position())))
    pyramids[0].add_cell(flat)
    m = tets | pyramids
    assert measure(m) == pytest.approx((1 + 1e-8 / 3) * scale ** 3, rel=1e-12)
    with pytest.raises(RuntimeError, match=folded(5, [n.id for n in flat], "PYRA5", 6, "vanishes at Gauss point 0")):
        heat_patch(m, c, nodes, nodes[:8] + flat[:4])


SIGNS = np.array([[-1, -1, -1], [1, -1, -1], [1, 1, -1], [-1, 1, -1], [-1, -1, 1], [1, -1, 1], [1, 1, 1], [-1, 1, 1]])


def hex_dets(x, points):
    """det J of a HEX8 cell of node positions x (8 × 3) at the reference points (k × 3)."""
    dets = []
    for p in points:
        f = 1 + SIGNS * p
        dn = np.stack([SIGNS[:, a] * np.prod(np.delete(f, a, axis=1), axis=1) for a in range(3)], axis=1) / 8
        dets.append(np.linalg.det(x.T @ dn))
    return np.array(dets)


GAUSS, CORNERS = SIGNS / np.sqrt(3), SIGNS

# MacNeal and Harder's solid patch: the unit cube's corners (0 … 7), its inner nodes (8 … 15), the
# inner cell and one cell on each face; the cell on y = 0 is cell 3.
MH_INNER = [(0.249, 0.342, 0.192), (0.826, 0.288, 0.288), (0.850, 0.649, 0.263), (0.273, 0.750, 0.230),
            (0.320, 0.186, 0.643), (0.677, 0.305, 0.683), (0.788, 0.693, 0.644), (0.165, 0.745, 0.702)]
MH_CELLS = [[8, 9, 10, 11, 12, 13, 14, 15], [0, 1, 2, 3, 8, 9, 10, 11], [12, 13, 14, 15, 4, 5, 6, 7],
            [0, 1, 9, 8, 4, 5, 13, 12], [11, 10, 2, 3, 15, 14, 6, 7], [0, 8, 11, 3, 4, 12, 15, 7],
            [9, 1, 2, 10, 13, 5, 6, 14]]


def clamp_all(model, coords, nodes, values):
    """`model` with each variable of `values` (name → one value per node) imposed at `nodes`, and the
    imposed values as a right-hand side."""
    imposed = pm.Mesh(coords, "POI1")
    for n in nodes:
        imposed[0].add_cell([n])
    out, rhs = model, None
    for variable, column in values.items():
        mults = pm.Mesh(coords, "POI1")
        for n in nodes:
            mults[0].add_cell([coords.add_node(list(n.position()))])
        out = out | pm.dirichlet(model, variable, imposed, mults)
        f = imposed_values(mults, column, "imposed_" + variable)
        rhs = f if rhs is None else rhs | f
    return out, rhs


def linear_patch(solid, coords, nodes, boundary, field, pairs):
    """The displacements solved with `field` (position → components) imposed on `boundary`, and the
    stresses of the solid at its Gauss points; mass and internal forces assembled on the way."""
    names = solid[0].primal_vars()
    model, rhs = clamp_all(solid, coords, boundary,
                           {name: [field(n.position())[k] for n in boundary] for k, name in enumerate(names)})
    mat = pm.material_field(model, pairs)
    u = pm.stiffness(model, mat).solve(rhs)
    want = np.array([field(n.position()) for n in nodes])
    np.testing.assert_allclose(np.array([u.values(nodes, name) for name in names]).T, want, rtol=0, atol=1e-14)
    assert pm.mass(model, mat).n_rows() > 0
    solid_mat = pm.material_field(solid, pairs)
    state = pm.integrate_behavior(solid, pm.deformation(u[names], solid.fespace()), solid_mat)
    f = pm.internal_forces(solid, state, u[names], solid_mat)
    inner = [n for n in nodes if all(n.id != b.id for b in boundary)]
    assert max(abs(f.value(n, "f" + name[1:])) for n in inner for name in names) < 1e-9
    return state[0]


def test_the_macneal_harder_solid_patch_passes_with_its_cell_negative_at_a_corner():
    c = pm.Coords(3)
    corners = [(x, y, z) for z in (0, 1) for x, y in ((0, 0), (1, 0), (1, 1), (0, 1))]
    nodes = [c.add_node([float(v) for v in p]) for p in corners + MH_INNER]
    mesh = pm.Mesh(c, "HEX8")
    for cell in MH_CELLS:
        mesh[0].add_cell([nodes[i] for i in cell])
    x = np.array([nodes[i].position() for i in MH_CELLS[3]])
    assert hex_dets(x, CORNERS).min() == pytest.approx(-0.0016, abs=1e-4)
    assert hex_dets(x, GAUSS).min() == pytest.approx(0.0063, abs=1e-4)
    solid = pm.elasticity(pm.FiniteElementSpace(mesh), "full_3d")
    field = lambda p: 1e-3 * np.array([p[0] + p[1] / 2 + p[2] / 2, p[1] + p[0] / 2 + p[2] / 2,  # noqa: E731
                                       p[2] + p[0] / 2 + p[1] / 2])
    sigma = linear_patch(solid, c, nodes, nodes[:8], field, [("E", 1e6), ("nu", 0.25), ("rho", 1.0)])
    names = sigma.components()
    got = np.array([sigma.point_values(k, g) for k in range(7) for g in range(8)])
    want = {"sigma_xx": 2000.0, "sigma_yy": 2000.0, "sigma_zz": 2000.0, "sigma_xy": 400.0, "sigma_xz": 400.0,
            "sigma_yz": 400.0}
    for name, value in want.items():
        np.testing.assert_allclose(got[:, names.index(name)], value, rtol=1e-9)
    assert measure(mesh) == pytest.approx(1.0, rel=1e-14)


def test_the_macneal_harder_membrane_patch_passes():
    c = pm.Coords(2)
    nodes = [c.add_node(p) for p in ([0, 0], [0.24, 0], [0.24, 0.12], [0, 0.12],
                                     [0.04, 0.02], [0.18, 0.03], [0.16, 0.08], [0.08, 0.08])]
    mesh = pm.Mesh(c, "QUA4")
    for cell in ([4, 5, 6, 7], [0, 1, 5, 4], [1, 2, 6, 5], [7, 6, 2, 3], [0, 4, 7, 3]):
        mesh[0].add_cell([nodes[i] for i in cell])
    solid = pm.elasticity(pm.FiniteElementSpace(mesh), "plane_stress")
    field = lambda p: 1e-3 * np.array([p[0] + p[1] / 2, p[1] + p[0] / 2])  # noqa: E731
    sigma = linear_patch(solid, c, nodes, nodes[:4], field, [("E", 1e6), ("nu", 0.25), ("rho", 1.0)])
    names = sigma.components()
    got = np.array([sigma.point_values(k, g) for k in range(5) for g in range(4)])
    for name, value in (("sigma_xx", 1250 / 0.9375), ("sigma_yy", 1250 / 0.9375), ("sigma_xy", 400.0)):
        np.testing.assert_allclose(got[:, names.index(name)], value, rtol=1e-9)
    assert measure(mesh) == pytest.approx(0.24 * 0.12, rel=1e-14)


def shaken_lattice(n, move):
    """test_forces' n × n × n lattice of unit HEX8 cells whose inner nodes are moved at random by up to
    `move` along each axis: the Coords, the nodes, those on the box, the mesh, and the determinants at
    the Gauss points and at the corners of each cell."""
    c, nodes, mesh = brick("HEX8", n, move)
    boundary = [p for p in nodes if any(v in (0.0, n) for v in p.position())]
    cells = [np.array([mesh.node(0, k, j).position() for j in range(8)]) for k in range(mesh[0].cell_count())]
    return (c, nodes, boundary, mesh, np.array([hex_dets(x, GAUSS) for x in cells]),
            np.array([hex_dets(x, CORNERS) for x in cells]))


def test_a_shaken_lattice_is_accepted_where_every_gauss_determinant_is_positive_and_refused_where_not():
    c, nodes, boundary, mesh, gauss, corner = shaken_lattice(6, 0.3)
    assert gauss.min() > 0 and (corner.min(axis=1) < 0).sum() == 1  # a cell negative at a corner only
    assert measure(mesh) == pytest.approx(216.0, rel=1e-13)
    t, want = heat_patch(mesh, c, nodes, boundary)
    np.testing.assert_allclose(t, want, rtol=0, atol=1e-11)
    # moved twice as far, three cells change sign between Gauss points: one of them is named
    c, nodes, boundary, mesh, gauss, corner = shaken_lattice(6, 0.6)
    mixed = np.flatnonzero((gauss.min(axis=1) < 0) & (gauss.max(axis=1) > 0))
    assert len(mixed) == 3
    with pytest.raises(RuntimeError) as refused:
        measure(mesh)
    found = re.match(r"^folded cell: the Jacobian determinant of cell (\d+) \(nodes ([\d, ]+)\) of a HEX8 submesh "
                     r"of 216 cell\(s\) takes both signs$", str(refused.value))
    assert found and int(found[1]) in mixed, str(refused.value)
    assert found[2] == ", ".join(str(mesh.node(0, int(found[1]), j).id) for j in range(8))


def test_a_non_finite_node_is_named_by_assembly_and_its_determinant_is_nan():
    c, nodes, m = patch_2x2([1.0, 1.0])
    nodes[8].set_position([2.0, math.nan])  # a corner of cell 3 only
    space = pm.FiniteElementSpace(m)
    assert math.isnan(space[0].det_jacobian(3, 0)) and space[0].det_jacobian(0, 0) == pytest.approx(0.25)
    cell = ", ".join(str(n.id) for n in (m.node(0, 3, j) for j in range(4)))
    heat = pm.heat_conduction(space)
    for run in (lambda: pm.stiffness(heat, pm.material_field(heat, [("k", 1.0)])), lambda: measure(m)):
        with pytest.raises(RuntimeError, match=rf"^cell 3 \(nodes {cell}\) of a QUA4 submesh of 4 cell\(s\): node "
                                               rf"{nodes[8].id} has a non-finite coordinate \(2, NaN\)$"):
            run()
