"""An elastoplastic plate with a hole pulled by an imposed displacement, solved by a Newton loop in
Python: plane strain QUA4 cells, von Mises plasticity with linear isotropic hardening, the pull
imposed through `dirichlet`, the reaction curve kept as an `Evolution` and drawn as a PNG, and
everything saved with `save`.

    python3 examples/newton_plate.py [output folder]

Without a folder the results go to a new temporary folder, whose name is printed.
"""
import math
import os
import sys
import tempfile

import pymavlor as pm

# A quarter of a square plate of half-width 10 mm with a hole of radius 3 mm (units: mm, N, MPa):
# rays from the hole to the outer edges, graded towards the hole.
WIDTH, RADIUS, RAYS, RINGS = 10.0, 3.0, 12, 8
coords = pm.Coords(2)
grid = []
for i in range(RAYS + 1):
    theta = 0.5 * math.pi * i / RAYS
    c, s = math.cos(theta), math.sin(theta)
    outer = (WIDTH, WIDTH * s / c) if i <= RAYS // 2 else (WIDTH * c / s, WIDTH)
    ray = []
    for j in range(RINGS + 1):
        t = (j / RINGS) ** 1.5
        ray.append(coords.add_node([(1 - t) * RADIUS * c + t * outer[0], (1 - t) * RADIUS * s + t * outer[1]]))
    grid.append(ray)
plate = pm.Mesh(coords, "QUA4")
for i in range(RAYS):
    for j in range(RINGS):
        plate[0].add_cell([grid[i][j], grid[i][j + 1], grid[i + 1][j + 1], grid[i + 1][j]])
fes = pm.FiniteElementSpace(plate)

bottom, left = grid[0], grid[RAYS]                          # y = 0: u_y = 0; x = 0: u_x = 0
top = [grid[i][RINGS] for i in range(RAYS // 2, RAYS + 1)]  # y = 10: u_y = δ


def held(nodes):
    """The nodes as a POI1 mesh, and one new multiplier node for each."""
    imposed, multipliers = pm.Mesh(coords, "POI1"), pm.Mesh(coords, "POI1")
    for n in nodes:
        imposed[0].add_cell([n])
        multipliers[0].add_cell([coords.add_node(n.position())])
    return imposed, multipliers


body = pm.plasticity_isotropic(fes, "plane_strain")
symmetry = pm.dirichlet(body, "u_y", *held(bottom)) | pm.dirichlet(body, "u_x", *held(left))
pulled, pull_multipliers = held(top)
pull = pm.dirichlet(body, "u_y", pulled, pull_multipliers)
model = body | symmetry | pull
constraints = model.filter("constraint")
materials = pm.material_field(model, [("E", 200e3), ("nu", 0.3), ("sigma_y", 250.0), ("H", 2000.0)])
k_constraints = pm.stiffness(constraints, materials)

# Load steps: the top edge pulled to δ; each step a Newton loop on the residual
# f_ext + g − f_int (g the imposed values on the multiplier rows).
steps = [0.002 * k for k in range(1, 11)]
x = pm.NodeField(plate, ["u_x", "u_y"])
previous, curve, iterations = None, [(0.0, 0.0)], []
f_ext = pm.external_forces(model, materials)  # no distributed load here: a field without zone
for delta in steps:
    g = pm.NodeField(pull_multipliers, ["imposed_u_y"]) + delta
    for iteration in range(15):
        strain = pm.deformation(x["u_x", "u_y"], fes)
        state = pm.integrate_behavior(model, strain, materials, prev=previous)
        residual = f_ext + g - pm.internal_forces(model, state, x, materials)
        if math.sqrt(pm.xtx(residual)) < 1e-8:
            break
        k = pm.tangent(body, materials, strain, prev=previous) + k_constraints
        k.assemble()
        x = x + pm.solve(k, residual)
    else:
        raise RuntimeError(f"Newton did not converge at δ = {delta}")
    previous = state
    iterations.append(iteration)
    # The pull: the internal forces of the plate on the top edge.
    force = sum(pm.internal_forces(body, state, x, materials).values(top, "f_y"))
    curve.append((delta, force))
    # Under von Mises hardening the state "p" is the accumulated equivalent plastic strain (under
    # gurson it is a sum of multipliers instead, not a strain).
    print(f"δ = {delta:.3f} mm: reaction {force:9.2f} N/mm after {iteration} iteration(s), "
          f"largest accumulated equivalent plastic strain p {state[0].max('p'):.2e}")

reaction = pm.Evolution(curve)
folder = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="newton_plate_")
os.makedirs(folder, exist_ok=True)
chart = os.path.join(folder, "reaction.png")
reaction.plot(save=chart, x_label="imposed displacement (mm)", y_label="reaction (N/mm)",
              title="plate with a hole, von Mises with isotropic hardening")
archive = os.path.join(folder, "newton_plate.pym")
pm.save(archive, {"mesh": plate, "model": model, "materials": materials, "solution": x, "state": previous,
                  "reaction": reaction, "iterations": iterations})
print(f"reaction curve: {chart}\nresults: {archive}")
