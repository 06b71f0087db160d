"""First assemblies give the same matrices as another build, bit for bit.

Assembles a fixed set of models (heat; plane, axisymmetric and 3-D elasticity; mass; bars in 3-D;
bars embedded in a plane solid; heat beside elasticity on one mesh; two heat blocks tied by an
interface; Dirichlet multipliers; a cell with a repeated node; an empty block; literal blocks
added to computed ones) and hashes each matrix's dense values (small ones), its DOFs, its stored
size and its products with fixed vectors. Prints the hashes, or compares them with another
build's package folder (its pkg/ under the given folder) run in a child process on the same
cores; taskset -c 0 for one thread. --large adds 3-D elasticity of 16,000 hexahedra, whose blocks
are evaluated in several batches:

    PYTHONPATH=build/release/pkg taskset -c 0 python3 bench/check_assembly_same.py --old /work/ref86
    PYTHONPATH=build/release/pkg python3 bench/check_assembly_same.py --old /work/ref86 --large
"""
import argparse
import hashlib
import os
import sys

import numpy as np

import pymavlor as pm

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from meshes import planar_grid  # noqa: E402
import older_build  # noqa: E402
from test_constraints import bar_mesh as line, clamp, grid, materials, points  # noqa: E402


def digest(m, dense=True):
    h = hashlib.sha256(repr((m.n_rows(), m.n_cols(), m.memory_bytes(), m.row_dofs(), m.col_dofs())).encode())
    if dense:
        h.update(np.asarray(m.dense(), float).tobytes())
    i = np.arange(m.n_cols())
    for s in (1, 2, 3):
        h.update(np.asarray(m.mul_dense(list((i * 7919 * s % 101) / 13.0 - 3.0)), float).tobytes())
    return f"{m.n_rows()} rows {m.memory_bytes()} bytes {h.hexdigest()[:24]}"


def elastic(kind, kinematics, nx, ny, layers=0):
    if layers:
        mesh, nodes = planar_grid(nx, ny, kind, (2.5, 2.0), dim=3)
        c, fixed = nodes[0].coords(), [nodes[j * (nx + 1)] for j in range(ny + 1)]
        mesh = pm.extrude(mesh, [0.0, 0.0, 1.0], layers)
    else:
        c = pm.Coords.axisymmetric() if kinematics == "axisymmetric" else pm.Coords(2)
        mesh, n = grid(c, 0.5, 3.0, 0.0, 2.0, nx, ny, kind)
        fixed = [n[0, j] for j in range(ny + 1)]
    solid = pm.elasticity(pm.FiniteElementSpace(mesh), kinematics)
    model = solid | clamp(solid, c, fixed, ["u_x", "u_y", "u_z"][:3 if layers else 2])
    mat = pm.material_field(model, [("E", 210.0), ("nu", 0.3), ("rho", 7.8)])
    return pm.stiffness(model, mat), pm.mass(model, mat)


