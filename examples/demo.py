"""End-to-end example: build a small mesh from Python and print it."""
import pymavlor as pm

print(f"pymavlor {pm.__version__} ({', '.join(pm.__features__)})")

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
coords.dump(precision=2)
print("nearest node to (0.6, 0.4):", mesh.nearest_node([0.6, 0.4]))
