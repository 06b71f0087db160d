"""Archives of models and matrices: sub-model and block records, the Model and Matrix roots, a study
that resumes after a load, and damaged records."""
import random
import re
import struct

import numpy as np
import pytest

import pymavlor as pm
from test_archive import TAG, Cursor, archive_bytes, inline, parse, record, ref, saved, varint, write
from test_elasticity import clamp_both
from test_model import clamp, imposed_values, plate

NOT_ASSEMBLED = ("Matrix has not been finalized; it holds computed blocks, which finalize() refuses — call "
                 "assemble() before solving")


def values_of(field):
    return [[z.node_values(r) for r in range(z.node_count())] for z in field]


def thermal():
    c, nodes, mesh, boundary = plate("TRI3")
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    model, mults = clamp(heat, c, boundary)
    mat = pm.material_field(model, [("k", 1.5), ("rho", 2.0), ("cp", 3.0)])
    rhs = imposed_values(mults, [0.5 + 2.0 * n.position()[0] ** 2 for n in boundary])
    return model, mat, rhs


def mechanical():
    c, nodes, mesh, boundary = plate("QUA4")
    solid = pm.elasticity(pm.FiniteElementSpace(mesh), "plane_stress")
    model, (mx, my) = clamp_both(solid, c, boundary)
    mat = pm.material_field(model, [("E", 200.0), ("nu", 0.3)])
    rhs = imposed_values(mx, [1e-3 * n.position()[1] ** 2 for n in boundary], "imposed_u_x") | \
        imposed_values(my, [-2e-3 * n.position()[0] for n in boundary], "imposed_u_y")
    return model, mat, rhs


def constrained():
    """A plate with an embedded bar, a tie between two edges, clamped and pulled at one edge."""
    from test_constraints import bar_mesh, fresh, grid, materials, points
    c = pm.Coords(2)
    mesh, n = grid(c, 0.0, 2.0, 0.0, 1.0, 4, 2)
    solid = pm.elasticity(pm.FiniteElementSpace(mesh), "plane_stress")
    inside = [c.add_node([0.1 + 0.45 * k, 0.3 + 0.1 * k]) for k in range(4)]
    bars = pm.truss(pm.FiniteElementSpace(bar_mesh(c, inside)))
    tie = pm.embedded(solid, bar_mesh(c, inside), mesh, ["u_x", "u_y"])
    top, bottom = [n[4, 2]], [n[4, 0]]
    same = pm.mpc(solid, [(points(c, top), "u_y", 1.0), (points(c, bottom), "u_y", -1.0)], fresh(c, top))
    left = [n[0, j] for j in range(3)]
    right = [n[4, j] for j in range(3)]
    model, rhs = solid | bars | tie | same, None
    for v, nodes, value in (("u_x", left, 0.0), ("u_y", left[:1], 0.0), ("u_x", right, 0.01)):
        mults = fresh(c, nodes)
        model = model | pm.dirichlet(solid, v, points(c, nodes), mults)
        part = imposed_values(mults, [value] * len(nodes), "imposed_" + v)
        rhs = part if rhs is None else rhs | part
    return model, materials(model, [("E", 10.0), ("nu", 0.2)], [("E", 70.0), ("A", 0.2)]), rhs


def wall():
    """Two layers with a contact conductance between them and a film on the far face."""
    from test_transport import edge, fix, strip
    c = pm.Coords(2)
    m1, b1, t1 = strip(c, 0.0, 1.0, 3)
    m2, b2, t2 = strip(c, 1.0, 3.0, 4)
    heat = pm.heat_conduction(pm.FiniteElementSpace(m1)) | pm.heat_conduction(pm.FiniteElementSpace(m2))
    interface = pm.interface_transfer(edge(c, b1[-1], t1[-1]), edge(c, b2[0], t2[0]), heat, [("T", "q")])
    film = pm.boundary_transfer(edge(c, b2[-1], t2[-1]), heat, [("T", "q")])
    held, mults = fix(heat, c, [b1[0], t1[0]])
    model = heat | interface | film | held
    mat = pm.material_field_per_sub_model(model, [[("k", 2.0)], [("k", 0.5)], [("h_T", 4.0)],
                                                  [("h_T", 3.0), ("a_ext_T", 10.0)], []])
    # The film's ambient term is an external force; only the held values are used here.
    return model, mat, imposed_values(mults, [100.0, 100.0])


