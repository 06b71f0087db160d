"""The package layer: the subject namespaces, the docstring examples that use them, and the gmsh and
MEDCoupling converters built on the flat-array exchange."""
import importlib
import re

import numpy as np
import pytest

import pymavlor as pm
from test_model import bar

SUBJECTS = ("mesh", "model", "field", "solver", "measure", "export")
CONVERTERS = {"export": ["from_gmsh", "to_medcoupling", "from_medcoupling"]}


def test_every_function_in_exactly_one_namespace_top_level_unchanged(pm):
    native = [n for n in pm.__all__ if not n.startswith("__") and not isinstance(getattr(pm, n), type)]
    seen = []
    for subject in SUBJECTS:
        ns = importlib.import_module(f"pymavlor.{subject}")
        assert getattr(importlib.import_module("pymavlor"), subject) is ns
        own = [n for n in ns.__all__ if n not in CONVERTERS.get(subject, [])]
        assert all(getattr(ns, n) is getattr(pm, n) for n in own)
        assert own == [n for n in native if n in own]  # registration order
        assert all(callable(getattr(ns, n)) for n in ns.__all__)
        seen += own
    assert sorted(seen) == sorted(native)
    package = importlib.import_module("pymavlor")
    assert package.__all__ == pm.__all__
    star = {}
    exec("from pymavlor import *", star)
    assert sorted(k for k in star if k != "__builtins__") == sorted(pm.__all__)


def test_assemble_docstring_example_runs_as_written():
    example = re.search(r"^`(sys = .*)`\.$", pm.Matrix.assemble.__doc__, re.M).group(1)
    _, nodes, mesh = bar()
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    mat = pm.material_field(heat, [("k", 2.0), ("rho", 1.0), ("cp", 1.0)])
    dt = 0.1
    m = pm.mass(heat, mat)
    ns = {"pymavlor": pm, "m": m, "k": pm.stiffness(heat, mat), "dt": dt, "rhs": m * (pm.NodeField(mesh, ["T"]) + 1.0)}
    exec(example.replace("pymavlor.solver.solve(", "u = pymavlor.solver.solve("), ns)
    # (M/dt + K) u = M·1 holds for the uniform u = dt, K·1 being 0.
    np.testing.assert_allclose(ns["u"].values(nodes, "T"), [dt] * len(nodes), rtol=1e-12)


# ---- gmsh ----

def plate_with_a_hole(gmsh, order, hole):
    """A meshed plate with a hole, in the physical groups "plate" and `hole` (no name when ""), or in
    none when `hole` is None."""
    gmsh.clear()
    occ = gmsh.model.occ
    plate = occ.cut([(2, occ.addRectangle(0, 0, 0, 2.0, 1.0))], [(2, occ.addDisk(0.7, 0.5, 0, 0.25, 0.25))])[0]
    occ.synchronize()
    if hole is not None:
        gmsh.model.addPhysicalGroup(2, [plate[0][1]], name="plate")
        edges = [t for d, t in gmsh.model.getBoundary(plate, oriented=False) if d == 1 and t > 4]
        gmsh.model.addPhysicalGroup(1, edges, name=hole)
    gmsh.option.setNumber("Mesh.MeshSizeMax", 0.2)
    gmsh.model.mesh.generate(2)
    gmsh.model.mesh.setOrder(order)


def flat_arrays(groups):
    a = pm.to_arrays(groups)
    return a["dim"], a["node_tags"].tolist(), a["node_coords"].tolist(), [
        (t, n.tolist(), c.tolist(), g) for t, n, c, g in a["blocks"]]


@pytest.mark.parametrize("order, hole, groups", [
    (1, "hole", {"hole": ["SEG2"], "plate": ["TRI3"]}),  # in file order: curves first
    (2, "", {"physical 2": ["SEG3"], "plate": ["TRI6"]}),
    (1, None, {"<ungrouped>": ["POI1", "SEG2", "TRI3"]}),  # every element of the model
])
def test_gmsh_model_converts_like_its_file(gmsh, tmp_path, order, hole, groups):
    plate_with_a_hole(gmsh, order, hole)
    path = tmp_path / "plate.msh"
    gmsh.option.setNumber("Mesh.Binary", 1)  # coordinates to the last bit
    gmsh.write(str(path))
    converted, read = pm.export.from_gmsh(pm.Coords(2)), pm.read_gmsh(pm.Coords(2), str(path))
    assert {n: m.element_types() for n, m in converted.items()} == groups
    assert list(converted) == list(read) == list(groups)
    assert flat_arrays(converted) == flat_arrays(read)


