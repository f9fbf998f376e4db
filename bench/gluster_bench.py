#!/usr/bin/env python3
"""Insertions per second and the full listing's time, on a local disk and on
one store shared by two GlusterFS clients.

Run through tests/gluster/gluster_test.sh, which starts the volume and
appends the two mount directories to the command line:

    bash tests/gluster/gluster_test.sh --bench python3 bench/gluster_bench.py \\
        --bin build/release/bin --data build/bench/gluster

`--data` holds the stores of gen_store.py (generated there once, with
`--docs` documents). Prints one table in Markdown.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def generate(data, docs):
    meta = os.path.join(data, "bench.json")
    if os.path.exists(meta) and json.load(open(meta))["docs"] == docs:
        return
    subprocess.run([sys.executable, os.path.join(HERE, "gen_store.py"), "--docs", str(docs), data], check=True,
                   stdout=subprocess.DEVNULL)


def copy_store(src, dst):
    if os.path.exists(dst):
        shutil.rmtree(dst)
    shutil.copytree(src, dst)


def inserts(formput, dirs, values, count, first_key):
    """`count` insertions from each of len(dirs) processes at once, process i
    in dirs[i]; returns insertions per second over all of them."""
    scripts = []
    for i, d in enumerate(dirs):
        lines = values.splitlines()
        body = "\n".join(lines[1:]) + "\n"
        key0 = first_key + i * 100000
        script = (
            "set -e; for n in $(seq %d %d); do printf 'H00%%06d\\n%%s' $n '%s' > ins%d.values; "
            "%s invoice ins%d.values; done" % (key0, key0 + count - 1, body, i, formput, i))
        scripts.append((d, script))
    env = dict(os.environ, REMOTE_USER="bench")
    start = time.monotonic()
    procs = [subprocess.Popen(["bash", "-c", s], cwd=d, env=env) for d, s in scripts]
    for p in procs:
        if p.wait() != 0:
            sys.exit("an insertion failed")
    seconds = time.monotonic() - start
    return len(dirs) * count / seconds


def listing(formlist, d, selectors, runs):
    best = None
    for _ in range(runs):
        start = time.monotonic()
        subprocess.run([formlist, "invoice"] + selectors, cwd=d, check=True, stdout=subprocess.DEVNULL)
        t = time.monotonic() - start
        best = t if best is None or t < best else best
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True, help="directory of formlist and formput")
    ap.add_argument("--data", required=True, help="where the generated stores are kept")
    ap.add_argument("--docs", type=int, default=20000, help="documents of the listed store")
    ap.add_argument("--inserts", type=int, default=100, help="insertions per process")
    ap.add_argument("--runs", type=int, default=3, help="listings timed, the best one counts")
    ap.add_argument("mounts", nargs=2, help="two mounts of the shared volume")
    args = ap.parse_args()
    formlist = os.path.abspath(os.path.join(args.bin, "formlist"))
    formput = os.path.abspath(os.path.join(args.bin, "formput"))
    data = os.path.abspath(args.data)
    generate(data, args.docs)
    meta = json.load(open(os.path.join(data, "bench.json")))
    local = os.path.join(data, "local")
    os.makedirs(local, exist_ok=True)
    a, b = (os.path.join(m, "bench") for m in args.mounts)
    os.makedirs(a, exist_ok=True)

    rows = []
    # Insertions into an empty store.
    copy_store(os.path.join(data, "empty"), os.path.join(local, "empty"))
    rows.append(("insertions/s, one process, local disk",
                 inserts(formput, [os.path.join(local, "empty")], meta["insert_values"], args.inserts, 1)))
    copy_store(os.path.join(data, "empty"), os.path.join(a, "empty1"))
    rows.append(("insertions/s, one process, one client of the volume",
                 inserts(formput, [os.path.join(a, "empty1")], meta["insert_values"], args.inserts, 1)))
    copy_store(os.path.join(data, "empty"), os.path.join(a, "empty2"))
    rows.append(("insertions/s, two processes, one on each client",
                 inserts(formput, [os.path.join(a, "empty2"), os.path.join(b, "empty2")], meta["insert_values"],
                         args.inserts, 1)))
    # The full listing.
    copy_store(os.path.join(data, "full"), os.path.join(local, "full"))
    copy_store(os.path.join(data, "full"), os.path.join(a, "full"))
    rows.append(("full listing, local disk (s)",
                 listing(formlist, os.path.join(local, "full"), meta["full_selectors"], args.runs)))
    rows.append(("full listing, client of the volume (s)",
                 listing(formlist, os.path.join(b, "full"), meta["full_selectors"], args.runs)))

    print("| %d documents listed, %d insertions per process | |" % (args.docs, args.inserts))
    print("|---|---:|")
    for name, value in rows:
        print("| %s | %s |" % (name, ("%.0f" % value) if "insertions" in name else "%.2f" % value))


if __name__ == "__main__":
    main()
