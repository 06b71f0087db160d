"""Matrices and forces of a model, and the linear solves."""
from ._pymavlor import (
    solve,
    solve_eliminate,
    solve_unilateral,
    stiffness,
    mass,
    lump,
    geometric,
    tangent,
    internal_forces,
    external_forces,
)

__all__ = [
    "solve",
    "solve_eliminate",
    "solve_unilateral",
    "stiffness",
    "mass",
    "lump",
    "geometric",
    "tangent",
    "internal_forces",
    "external_forces",
]
