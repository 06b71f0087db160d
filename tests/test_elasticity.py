"""Elasticity from Python: the builder, its refusals, and a displacement patch test solved through
the model API."""
import math

import numpy as np
import pytest

import pymavlor as pm

from test_model import imposed_values, plate


def three_tri3_subspaces():
    c = pm.Coords(2)
    n = [c.add_node(p) for p in ([0, 0], [1, 0], [1, 1], [0, 1], [2, 0], [2, 1])]
    mesh = pm.Mesh(c, "TRI3")
    mesh[0].add_cell([n[0], n[1], n[2]])
    for cell in ([n[0], n[2], n[3]], [n[1], n[4], n[5]]):
        sub = pm.Mesh(c, "TRI3")
        sub[0].add_cell(cell)
        mesh = mesh | sub
    return c, mesh


def test_one_sub_model_per_subspace_with_its_material_lists():
    _, mesh = three_tri3_subspaces()
    space = pm.FiniteElementSpace(mesh)
    model = pm.elasticity(space, "plane_stress")
    assert len(model) == 3
    assert [m.material_components() for m in model] == [["E", "nu"]] * 3
    assert model[0].primal_vars() == ["u_x", "u_y"] and model[0].dual_vars() == ["f_x", "f_y"]
    ortho = pm.elasticity(space, " Plane_Strain ", "orthotropic")
    assert ortho[0].material_components()[-2:] == ["V1X", "V1Y"]
    assert len(pm.elasticity(space, "plane_strain", "anisotropic")[0].material_components()) == 23
    assert pm.elasticity(space, "plane_strain", None)[0].material_components() == ["E", "nu"]


