"""Exchange with files and other programs: gmsh files and models, flat arrays, MEDCoupling objects, VTK, the archive."""
from ._pymavlor import (
    spill_stats,
    save,
    load,
    from_arrays,
    element_type_from_gmsh,
    gauss_to_external,
    match_gauss,
    read_gmsh,
    read_gmsh_str,
    export_vtk,
    to_arrays,
)
from ._gmsh import from_gmsh
from ._medcoupling import from_medcoupling, to_medcoupling

__all__ = [
    "spill_stats",
    "save",
    "load",
    "from_arrays",
    "element_type_from_gmsh",
    "gauss_to_external",
    "match_gauss",
    "read_gmsh",
    "read_gmsh_str",
    "export_vtk",
    "to_arrays",
    "from_gmsh",
    "to_medcoupling",
    "from_medcoupling",
]
