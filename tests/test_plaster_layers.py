"""Boundary layers grown inside closed surfaces by the C++ tool `plaster_layers`: gmsh sphere and
torus triangulations, the same front whatever the thread count, and a layer on 300 x 300
quadrangles per cube face inside a 4 GB address space."""
import os
import resource
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest

from meshes import gmsh_surface

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("PYMAVLOR_BUILD", "build/release"))
TOOL = (BUILD if BUILD.is_absolute() else ROOT / BUILD) / "tools" / "plaster_layers"


def run(args, data=b"", limit=None):
    def cap():
        if limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    done = subprocess.run([str(TOOL), *map(str, args)], input=data, capture_output=True, check=False,
                          preexec_fn=cap)
    assert done.returncode == 0, done.stderr.decode()
    words = done.stdout.decode().split()
    return dict(zip(words[::2], words[1::2]))


def pack(points, tris):
    return (struct.pack("<3I", len(points), 0, len(tris)) + np.ascontiguousarray(points, "<f8").tobytes()
            + np.ascontiguousarray(tris, "<u4").tobytes())


@pytest.mark.parametrize("shape,size,layers", [("sphere", 0.15, 1), ("sphere", 0.15, 3), ("torus", 0.1, 2)])
def test_gmsh_surfaces_grow_positive_prisms(shape, size, layers):
    points, tris = gmsh_surface(shape, size)
    out = run(["stdin", layers, "none", 4], pack(points, tris))
    assert int(out["hexes"]) == 0
    assert int(out["prisms"]) >= len(tris)
    assert float(out["min_quality"]) > 0


@pytest.mark.serial  # runs on 1, 3 and 8 threads
def test_same_front_on_one_and_many_threads():
    points, tris = gmsh_surface("torus", 0.1)
    digests = {run(["stdin", 2, 0.05, t], pack(points, tris))["digest"] for t in (1, 3, 8)}
    assert len(digests) == 1
    assert len({run(["cube", 12, 3, 0.02, t])["digest"] for t in (1, 8)}) == 1


@pytest.mark.serial  # a layer of 540 000 cells in up to 4 GB
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer reserves more address space")
def test_layer_on_300_by_300_quadrangles_per_face_fits_in_4_gb():
    out = run(["cube", 300, 1, "none", 1], limit=4 << 30)
    assert int(out["hexes"]) == 6 * 300 * 300
    assert float(out["min_quality"]) > 0
