"""Compares the result lines of a bench script with saved ones or with those it prints on an older build."""
import os
import subprocess
import sys


def report(saved, lines, what):
    """Prints how many of `lines` equal the `saved` ones (`what` names them and where they come from)
    and exits with 1 when any differ."""
    differ = [f"  old {a}\n  new {b}" for a, b in zip(saved, lines) if a != b]
    if len(saved) != len(lines):
        differ.append(f"  {len(saved)} old cases, {len(lines)} now")
    print(f"{len(lines) - len(differ)} of {len(lines)} {what}")
    if differ:
        print("differ:\n" + "\n".join(differ))
        sys.exit(1)


def compare(lines, old, script, args, what):
    """Runs `script` with `args` in a child interpreter on the package in `old`/pkg and compares its
    output lines with `lines`."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(old, "pkg"), os.path.dirname(script)]))
    saved = subprocess.run([sys.executable, script] + args, env=env, check=True, capture_output=True,
                           text=True).stdout.splitlines()
    report(saved, lines, f"{what} identical to {old} on {len(os.sched_getaffinity(0))} cores")