@pytest.mark.parametrize("build", [thermal, mechanical, constrained, wall],
                         ids=["thermal", "mechanical", "constrained", "wall"])
def test_a_solved_study_resumes_after_a_load(tmp_path, build, capsys):
    model, mat, rhs = build()
    k = pm.stiffness(model, mat)
    x = k.solve(rhs)  # cached factorization
    path, first = saved(tmp_path, {"model": model, "k": k, "mat": mat, "rhs": rhs})
    assert saved(tmp_path, {"model": model, "k": k, "mat": mat, "rhs": rhs}, "b.pym")[1] == first
    got = pm.load(path)
    assert type(got["model"]) is pm.Model and type(got["k"]) is pm.Matrix
    assert len(got["model"]) == len(model) and len(got["k"]) == len(k)
    # Loaded unassembled and without factorization.
    with pytest.raises(RuntimeError) as info:
        got["k"].solve(got["rhs"])
    assert str(info.value) == NOT_ASSEMBLED
    got["k"].assemble()
    assert values_of(got["k"].solve(got["rhs"])) == values_of(x)
    # The loaded model assembles the same matrix again.
    again = pm.stiffness(got["model"], got["mat"])
    assert again.dense() == k.dense()
    assert values_of(again.solve(got["rhs"], cache=False)) == values_of(x)
    # The computed block's recipe names the loaded model's first sub-model.
    got["k"][0].dump()
    recipe = capsys.readouterr().out
    first_sub = re.findall(TAG, str(got["model"]))[0]
    assert f"recipe: submodel <SubModel {first_sub}>" in recipe
    assert first_sub not in str(model)


def builders():
    """One model per sub-model builder of the module, on small meshes."""
    from test_constraints import bar_mesh, fresh, points, rigid_plane
    from test_solid_builders import facet_space, segments, tet_space
    pc, pn, mesh, _ = plate("TRI3")
    fes = pm.FiniteElementSpace(mesh)
    heat = pm.heat_conduction(fes)
    c = pm.Coords(2)
    frame = segments(c, [[0, 0], [1, 0], [2, 1]], "MODEL_EMBEDDED")
    timoshenko = pm.timoshenko(frame)
    end_nodes = [c.add_node([0.0, 0.0]), c.add_node([1.0, 0.0])]
    lifted = [c.add_node([x, 1.0 + 0.1 * x]) for x in (0.0, 1.0, 2.0)]
    bars = pm.truss(pm.FiniteElementSpace(bar_mesh(c, lifted)))
    plane, _ = rigid_plane(c, [-1.0, 1.5, 4.0])
    solid = pm.elasticity(fes, "plane_strain")
    inside = [pc.add_node([0.3, 0.2]), pc.add_node([1.7, 0.9])]
    from test_transport import edge
    rim_mesh, facing_mesh = pm.Mesh(pc, "SEG2"), pm.Mesh(pc, "SEG2")
    rim_mesh[0].add_cell(pn[:2])
    facing_mesh[0].add_cell([pc.add_node(list(n.position())) for n in pn[:2]])
    rim, facing = pm.FiniteElementSpace(rim_mesh), pm.FiniteElementSpace(facing_mesh)
    return {
        "transport": pm.fick(fes, "H2", "orthotropic") | pm.radiation(edge(pc, pn[0], pn[1]), heat)
        | pm.boundary_transfer(edge(pc, pn[1], pn[2]), heat, [("T", "q")]),
        "heat": heat | pm.heat_conduction(fes, "anisotropic"),
        "flux": pm.flux(fes, heat, "q"),
        "elasticity": pm.elasticity(fes, "plane_strain", "orthotropic"),
        "perfect": pm.plasticity_perfect(tet_space(), "full_3d"),
        "isotropic": pm.plasticity_isotropic(fes, "plane_stress"),
        "timoshenko": timoshenko | pm.dirichlet(timoshenko, "u_y", points(c, end_nodes), fresh(c, end_nodes), ">=")
        | pm.flux(frame, timoshenko, "m_z"),
        "bernoulli": pm.bernoulli(segments(pm.Coords(1), [[0.0], [1.0], [3.0]], "HERMITE3")),
        "thick": pm.shell(facet_space("QUA4"), "thick"),
        "kirchhoff": pm.shell(facet_space("TRI3"), "kirchhoff"),
        "truss": bars | pm.contact(bars, points(c, lifted), plane, ["u_x", "u_y"]),
        "mpc": pm.mpc(heat, [(points(pc, pn[:2]), "T", 1.0), (points(pc, pn[2:4]), "T", -2.0)], fresh(pc, pn[:2]),
                      "<="),
        "embedded": pm.embedded(solid, bar_mesh(pc, inside), mesh, ["u_x", "u_y"]),
        "damage": pm.mazars(fes, "plane_strain") | pm.damage_tc(fes, "plane_stress") |
        pm.damage_sic_sic(tet_space(), "full_3d"),
        "fick": pm.fick(fes, "H2", "orthotropic"),
        "transfer": pm.boundary_transfer(rim, solid, [("u_x", "f_x"), ("u_y", "f_y")]) | pm.radiation(rim, heat),
        "interface": pm.interface_transfer(rim, facing, heat, [("T", "q")]),
    }


