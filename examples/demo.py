"""End-to-end example: import the library and show what it offers."""
import pymavlor
from pymavlor import _pymavlor

print(f"pymavlor {pymavlor.__version__}")
print("features:", ", ".join(pymavlor.__features__))
print("functions and classes:", ", ".join(n for n in _pymavlor.__all__ if not n.startswith("__")))
print("spill_stats():", pymavlor.spill_stats())
