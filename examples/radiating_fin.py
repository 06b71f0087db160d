"""A thin straight fin that conducts, convects and radiates, solved by a Newton loop in Python and
checked against the one-dimensional fin equation solved by scipy.

The fin is a 2-D strip of length L and thickness t (QUA4 cells); its base x = 0 is held at T_b by
`dirichlet`, its two faces y = 0 and y = t lose heat to an ambient at T_inf by convection
(`boundary_transfer`) and by radiation (`radiation`), and its tip is insulated. The Newton loop is
written as the docstrings say:

- the linear sub-models (conduction, convection) and the constraints go through `stiffness`;
- the radiation, the only sub-model with a behaviour that changes with T, goes through `tangent`;
- the behaviour input is `gradient(T, body space) | interp_to_gauss(T, face space)`: the gradient
  for the conduction, the temperature at the Gauss points for the radiation.

    python3 examples/radiating_fin.py

It prints the residual at each iteration and exits non-zero unless the loop converges
quadratically and the base and tip temperatures agree with the 1-D reference.
"""
import math
import sys

import numpy as np
from scipy.integrate import solve_bvp

import pymavlor as pm

L, THICKNESS = 0.1, 0.002               # m
K, H, EMIS = 200.0, 20.0, 0.8           # W/(m.K), W/(m2.K), -
T_BASE, T_INF = 500.0, 300.0            # K
SIGMA = 5.670374419e-8
NX, NY = 40, 2

# The strip and its two faces.
coords = pm.Coords(2)
grid = [[coords.add_node([L * i / NX, THICKNESS * j / NY]) for j in range(NY + 1)] for i in range(NX + 1)]
fin = pm.Mesh(coords, "QUA4")
for i in range(NX):
    for j in range(NY):
        fin[0].add_cell([grid[i][j], grid[i + 1][j], grid[i + 1][j + 1], grid[i][j + 1]])
faces = pm.Mesh(coords, "SEG2")
for i in range(NX):
    faces[0].add_cell([grid[i][0], grid[i + 1][0]])
    faces[0].add_cell([grid[i + 1][NY], grid[i][NY]])
body_space, face_space = pm.FiniteElementSpace(fin), pm.FiniteElementSpace(faces)

# The base: T imposed through one multiplier node per base node.
base, multipliers = pm.Mesh(coords, "POI1"), pm.Mesh(coords, "POI1")
for n in grid[0]:
    base[0].add_cell([n])
    multipliers[0].add_cell([coords.add_node(n.position())])

heat = pm.heat_conduction(body_space)
convection = pm.boundary_transfer(face_space, heat, [("T", "q")])
rad = pm.radiation(face_space, heat)
held = pm.dirichlet(heat, "T", base, multipliers)
model = heat | convection | rad | held
materials = pm.material_field(model, [("k", K), ("h_T", H), ("a_ext_T", T_INF), ("emis", EMIS), ("T_inf", T_INF),
                                      ("sigma", SIGMA)])

# The linear part of the tangent, assembled once; the radiation's part at each iterate.
k_linear = pm.stiffness(heat | convection | held, materials)
f_ext = pm.external_forces(model, materials)
g = pm.NodeField(multipliers, ["imposed_T"]) + T_BASE
x = pm.NodeField(fin, ["T"]) + T_BASE

residuals = []
for iteration in range(20):
    temperature = x["T"]
    inputs = pm.gradient(temperature, body_space) | pm.interp_to_gauss(temperature, face_space)
    state = pm.integrate_behavior(model, inputs, materials)
    residual = f_ext + g - pm.internal_forces(model, state, x, materials)
    norm = math.sqrt(pm.xtx(residual))
    residuals.append(norm)
    print(f"iteration {iteration}: |residual| = {norm:.3e}")
    if norm < 1e-10 * residuals[0]:
        break
    k = k_linear + pm.tangent(rad, materials, inputs)
    k.assemble()
    x = x + pm.solve(k, residual)
else:
    sys.exit("the Newton loop did not converge")

# The 1-D fin equation, per unit depth: k t T'' = 2 (h (T - T_inf) + emis sigma (T^4 - T_inf^4)),
# T(0) = T_b, T'(L) = 0.
def fin_equation(s, y):
    loss = 2.0 * (H * (y[0] - T_INF) + EMIS * SIGMA * (y[0] ** 4 - T_INF ** 4)) / (K * THICKNESS)
    return np.vstack([y[1], loss])


def ends(ya, yb):
    return np.array([ya[0] - T_BASE, yb[1]])


s = np.linspace(0.0, L, 201)
reference = solve_bvp(fin_equation, ends, s, np.vstack([np.full_like(s, T_BASE), np.zeros_like(s)]), tol=1e-8)
if not reference.success:
    sys.exit(f"the 1-D reference did not converge: {reference.message}")

failures = []
# Quadratic convergence: relative to the first residual, once below 0.1 each residual is at most
# ten times the square of the one before, or below the 1e-10 that ends the loop (a tangent missing a
# term converges linearly at best).
relative = [r / residuals[0] for r in residuals]
for before, after in zip(relative, relative[1:]):
    if before < 0.1 and after > max(10.0 * before ** 2, 1e-10):
        failures.append(f"not quadratic: {before:.2e} then {after:.2e} of the first residual")
if len(residuals) > 7:
    failures.append(f"{len(residuals) - 1} iterations")

for where in (0.25 * L, 0.5 * L, L):
    i = round(where / L * NX)
    computed = sum(x.value(grid[i][j], "T") for j in range(NY + 1)) / (NY + 1)
    expected = float(reference.sol(where)[0])
    print(f"T at x = {where:.3f} m: {computed:.3f} K (1-D fin equation: {expected:.3f} K)")
    if abs(computed - expected) > 0.05:
        failures.append(f"T at x = {where} is {computed:.4f} K, expected {expected:.4f} K")

if failures:
    sys.exit("radiating fin: " + "; ".join(failures))
print(f"converged in {len(residuals) - 1} iteration(s), tip at {x.value(grid[NX][0], 'T'):.2f} K")