def test_every_builder_round_trips(tmp_path, capsys):
    models = builders()
    path, first = saved(tmp_path, models)
    got = pm.load(path)
    # Written again, the loaded objects give the same file; their texts are the same.
    assert saved(tmp_path, got, "b.pym")[1] == first
    for name, model in models.items():
        model.dump()
        before = capsys.readouterr().out
        got[name].dump()
        assert re.sub(TAG, "", capsys.readouterr().out) == re.sub(TAG, "", before), name
        assert [m.material_components() for m in got[name]] == [m.material_components() for m in model]


# Every material law: kFunctionOrder puts the law builders between elasticity and bernoulli.
LAW_BUILDERS = pm.__all__[pm.__all__.index("elasticity") + 1:pm.__all__.index("bernoulli")]


@pytest.mark.parametrize("name", LAW_BUILDERS)
def test_every_law_round_trips(tmp_path, capsys, name):
    from test_solid_builders import tet_space
    builder = getattr(pm, name)
    model = builder(pm.FiniteElementSpace(plate("TRI3")[2]), "plane_stress") | builder(tet_space(), "full_3d")
    path, first = saved(tmp_path, {"law": model})
    got = pm.load(path)["law"]
    assert saved(tmp_path, {"law": got}, "b.pym")[1] == first
    model.dump()
    before = capsys.readouterr().out
    got.dump()
    assert re.sub(TAG, "", capsys.readouterr().out) == re.sub(TAG, "", before)
    assert [m.material_components() for m in got] == [m.material_components() for m in model]


def payload(records, number):
    return next(p for n, _, p in records if n == number)


def numbers(records, tag):
    return [n for n, t, _ in records if t == tag]


