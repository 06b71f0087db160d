"""End-to-end example: a small mesh, a finite-element space over it, node and element fields."""
import math

import pymavlor as pm

print(f"pymavlor {pm.__version__} ({', '.join(pm.__features__)})")

# A 2x2 grid of QUA4 cells on the unit square, with its four corners as point cells.
coords = pm.Coords(2)
nodes = [coords.add_node([0.5 * i, 0.5 * j]) for j in range(3) for i in range(3)]
quads = pm.Mesh(coords, "QUA4")
for j in range(2):
    for i in range(2):
        k = 3 * j + i
        quads[0].add_cell([nodes[k], nodes[k + 1], nodes[k + 4], nodes[k + 3]])
corners = nodes[0] | nodes[2] | nodes[8] | nodes[6]
mesh = quads | corners
print(mesh)
mesh.dump(precision=2)
print("nearest node to (0.6, 0.4):", mesh.nearest_node([0.6, 0.4]))

# A Lagrange space over the quadrangles: Gauss points and the Jacobian of the first cell.
fes = pm.FiniteElementSpace(quads)
sub = fes[0]
print(sub)
area = sum(sub.det_jacobian(c, g) * sub.gauss_weight(g) for c in range(sub.cell_count())
           for g in range(sub.gauss_count()))
print("area from the quadrature:", area)

# A temperature field at the nodes, T = x + 2y, and its element-wise exponential.
temperature = pm.NodeField(quads, ["T"])
for n in nodes:
    x, y = n.position()
    temperature[0][n, "T"] = x + 2.0 * y
print(temperature)
print("T: min", temperature.min("T"), "max", temperature.max("T"))
print("exp(T) at the centre:", pm.exp(temperature).value(nodes[4], "T"), "=", math.exp(1.5))

# Material data at the Gauss points.
material = pm.ElementField(fes, ["E", "nu"])
material[0].set_uniform("E", 210e9)
material[0].set_uniform("nu", 0.3)
print(material)
material[0].dump(precision=2, max_rows=4)

# A gmsh mesh by physical group, and the plate written as a VTK file with a field on its nodes.
import os
import tempfile

plate = pm.Coords(2)
groups = pm.read_gmsh(plate, os.path.join(os.path.dirname(os.path.abspath(__file__)), "plate_with_hole.msh"))
for name, mesh in groups.items():
    print(f"group {name}: " + ", ".join(f"{len(s)} {s.element_type}" for s in mesh))
surface = groups["plate"]
distance = pm.NodeField(surface, ["d"])
triangles = surface[0]
for cell in range(len(triangles)):
    for node in triangles[cell].nodes():
        x, y = node.position()
        distance[0][node, "d"] = math.hypot(x - 0.6, y - 0.5)
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "plate.vtk")
    pm.export_vtk(surface, path, distance)
    with open(path) as f:
        print("".join(f.readline() for _ in range(5)), end="")
    print(os.path.getsize(path), "bytes written to plate.vtk")

# Heat conduction on a plate of 20 × 10 quadrangles: the left edge held at 0, the right edge at
# 100, a uniform source inside (consistent load M·s), solved through Lagrange multipliers.
heat_coords = pm.Coords(2)
nx, ny = 20, 10
grid = [[heat_coords.add_node([2.0 * i / nx, 1.0 * j / ny]) for i in range(nx + 1)] for j in range(ny + 1)]
heat_plate = pm.Mesh(heat_coords, "QUA4")
for j in range(ny):
    for i in range(nx):
        heat_plate[0].add_cell([grid[j][i], grid[j][i + 1], grid[j + 1][i + 1], grid[j + 1][i]])
heat = pm.heat_conduction(pm.FiniteElementSpace(heat_plate))
edges = pm.Mesh(heat_coords, "POI1")
multipliers = pm.Mesh(heat_coords, "POI1")
held = [row[0] for row in grid] + [row[-1] for row in grid]
for n in held:
    edges[0].add_cell([n])
    multipliers[0].add_cell([heat_coords.add_node(n.position())])
model = heat | pm.dirichlet(heat, "T", edges, multipliers)
print(model)
materials = pm.material_field(model, [("k", 1.0), ("rho", 1.0), ("cp", 1.0)])
conductivity = pm.stiffness(model, materials)
print(conductivity)
imposed = pm.NodeField(multipliers, ["imposed_T"])
for k in range(len(held)):
    imposed[0].set(k, 0, 0.0 if k <= ny else 100.0)
source = pm.mass(model, materials) * (pm.NodeField(heat_plate, ["T"]) + 500.0)
solution = pm.solve(conductivity, source | imposed, verbosity="brief")
print("temperature range:", solution.min("T"), "to", solution.max("T"))
