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


def add_arguments(parser):
    """The options of a same-output script: --old DIR, --save FILE and --compare FILE."""
    parser.add_argument("--save", help="write the result lines to this file")
    parser.add_argument("--compare", help="compare the result lines with those saved in this file")
    parser.add_argument("--old", help="another build's folder holding pkg/, run in a child process")


def finish(lines, args, script, child_args, what):
    """Compares `lines` with those `script` prints (given `child_args`) on the build in args.old,
    saves them to args.save and compares them with args.compare; prints them when none is asked."""
    if args.old:
        compare(lines, args.old, script, child_args, what)
    if args.save:
        with open(args.save, "w") as f:
            f.write("\n".join(lines) + "\n")
        print(f"saved {len(lines)} hashes to {args.save}")
    if args.compare:
        with open(args.compare) as f:
            saved = f.read().splitlines()
        report(saved, lines, f"{what} identical to {args.compare}")
    if not args.save and not args.compare and not args.old:
        print("\n".join(lines))