def test_sub_model_payloads(tmp_path):
    _, _, mesh, _ = plate("TRI3")
    fes = pm.FiniteElementSpace(mesh)
    for sub, tail in [(pm.heat_conduction(fes), b"\x02\x00"),
                      (pm.elasticity(fes, "plane_stress"), b"\x02\x00\x00\x00")]:
        records, roots = parse(saved(tmp_path, {"s": sub[0]})[1])
        space, support = numbers(records, "SubFiniteElementSpace")[0], numbers(records, "SubMesh")[-1]
        kind = {"HeatConduction": 0, "Elasticity": 7}[re.search(r'kind: "(\w+)"', repr(sub[0])).group(1)]
        assert payload(records, roots["s"][1]) == bytes([kind, space, support]) + tail
    # A heat conduction and a flux on one space: one record for the space and one for the support.
    heat = pm.heat_conduction(fes)
    flux = pm.flux(fes, heat, "q")
    records, roots = parse(saved(tmp_path, {"m": heat | flux})[1])
    assert [t for _, t, _ in records].count("SubFiniteElementSpace") == 1
    subs = roots["m"][2][1:]
    h, f = payload(records, subs[0]), payload(records, subs[1])
    assert h[1:3] == f[1:3] and f[3:] == b"\x01q\x01"
    # An empty model.
    records, roots = parse(saved(tmp_path, {"m": pm.Model()})[1])
    assert records == [] and roots["m"] == ("inline", "Model", b"\x00")
    assert len(pm.load(str(tmp_path / "a.pym"))["m"]) == 0


def test_block_payloads(tmp_path):
    c = pm.Coords(1)
    cloud = pm.Mesh(c, "POI1")
    node = c.add_node([0.0])
    cloud[0].add_cell([node])
    m = pm.Matrix.block(cloud, cloud, ["q"], ["T"])
    m[0].add_entry(node, "q", node, "T", 2.0)
    records, roots = parse(saved(tmp_path, {"a": cloud[0], "b": m[0], "m": m, "twice": m * 2.0})[1])
    assert roots["a"] == ("ref", 0)
    assert payload(records, roots["b"][1]) == bytes.fromhex(
        "00 00 01 01 71 01 01 54 01 01 01 01 00 01 00 01 00 00 00 00 00 00 00 40 02 00 00 00 00 00 00 00 00 F0 3F")
    assert roots["m"] == ("inline", "Matrix", bytes([1, roots["b"][1]]))
    # The scaled copy is a block of its own, its entries unscaled and its factor 2.0.
    (copy,) = roots["twice"][2][1:]
    assert copy != roots["b"][1]
    assert payload(records, copy) == payload(records, roots["b"][1])[:-8] + struct.pack("<d", 2.0)
    got = pm.load(str(tmp_path / "a.pym"))
    assert got["twice"][0].factor == 2.0 and got["twice"][0].entries() == [(0, "q", 0, "T", 4.0)]
    assert got["m"][0].entries() == [(0, "q", 0, "T", 2.0)]
    got["m"].finalize()
    assert got["m"].dense() == [2.0]


def test_a_lumped_matrix_saves_as_its_diagonal_blocks(tmp_path):
    model, mat, _ = thermal()
    lumped = pm.mass(model[0:1], mat).lump()
    assert len(lumped) == 1 and lumped.n_rows() > 0
    pm.save(str(tmp_path / "l.pym"), {"l": lumped})
    got = pm.load(str(tmp_path / "l.pym"))["l"]
    got.finalize()
    assert got.row_dofs() == lumped.row_dofs()
    np.testing.assert_allclose(got.dense(), lumped.dense(), rtol=1e-15, atol=0)
    # A matrix without blocks and without values saves as it is.
    assert parse(saved(tmp_path, {"e": pm.mass(model[0:0], mat)})[1])[1]["e"] == ("inline", "Matrix", b"\x00")