def test_refusals():
    c, mesh = three_tri3_subspaces()
    space = pm.FiniteElementSpace(mesh)
    surface = pm.Coords(3)
    s = pm.Mesh(surface, "TRI3")
    s[0].add_cell([surface.add_node(p) for p in ([0, 0, 0], [1, 0, 0], [0, 1, 0])])
    cases = [
        (lambda: pm.elasticity(space[0], "plane_stress"), TypeError, ""),
        (lambda: pm.elasticity(space, 3), TypeError, ""),
        (lambda: pm.elasticity(space, "plane"), ValueError,
         "unknown kinematics 'plane' (expected plane_stress|plane_strain|axisymmetric|full_3d)"),
        (lambda: pm.elasticity(space, "plane_stress", "cubic"), ValueError,
         "unknown symmetry 'cubic' (expected isotropic|orthotropic|anisotropic)"),
        (lambda: pm.elasticity(space, "full_3d"), RuntimeError,
         "Elasticity: kinematics Full3D is incompatible with a 2-D space (2-D ⇒ "
         "plane_stress|plane_strain|axisymmetric, 3-D ⇒ full_3d)"),
        (lambda: pm.elasticity(space, "axisymmetric"), RuntimeError,
         "Elasticity: the `axisymmetric` kinematics requires an axisymmetric geometry (build the Coords with "
         "Coords.axisymmetric())"),
        (lambda: pm.elasticity(pm.FiniteElementSpace(s), "solid"), RuntimeError,
         "Elasticity: a 2-D element in a 3-D space is a manifold, not a solid"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value).startswith(message)


def clamp_both(model, coords, nodes):
    """Dirichlet on u_x and u_y at `nodes`, one multiplier node per constrained value."""
    imposed = pm.Mesh(coords, "POI1")
    for n in nodes:
        imposed[0].add_cell([n])
    out, mults = model, []
    for variable in ("u_x", "u_y"):
        m = pm.Mesh(coords, "POI1")
        for n in nodes:
            m[0].add_cell([coords.add_node(list(n.position()))])
        out = out | pm.dirichlet(model, variable, imposed, m)
        mults.append(m)
    return out, mults


@pytest.mark.parametrize("kind", ["TRI3", "QUA4"])
@pytest.mark.parametrize("kinematics", ["plane_stress", "plane_strain"])
def test_patch_test_reproduces_a_linear_displacement(kind, kinematics):
    c, nodes, mesh, boundary = plate(kind)
    solid = pm.elasticity(pm.FiniteElementSpace(mesh), kinematics, "orthotropic")
    model, (mx, my) = clamp_both(solid, c, boundary)
    pairs = [("E_1", 200.0), ("E_2", 80.0), ("E_3", 60.0), ("nu_12", 0.25), ("nu_13", 0.2), ("nu_23", 0.3),
             ("G_12", 40.0), ("G_13", 30.0), ("G_23", 25.0), ("V1X", math.cos(0.4)), ("V1Y", math.sin(0.4))]
    k = pm.stiffness(model, pm.material_field(model, pairs))
    ux = lambda n: 1e-3 + 2e-3 * n.position()[0] - 1e-3 * n.position()[1]  # noqa: E731
    uy = lambda n: -5e-4 + 4e-4 * n.position()[0] + 1.5e-3 * n.position()[1]  # noqa: E731
    rhs = imposed_values(mx, [ux(n) for n in boundary], "imposed_u_x") | \
        imposed_values(my, [uy(n) for n in boundary], "imposed_u_y")
    u = k.solve(rhs)
    np.testing.assert_allclose(u.values(nodes, "u_x"), [ux(n) for n in nodes], rtol=0, atol=1e-13)
    np.testing.assert_allclose(u.values(nodes, "u_y"), [uy(n) for n in nodes], rtol=0, atol=1e-13)


def test_nafems_le1_elliptic_membrane():
    """NAFEMS LE1: a quarter elliptic membrane in plane stress (E = 210 GPa, ν = 0.3) under an outward
    normal traction of 10 MPa on its outer edge; σ_yy at D = (2, 0) is 92.7 MPa. TRI6 mesh by gmsh."""
    gmsh = pytest.importorskip("gmsh")
    gmsh.initialize()
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        g = gmsh.model.geo
        o, a, b = g.addPoint(0, 0, 0), g.addPoint(2, 0, 0), g.addPoint(0, 1, 0)
        c, d = g.addPoint(3.25, 0, 0), g.addPoint(0, 2.75, 0)
        inner, outer = g.addEllipseArc(a, o, a, b), g.addEllipseArc(c, o, c, d)
        bottom, left = g.addLine(a, c), g.addLine(d, b)
        surface = g.addPlaneSurface([g.addCurveLoop([bottom, outer, left, -inner])])
        g.synchronize()
        gmsh.option.setNumber("Mesh.MeshSizeMax", 0.1)
        gmsh.model.mesh.generate(2)
        gmsh.model.mesh.setOrder(2)
        tags, xyz, _ = gmsh.model.mesh.getNodes()
        xyz = np.asarray(xyz).reshape(-1, 3)
        _, _, tri = gmsh.model.mesh.getElements(2, surface)
        _, _, edges = gmsh.model.mesh.getElements(1, outer)
        on_bottom = gmsh.model.mesh.getNodes(1, bottom, includeBoundary=True)[0]
        on_left = gmsh.model.mesh.getNodes(1, left, includeBoundary=True)[0]
    finally:
        gmsh.finalize()
    coords = pm.Coords(2)
    node = {int(t): coords.add_node([float(x), float(y)]) for t, (x, y, _) in zip(tags, xyz)}
    pos = {int(t): p[:2] for t, p in zip(tags, xyz)}
    mesh = pm.Mesh(coords, "TRI6")
    for cell in np.asarray(tri[0]).reshape(-1, 6):
        mesh[0].add_cell([node[int(t)] for t in cell])
    space = pm.FiniteElementSpace.with_choices(mesh, [("LAGRANGE2", "GAUSS")])
    solid = pm.elasticity(space, "plane_stress")

    def clamp(variable, tags_):
        imposed, mults = pm.Mesh(coords, "POI1"), pm.Mesh(coords, "POI1")
        for t in tags_:
            imposed[0].add_cell([node[int(t)]])
            mults[0].add_cell([coords.add_node([float(v) for v in pos[int(t)]])])
        return pm.dirichlet(solid, variable, imposed, mults), mults

    fix_y, my = clamp("u_y", on_bottom)
    fix_x, mx = clamp("u_x", on_left)
    model = solid | fix_y | fix_x
    # Consistent nodal forces of the outward traction p·n on the quadratic outer edges.
    p, loads = 10.0, {}
    gauss = [(-math.sqrt(0.6), 5 / 9), (0.0, 8 / 9), (math.sqrt(0.6), 5 / 9)]
    for e in np.asarray(edges[0]).reshape(-1, 3):
        x = np.array([pos[int(t)] for t in e])
        for xi, w in gauss:
            n = np.array([xi * (xi - 1) / 2, xi * (xi + 1) / 2, 1 - xi * xi])
            dn = np.array([xi - 0.5, xi + 0.5, -2 * xi])
            t = dn @ x
            normal = np.array([t[1], -t[0]])
            if normal @ (n @ x) < 0:
                normal = -normal
            for k, tag in enumerate(e):
                loads[int(tag)] = loads.get(int(tag), np.zeros(2)) + w * n[k] * p * normal
    loaded = pm.Mesh(coords, "POI1")
    for t in loads:
        loaded[0].add_cell([node[t]])
    force = pm.NodeField(loaded, ["f_x", "f_y"])
    for t, f in loads.items():
        force[0].set_by_node(node[t], 0, float(f[0]))
        force[0].set_by_node(node[t], 1, float(f[1]))
    k = pm.stiffness(model, pm.material_field(model, [("E", 210e3), ("nu", 0.3)]))
    rhs = force | imposed_values(my, [0.0] * len(on_bottom), "imposed_u_y") | \
        imposed_values(mx, [0.0] * len(on_left), "imposed_u_x")
    u = k.solve(rhs)
    eps = pm.deformation(u.filter_components(["u_x", "u_y"]), space)
    where = pm.NodeField(mesh, ["x", "y"])
    for t in {int(t) for t in tri[0]}:
        where[0].set_by_node(node[t], 0, float(pos[t][0]))
        where[0].set_by_node(node[t], 1, float(pos[t][1]))
    xg = pm.interp_to_gauss(where, space)
    names = eps[0].components()
    ixx, iyy = names.index("eps_xx"), names.index("eps_yy")
    pts, syy = [], []
    for cell in range(eps[0].cell_count()):
        for gp in range(eps[0].gauss_count()):
            e = eps[0].point_values(cell, gp)
            pts.append(xg[0].point_values(cell, gp)[:2])
            syy.append(210e3 / (1 - 0.09) * (e[iyy] + 0.3 * e[ixx]))
    pts, syy = np.array(pts), np.array(syy)
    near = np.hypot(pts[:, 0] - 2.0, pts[:, 1]) < 0.3
    dx, dy = pts[near, 0] - 2.0, pts[near, 1]
    basis = np.column_stack([np.ones_like(dx), dx, dy, dx * dx, dx * dy, dy * dy])
    at_d = np.linalg.lstsq(basis, syy[near], rcond=None)[0][0]
    assert abs(at_d - 92.7) < 0.03 * 92.7, at_d
