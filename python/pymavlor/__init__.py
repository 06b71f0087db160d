"""pymavlor: finite elements from Python scripts, over the native module ``_pymavlor``."""
from ._pymavlor import *  # noqa: F401,F403
from ._pymavlor import __version__, __features__  # noqa: F401
