"""A model split into many blocks assembles the same matrix as the model with one: constraints on
many POI1 submeshes (a skin's faces, one node each, empty ones between), heat over a mesh of one
submesh per cell, whatever the order of the sub-models; each space takes its own material zone."""
import numpy as np
import pytest

import pymavlor as pm


def entries(matrix, node_map=None):
    """{(row (node id, variable), column (node id, variable)): value} of the non-zero entries, node
    ids sent through `node_map`; entries that land on one key after the mapping must agree."""
    node_map = node_map or {}
    a = np.asarray(matrix.dense(), float).reshape(matrix.n_rows(), matrix.n_cols())
    label = lambda d: (node_map.get(d[0], d[0]), d[1])  # noqa: E731
    rows = [label(d) for d in matrix.row_dofs()]
    cols = [label(d) for d in matrix.col_dofs()]
    out = {}
    for i, j in zip(*np.nonzero(a)):
        key = (rows[i], cols[j])
        assert out.setdefault(key, a[i, j]) == a[i, j], key
    return out


def assert_same_entries(a, b):
    assert a.keys() == b.keys()
    keys = list(a)
    np.testing.assert_allclose([a[k] for k in keys], [b[k] for k in keys], rtol=1e-12, atol=0)


def compose(parts):
    out = parts[0]
    for p in parts[1:]:
        out = out | p
    return out


def single_nodes(c, nodes):
    """One POI1 submesh per node, with an empty one after every seventh."""
    parts = []
    for k, n in enumerate(nodes):
        m = pm.Mesh(c, "POI1")
        m[0].add_cell([n])
        parts.append(m)
        if k % 7 == 3:
            parts.append(pm.Mesh(c, "POI1"))
    return compose(parts)


def one_submesh(c, kind, cells):
    m = pm.Mesh(c, kind)
    for cell in cells:
        m[0].add_cell(cell)
    return m


def constrained(heat, imposed, multipliers, dirichlet_first):
    d = pm.dirichlet(heat, "T", imposed, multipliers)
    model = d | heat if dirichlet_first else heat | d
    return pm.stiffness(model, pm.material_field(model, [("k", 1.5)]))


@pytest.mark.parametrize("dirichlet_first", [True, False])
def test_cells_and_constraints_split_per_cell_and_per_node(dirichlet_first):
    c = pm.Coords(2)
    nx, ny = 6, 4
    n = {(i, j): c.add_node([0.3 * i, 0.2 * j + 0.01 * i * i]) for j in range(ny + 1) for i in range(nx + 1)}
    cells = [[n[i, j], n[i + 1, j], n[i + 1, j + 1], n[i, j + 1]] for j in range(ny) for i in range(nx)]
    # One submesh per cell, last cell first, and an empty one among them.
    parts = [one_submesh(c, "QUA4", [q]) for q in reversed(cells)]
    split = compose(parts[:5] + [pm.Mesh(c, "QUA4")] + parts[5:])
    held = [n[0, j] for j in range(ny + 1)] + [n[nx, j] for j in range(ny + 1)]
    lam = [c.add_node(list(p.position())) for p in held]  # the same multiplier nodes for both

    many = constrained(pm.heat_conduction(pm.FiniteElementSpace(split)), single_nodes(c, held),
                       single_nodes(c, lam), dirichlet_first)
    one = constrained(pm.heat_conduction(pm.FiniteElementSpace(one_submesh(c, "QUA4", cells))),
                      one_submesh(c, "POI1", [[p] for p in held]), one_submesh(c, "POI1", [[p] for p in lam]),
                      dirichlet_first)
    assert (many.n_rows(), many.n_cols()) == (one.n_rows(), one.n_cols()) == (len(n) + len(held),) * 2
    assert_same_entries(entries(many), entries(one))