# ---- MEDCoupling ----

@pytest.fixture
def mc():
    try:
        import medcoupling
    except ImportError as e:  # the wheel is not built for every platform
        pytest.skip(f"medcoupling does not import: {e}")
    return medcoupling


def test_medcoupling_round_trip_of_a_mesh_with_a_node_and_a_cell_field(mc):
    c = pm.Coords(2)
    nodes = [[c.add_node([0.5 * i + 0.1 * j * j, 0.4 * j]) for j in range(3)] for i in range(4)]
    quads = pm.Mesh(c, "QUA4")
    for i in range(3):
        for j in range(2):
            quads[0].add_cell([nodes[i][j], nodes[i + 1][j], nodes[i + 1][j + 1], nodes[i][j + 1]])
    tris = pm.Mesh(c, "TRI3")
    tris[0].add_cell([nodes[3][0], nodes[3][2], nodes[2][2]])
    edge = pm.Mesh(c, "SEG2")
    edge[0].add_cell([nodes[0][0], nodes[0][1]])
    edge[0].add_cell([nodes[0][1], nodes[0][2]])
    body = quads | tris
    groups = {"body": body, "left": edge}
    temperature = pm.NodeField(body, ["T", "q"])
    for z in range(len(temperature)):
        for r in range(temperature[z].node_count()):
            x, y = temperature[z].support_submesh()[r][0].position()
            temperature[z].set(r, 0, x + 2 * y)
            temperature[z].set(r, 1, x * y)
    stress = pm.ElementField(pm.FiniteElementSpace(body, quadrature="REDUCED"), ["s"])
    for z in range(len(stress)):
        for cell in range(stress[z].cell_count()):
            stress[z].set_cell_uniform(cell, "s", 10.0 * z + cell)

    med, fields = pm.export.to_medcoupling(groups, {"temperature": temperature}, {"stress": stress}, name="plate")
    assert sorted(med.getGroupsNames()) == ["body", "left"] and list(med.getNonEmptyLevels()) == [0, -1]
    assert [f.getName() for f in fields] == ["temperature", "stress"]
    assert list(fields[0].getArray().getInfoOnComponents()) == ["T", "q"]
    for f in fields:
        f.checkConsistencyLight()

    back, node_fields, element_fields = pm.export.from_medcoupling(pm.Coords(2), med, fields)
    assert list(node_fields) == ["temperature"] and list(element_fields) == ["stress"]
    before = pm.to_arrays(groups, node_fields=[temperature], element_fields=[stress])
    after = pm.to_arrays(back, node_fields=[node_fields["temperature"]], element_fields=[element_fields["stress"]])
    assert sorted(back) == ["body", "left"]

    def cells(a):
        """Cells as tuples of node positions, and each field value at a node or cell position."""
        xyz = np.asarray(a["node_coords"]).reshape(-1, 2)
        row = {t: i for i, t in enumerate(a["node_tags"].tolist())}
        out, centre = set(), {}
        for t, conn, tags, gs in a["blocks"]:
            k = len(conn) // len(tags)
            for i, tag in enumerate(tags.tolist()):
                p = tuple(tuple(xyz[row[n]]) for n in conn.tolist()[i * k:(i + 1) * k])
                out.add((t, p, tuple(gs)))
                centre[tag] = p
        comps, tags, values = a["node_fields"][0]
        nodal = {tuple(xyz[row[t]]): tuple(values.tolist()[2 * i:2 * i + 2]) for i, t in enumerate(tags.tolist())}
        comps_c, ctags, cvalues, layout = a["cell_fields"][0]
        percell = {centre[t]: cvalues.tolist()[i] for i, t in enumerate(ctags.tolist())}
        return out, (comps, nodal), (comps_c, layout, percell)

    assert cells(after) == cells(before)
