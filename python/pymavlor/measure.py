"""Strain measures, gradients, divergence and integrals of fields."""
from ._pymavlor import (
    gradient,
    deformation,
    thermal_strain,
    beam_deformation,
    shell_deformation,
    divergence,
    integral,
)

__all__ = [
    "gradient",
    "deformation",
    "thermal_strain",
    "beam_deformation",
    "shell_deformation",
    "divergence",
    "integral",
]