def cases(large):
    c = pm.Coords(2)
    mesh, n = grid(c, 0, 3, 0, 2, 30, 20, "TRI3")
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    model = heat | clamp(heat, c, [n[0, j] for j in range(21)], ["T"])
    mat = pm.material_field(model, [("k", 1.3), ("rho", 2.0), ("cp", 0.7)])
    yield "heat stiffness", pm.stiffness(model, mat)
    yield "heat mass", pm.mass(model, mat)
    for kind, kinematics, layers in (("QUA4", "plane_stress", 0), ("TRI3", "plane_strain", 0),
                                     ("QUA4", "axisymmetric", 0), ("QUA4", "full_3d", 5), ("TRI3", "full_3d", 5)):
        k, m = elastic(kind, kinematics, 8 if layers else 24, 5 if layers else 16, layers)
        yield f"{kinematics} {kind} stiffness", k
        yield f"{kinematics} {kind} mass", m

    c = pm.Coords(2)
    mesh, n = grid(c, 0, 4, 0, 3, 16, 12, "TRI3")
    solid = pm.elasticity(pm.FiniteElementSpace(mesh), "plane_stress")
    inside = [c.add_node([0.1 + 0.37 * k, 0.2 + 0.29 * k]) for k in range(9)]
    bars = pm.truss(pm.FiniteElementSpace(line(c, inside)))
    tie = pm.embedded(solid, line(c, inside), mesh, ["u_x", "u_y"])
    model = solid | bars | tie | clamp(solid, c, [n[0, j] for j in range(13)], ["u_x", "u_y"])
    mats = materials(model, [("E", 100.0), ("nu", 0.25)], [("E", 2000.0), ("A", 0.05)])
    yield "embedded bars", pm.stiffness(model, mats)
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    both = solid | heat | clamp(heat, c, [n[16, j] for j in range(13)], ["T"])
    mat = pm.material_field(both, [("E", 100.0), ("nu", 0.25), ("k", 2.0)])
    yield "heat beside elasticity", pm.stiffness(both, mat)

    c = pm.Coords(2)
    m1, a = grid(c, 0, 1, 0, 2, 10, 20, "QUA4")
    m2, b = grid(c, 1, 3, 0, 2, 20, 20, "TRI3")
    heat = pm.heat_conduction(pm.FiniteElementSpace(m1)) | pm.heat_conduction(pm.FiniteElementSpace(m2))
    sides = [pm.FiniteElementSpace(line(c, [g[i, j] for j in range(21)])) for g, i in ((a, 10), (b, 0))]
    held = clamp(heat, c, [a[0, j] for j in range(21)], ["T"])
    model = heat | pm.interface_transfer(*sides, heat, [("T", "q")]) | held
    mats = pm.material_field_per_sub_model(model, [[("k", 2.0)], [("k", 0.5)], [("h_T", 4.0)], []])
    yield "interface", pm.stiffness(model, mats)

    c = pm.Coords(3)
    ns = [c.add_node([0.1 * i, 0.01 * i * i, 0.0]) for i in range(200)]
    bars = pm.truss(pm.FiniteElementSpace(line(c, ns)))
    model = bars | clamp(bars, c, ns[:1], ["u_x", "u_y", "u_z"])
    mat = pm.material_field(model, [("E", 5.0), ("A", 0.2), ("rho", 1.0)])
    k = pm.stiffness(model, mat)
    yield "bars 3-D", k
    system = pm.mass(model, mat) / 0.1 + k
    system.assemble()
    yield "bars mass / dt + stiffness", system

    c = pm.Coords(2)
    mesh, n = grid(c, 0, 2, 0, 2, 6, 6, "QUA4")
    tip = c.add_node([2.5, 1.0])
    mesh[0].add_cell([n[6, 2], tip, tip, n[6, 3]])
    empty = pm.Mesh(c, "QUA4")
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh)) | pm.heat_conduction(pm.FiniteElementSpace(empty))
    model = heat | clamp(heat, c, [n[0, j] for j in range(7)], ["T"])
    yield "repeated node, empty block", pm.stiffness(model, pm.material_field(model, [("k", 1.0)]))

    c = pm.Coords(2)
    mesh, n = grid(c, 0, 1, 0, 1, 20, 20, "QUA4")
    solid = pm.elasticity(pm.FiniteElementSpace(mesh), "plane_stress")
    k = pm.stiffness(solid, pm.material_field(solid, [("E", 1.0), ("nu", 0.3)]))
    nodes = [n[i, j] for j in range(21) for i in range(21)]
    cloud = points(c, nodes)
    for ordering in ("nodes_then_vars", "vars_then_nodes"):
        literal = pm.Matrix.block(cloud, cloud, ["f_x", "f_y"], ["u_x", "u_y"], ordering=ordering)
        for i, p in enumerate(nodes):  # a dense first row and a diagonal
            literal[0].add_entry(nodes[0], "f_x", p, "u_y", 0.5 + i)
            literal[0].add_entry(p, "f_y", p, "u_x", 1.0)
        system = k + literal
        system.assemble()
        yield f"literal {ordering} added to computed", system

    if large:
        k, m = elastic("QUA4", "full_3d", 40, 20, 20)
        yield "full_3d QUA4 16,000 cells stiffness", k
        yield "full_3d QUA4 16,000 cells mass", m


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old", help="another build's folder holding pkg/, run in a child process")
    parser.add_argument("--large", action="store_true", help="add 3-D elasticity of 16,000 hexahedra")
    args = parser.parse_args()
    lines = [f"{name}: {digest(m, m.n_rows() <= 2000)}" for name, m in cases(args.large)]
    if not args.old:
        print("\n".join(lines))
        return
    older_build.compare(lines, args.old, os.path.abspath(__file__), ["--large"] if args.large else [], "matrices")


if __name__ == "__main__":
    main()
