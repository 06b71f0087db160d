"""pymavlor: finite elements from Python scripts, over the native module ``_pymavlor``.

Every class and function of the module is here under its own name. The functions are also
grouped by subject: ``pymavlor.mesh``, ``pymavlor.model``, ``pymavlor.field``,
``pymavlor.solver``, ``pymavlor.measure`` and ``pymavlor.export`` (which also converts gmsh
models and MEDCoupling objects through the flat-array exchange).
"""
from ._pymavlor import *  # noqa: F401,F403
from ._pymavlor import __all__, __features__, __version__  # noqa: F401
from . import export, field, measure, mesh, model, solver  # noqa: E402,F401