def ball():
    """scikit-fem's coarse ball, every tetrahedron right-handed, brought in with from_arrays."""
    from skfem import MeshTet

    mesh = MeshTet.init_ball(nrefs=1)
    p, t = np.asarray(mesh.p, float), np.array(mesh.t)
    e = [p[:, t[k]] - p[:, t[0]] for k in (1, 2, 3)]
    left = np.einsum("ij,ij->j", np.cross(e[0].T, e[1].T).T, e[2]) < 0
    t[1, left], t[2, left] = t[2, left].copy(), t[1, left].copy()
    tags = np.arange(1, p.shape[1] + 1, dtype=np.int64)
    groups, _, _ = pm.from_arrays(pm.Coords(3), tags, np.ascontiguousarray(p.T).ravel(),
                                  [("TET4", np.ascontiguousarray(t.T + 1).ravel(), ["solid"])])
    return groups["solid"]


@pytest.mark.parametrize("dirichlet_first", [True, False])
def test_skin_faces_as_blocks_give_the_one_face_matrix(dirichlet_first):
    solid = ball()
    matrices = []
    for skin in (pm.skin(solid), pm.skin(solid, 180.0)):
        imposed = pm.to_poi1(skin)
        multipliers = pm.barycenter(imposed)
        # A multiplier stands for the node it constrains; the faces share their edge nodes, which
        # are then constrained once per face with the same entries.
        to_imposed = {m.nodes()[0].id: p.nodes()[0].id
                      for s_m, s_p in zip(multipliers, imposed) for m, p in zip(s_m, s_p)}
        k = constrained(pm.heat_conduction(pm.FiniteElementSpace(solid)), imposed, multipliers, dirichlet_first)
        matrices.append((len(imposed), k.n_rows(), entries(k, to_imposed)))
    (n_many, rows_many, many), (n_one, rows_one, one) = matrices
    assert n_one == 1 and n_many > 20 and rows_many > rows_one
    assert_same_entries(many, one)


def strip_of_cells():
    """Heat over three QUA4 cells in a row, one submesh (hence one sub-model) each."""
    c = pm.Coords(2)
    n = [[c.add_node([float(i), float(j)]) for j in range(2)] for i in range(4)]
    return pm.heat_conduction(pm.FiniteElementSpace(
        compose([one_submesh(c, "QUA4", [[n[i][0], n[i + 1][0], n[i + 1][1], n[i][1]]]) for i in range(3)])))


def two_zones_on_one_space(heat):
    materials = pm.material_field(heat, [("k", 1.0)])
    materials.add_subs(pm.material_field(heat[1:2], [("k", 2.0)]))
    return materials


@pytest.mark.parametrize("materials, message", [
    (lambda heat: pm.material_field(heat[0:2], [("k", 1.0)]),
     r'^no SubElementField on the FE space .* carries all of \["k"\] — supply it via material_field — stiffness: '
     r'sub-model 2 \(HeatConduction\) expects a zone of `materials` on its space \(SubFiniteElementSpace<QUA4, '
     r'LAGRANGE1, GAUSS> over 1 cell\(s\)\) with the components k; none of the 2 zone\(s\) lies on it\. Build it '
     r'with material_field \(or material_field_per_sub_model\) on the model given here$'),
    (two_zones_on_one_space,
     r'^2 SubElementFields on the FE space .* each carry all of \["k"\]; the zone is ambiguous'),
])
def test_a_space_without_or_with_two_material_zones_is_refused(materials, message):
    heat = strip_of_cells()
    with pytest.raises(RuntimeError, match=message):
        pm.stiffness(heat, materials(heat))


def test_material_zones_are_found_by_space_whatever_their_order():
    heat = strip_of_cells()
    per_cell = pm.material_field_per_sub_model(heat, [[("k", 1.0)], [("k", 2.0)], [("k", 4.0)]])
    backwards = per_cell[2:3] | per_cell[1:2] | per_cell[0:1]
    got = entries(pm.stiffness(heat, backwards))
    assert got == entries(pm.stiffness(heat, per_cell))
    assert got != entries(pm.stiffness(heat, pm.material_field(heat, [("k", 1.0)])))
