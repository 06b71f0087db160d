"""Archive save/load of a 10^6-node mesh with three fields and a 20-step evolution against numpy.

Runs build/<dir>/bench/bench_archive (PYMAVLOR_BUILD, default build/release) on a scratch folder,
then times numpy.save / numpy.load of the same arrays (positions, connectivity, T, u, s and the
20 steps of T, one .npy file each, every file flushed to disk like the archive) in a child process
that reports its own peak memory. Throughput is the file size over the best of 3 runs."""
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("PYMAVLOR_BUILD", os.path.join(ROOT, "build", "release"))

CHILD = r"""
import os, sys, time
import numpy as np

def peak_mb():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
def rss_mb():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
def reset():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

folder = sys.argv[1]
side = 1000
j, i = np.mgrid[0:side, 0:side]
arrays = {"xy": np.stack([i.ravel(), j.ravel()], 1).astype(float)}
a = (np.arange(side - 1)[None, :] + side * np.arange(side - 1)[:, None]).ravel().astype(np.uint32)
arrays["conn"] = np.stack([a, a + 1, a + side + 1, a + side], 1)
k = np.arange(side * side)
arrays["T"] = np.sin(1e-3 * k)
arrays["u"] = np.cos(1e-3 * np.arange(2 * side * side))
arrays["s"] = 1e-6 * np.arange(4 * (side - 1) ** 2)
arrays["history"] = np.stack([arrays["T"] * (s + 1) for s in range(20)])

def save():
    for name, v in arrays.items():
        path = os.path.join(folder, name + ".npy")
        with open(path, "wb") as f:
            np.save(f, v)
            f.flush()
            os.fsync(f.fileno())

def load():
    return {name: np.load(os.path.join(folder, name + ".npy")) for name in arrays}

best = {}
for what, f in (("save", save), ("load", load)):
    t, p = 1e300, 0.0
    for _ in range(3):
        base = rss_mb(); reset()
        t0 = time.perf_counter(); r = f(); t = min(t, time.perf_counter() - t0)
        p = max(p, peak_mb() - base); del r
    best[what] = (t, p)
size = sum(os.path.getsize(os.path.join(folder, n + ".npy")) for n in arrays) / 1e6
print(f"numpy {size:.1f} MB")
for what, (t, p) in best.items():
    print(f"{what} {t * 1e3:.1f} ms {size / t:.1f} MB/s peak +{p:.0f} MB")
"""


def parse(text):
    out = {}
    for line in text.splitlines():
        m = re.match(r"(save|load)\s+([\d.]+) ms\s+([\d.]+) MB/s\s+peak \+([\d.]+) MB", line)
        if m:
            out[m.group(1)] = tuple(float(g) for g in m.groups()[1:])
    size = re.search(r"([\d.]+) MB", text).group(1)
    return float(size), out


def main():
    exe = os.path.join(BUILD, "bench", "bench_archive")
    if not os.path.exists(exe):
        sys.exit(f"missing {exe}: build with make build first")
    with tempfile.TemporaryDirectory(dir=ROOT) as folder:
        ours = parse(subprocess.run([exe, folder], capture_output=True, text=True, check=True).stdout)
        ref = parse(subprocess.run([sys.executable, "-c", CHILD, folder], capture_output=True, text=True,
                                   check=True).stdout)
    print(f"archive {ours[0]:.1f} MB, numpy .npy files {ref[0]:.1f} MB; best of 3 runs")
    print(f"{'':6}{'archive MB/s':>14}{'numpy MB/s':>12}{'ratio':>8}{'archive peak':>14}{'numpy peak':>12}")
    for what in ("save", "load"):
        a, r = ours[1][what], ref[1][what]
        print(f"{what:<6}{a[1]:>14.1f}{r[1]:>12.1f}{a[1] / r[1]:>8.2f}{a[2]:>12.0f}MB{r[2]:>10.0f}MB")


if __name__ == "__main__":
    main()