def damaged_cases(tmp_path):
    model, mat, rhs = thermal()
    k = pm.stiffness(model, mat)
    records, roots = parse(saved(tmp_path, {"m": model, "k": k})[1])
    heat, dirichlet = roots["m"][2][1:]
    blocks = list(roots["k"][2][1:])

    def rebuilt(number, edit, root=("k", None)):
        recs = [record(n, t, edit(p) if n == number else p) for n, t, p in records]
        name, entry = root
        return archive_bytes(recs, [(name, entry if entry is not None else inline("Matrix", roots["k"][2]))])

    def at(i, v):
        return lambda p: p[:i] + bytes([v]) + p[i + 1:]

    literal = blocks[1]
    c = Cursor(payload(records, literal))
    c.varint(), c.varint()
    for _ in range(2):
        [c.string() for _ in range(c.varint())]
    order = c.i  # the ordering byte, then n_rows, n_cols, the row indices
    c.take(1)
    n_rows, n_cols, _ = c.varint(), c.varint(), c.varint()
    first_row = c.i
    assert n_rows < 250 and n_cols < 250
    base = 'serialization error: OtherString("'
    return [
        (rebuilt(heat, at(0, 17)), base + 'invalid value: integer `17`, expected variant index 0 <= i < 17")'),
        (rebuilt(heat, at(4, 5)), base + 'invalid value: integer `5`, expected variant index 0 <= i < 3")'),
        (rebuilt(heat, at(3, 3)), base + "HeatConduction: space_dim 3 does not match its space's (2)\")"),
        (rebuilt(dirichlet, lambda p: p[:-1] + b"\x03"),
         base + 'invalid value: integer `3`, expected variant index 0 <= i < 3")'),
        (rebuilt(literal, at(order, 2)), base + 'invalid value: integer `2`, expected variant index 0 <= i < 2")'),
        (rebuilt(literal, lambda p: p[:-10] + b"\x01\x06" + p[-8:]),
         base + 'invalid value: integer `6`, expected variant index 0 <= i < 6")'),
        (rebuilt(literal, at(order + 1, n_rows + 1)),
         base + f'from_coo: COO is {n_rows + 1}×{n_cols} but the support/vars imply {n_rows}×{n_cols}")'),
        (rebuilt(literal, at(first_row, n_rows)),
         base + f'from_coo: entry 0 at ({n_rows}, 0) lies outside the {n_rows}×{n_cols} block")'),
        (rebuilt(None, None, ("m", inline("Model", bytes([1, blocks[0]])))),
         base + f'archive: object #{blocks[0]} is not a SubModel — the file is damaged")'),
        (rebuilt(None, None, ("k", inline("Matrix", bytes([1, 250])))),
         base + "archive: object #250 is referenced before it is defined — the file is damaged or was written by "
                'another tool")'),
        (rebuilt(literal, lambda p: p[:-9]), "serialization error: UnexpectedEnd { additional: 1 }"),
    ]


def test_damaged_model_and_matrix_records_are_refused(tmp_path):
    for data, message in damaged_cases(tmp_path):
        with pytest.raises(RuntimeError) as info:
            pm.load(write(tmp_path, data))
        assert str(info.value) == message


def test_bytes_after_a_record_are_ignored(tmp_path):
    model, mat, _ = thermal()
    k = pm.stiffness(model, mat)
    records, roots = parse(saved(tmp_path, {"k": k})[1])
    recs = [record(n, t, p + (b"\x07\x07" if t in ("SubModel", "SubMatrix") else b"")) for n, t, p in records]
    data = archive_bytes(recs, [("k", inline("Matrix", roots["k"][2] + b"\x09"))])
    got = pm.load(write(tmp_path, data))["k"]
    got.assemble()
    assert got.dense() == k.dense()


def test_cuts_and_flips_of_a_model_archive_fail_cleanly(tmp_path):
    model, mat, rhs = mechanical()
    k = pm.stiffness(model, mat)
    _, b = saved(tmp_path, {"model": model, "k": k, "sub": model[0], "block": k[1]})
    for n in range(12, len(b), max(1, len(b) // 300)):
        with pytest.raises(RuntimeError):
            pm.load(write(tmp_path, b[:n]))
    rng = random.Random(11)
    for _ in range(300):
        d = bytearray(b)
        for _ in range(rng.randint(1, 3)):
            d[rng.randrange(12, len(d))] = rng.randrange(256)
        try:
            got = pm.load(write(tmp_path, bytes(d)))
        except RuntimeError:
            continue
        # What loads can be used: saved again, and its matrix assembled or refused with a message.
        pm.save(str(tmp_path / "again.pym"), got)
        try:
            got["k"].assemble()
        except RuntimeError:
            pass
