#!/usr/bin/env python3
"""Insertions per second, saves through formweb and the full listing's time,
on a local disk, on one store shared by two clients of a one-brick GlusterFS
volume, and on a volume replicated over three bricks: with every brick up,
with one brick down and right after it came back (its heal under way).

Run through tests/gluster/gluster_test.sh, which starts both volumes and
appends their mount directories (one-brick volume: two mounts, replicated
volume: two mounts) to the command line:

    bash tests/gluster/gluster_test.sh --bench python3 bench/gluster_bench.py \\
        --bin build/release/bin --data build/bench-gluster

`--data` holds the stores of gen_store.py (generated there once, with
`--docs` documents). Prints the machine's load and the tables in Markdown.
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
BRICKS = os.path.join(HERE, "..", "tests", "gluster", "bricks.sh")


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


def bricks(*args):
    """bricks.sh on the replicated volume (kill N, start, healed)."""
    volume = os.environ["FORMSTORE_REPLICA_VOLUME"]
    subprocess.run(["bash", BRICKS, args[0], volume] + list(args[1:]), check=True, stdout=subprocess.DEVNULL)


def inserts(formput, dirs, values, count, first_key):
    """`count` insertions from each of len(dirs) processes at once, process i
    in dirs[i]; returns insertions per second over all of them."""
    scripts = []
    for i, d in enumerate(dirs):
        lines = values.splitlines()
        body = "\n".join(lines[1:]) + "\n"
        key0 = first_key + i * 100000
        script = (
            "set -e; for n in $(seq %d %d); do printf 'H00%%06d\\n%%s' $n '%s' > /tmp/ins%d.values; "
            "%s invoice /tmp/ins%d.values; done" % (key0, key0 + count - 1, body, i, formput, i))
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def web_document(values, key):
    """The JSON of a POST of the value file `values` under `key`."""
    header, lines = {}, {}
    for line in values.splitlines():
        if line.startswith("H"):
            header["h" + line[1:3]] = line[3:]
        elif line.startswith("D"):
            lines.setdefault(int(line[1:3]), {})["d" + line[3:5]] = line[5:]
    header["h00"] = key
    return {"header": header, "lines": [{"line": q, "fields": f} for q, f in sorted(lines.items())]}


def web_saves(formweb, dirs, values, count, first_key):
    """One formweb server on each of `dirs`, one client each posting `count`
    new documents at the same time; returns saves per second over both."""
    servers = []
    for d in dirs:
        port = free_port()
        p = subprocess.Popen([formweb, "--listen", "127.0.0.1:%d" % port, d], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        servers.append((p, port))
    try:
        for _, port in servers:
            for _ in range(200):
                try:
                    urllib.request.urlopen("http://127.0.0.1:%d/static/app.css" % port).read()
                    break
                except OSError:
                    time.sleep(0.05)
        failures = []

        def client(i, port):
            for n in range(count):
                body = json.dumps(web_document(values, "%06d" % (first_key + i * 100000 + n))).encode()
                req = urllib.request.Request("http://127.0.0.1:%d/api/forms/invoice/documents" % port, body,
                                             {"Content-Type": "application/json"})
                try:
                    if urllib.request.urlopen(req).status != 201:
                        failures.append(n)
                except OSError as e:
                    failures.append(str(e))

        threads = [threading.Thread(target=client, args=(i, port)) for i, (_, port) in enumerate(servers)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        seconds = time.monotonic() - start
        if failures:
            sys.exit("a save through formweb failed: %s" % failures[0])
        return len(dirs) * count / seconds
    finally:
        for p, _ in servers:
            p.terminate()
            p.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True, help="directory of formlist, formput and formweb")
    ap.add_argument("--data", required=True, help="where the generated stores are kept")
    ap.add_argument("--docs", type=int, default=20000, help="documents of the listed store")
    ap.add_argument("--inserts", type=int, default=100, help="insertions per process")
    ap.add_argument("--web-saves", type=int, default=40, help="saves through each formweb server")
    ap.add_argument("--runs", type=int, default=3, help="listings timed, the best one counts")
    ap.add_argument("mounts", nargs=4, help="two mounts of the one-brick volume, two of the replicated one")
    args = ap.parse_args()
    tool = lambda name: os.path.abspath(os.path.join(args.bin, name))
    formlist, formput, formweb = tool("formlist"), tool("formput"), tool("formweb")
    data = os.path.abspath(args.data)
    generate(data, args.docs)
    meta = json.load(open(os.path.join(data, "bench.json")))
    values = meta["insert_values"]
    local = os.path.join(data, "local")
    os.makedirs(local, exist_ok=True)
    a, b, ra, rb = (os.path.join(m, "bench") for m in args.mounts)
    for d in (a, ra):
        os.makedirs(d, exist_ok=True)
    volume = os.environ["FORMSTORE_REPLICA_VOLUME"]
    empty, full = os.path.join(data, "empty"), os.path.join(data, "full")

    def fresh(where, name, src=empty):
        copy_store(src, os.path.join(where, name))
        return name

    def one(where, name, src=empty, first_key=1):
        fresh(where, name, src)
        return inserts(formput, [os.path.join(where, name)], values, args.inserts, first_key)

    def two(w1, w2, name):
        fresh(w1, name)
        time.sleep(2)  # the other client sees the new directory
        return inserts(formput, [os.path.join(w1, name), os.path.join(w2, name)], values, args.inserts, 1)

    def web(w1, w2, name):
        fresh(w1, name)
        time.sleep(2)
        return web_saves(formweb, [os.path.join(w1, name), os.path.join(w2, name)], values, args.web_saves, 1)

    load = [os.getloadavg()[0]]
    saves = [
        ("one process, local disk", one(local, "empty")),
        ("one process, one-brick volume", one(a, "empty1")),
        ("one process, replica-3 volume", one(ra, "empty1")),
        ("two processes, one on each client, one-brick volume", two(a, b, "empty2")),
        ("two processes, one on each client, replica-3 volume", two(ra, rb, "empty2")),
        ("formweb, two servers, one on each client, one-brick volume", web(a, b, "web1")),
        ("formweb, two servers, one on each client, replica-3 volume", web(ra, rb, "web1")),
    ]
    subprocess.run(["gluster", "--mode=script", "volume", "set", volume, "cluster.post-op-delay-secs", "0"],
                   check=True, stdout=subprocess.DEVNULL)
    saves.append(("formweb, two servers, replica-3 volume, cluster.post-op-delay-secs 0", web(ra, rb, "web2")))
    saves.append(("one process, replica-3 volume, cluster.post-op-delay-secs 0", one(ra, "empty3")))
    saves.append(("two processes, one on each client, replica-3 volume, cluster.post-op-delay-secs 0",
                  two(ra, rb, "empty4")))
    subprocess.run(["gluster", "--mode=script", "volume", "reset", volume, "cluster.post-op-delay-secs"],
                   check=True, stdout=subprocess.DEVNULL)
    load.append(os.getloadavg()[0])

    # The full store: listed through the second client; then a brick down,
    # insertions into the full store with every brick up, with one down and
    # right after it came back.
    copy_store(full, os.path.join(local, "full"))
    copy_store(full, os.path.join(a, "full"))
    copy_store(full, os.path.join(ra, "full"))
    time.sleep(2)
    sel = meta["full_selectors"]
    listings = [
        ("local disk", listing(formlist, os.path.join(local, "full"), sel, args.runs)),
        ("one-brick volume, second client", listing(formlist, os.path.join(b, "full"), sel, args.runs)),
        ("replica-3 volume, second client", listing(formlist, os.path.join(rb, "full"), sel, args.runs)),
    ]
    full_saves = [("replica-3 volume, every brick up", one(ra, "full-up", full, args.docs + 1))]
    store = os.path.join(ra, "full-down")
    copy_store(full, store)
    bricks("healed")
    bricks("kill", "3")
    listings.append(("replica-3 volume, one brick down", listing(formlist, os.path.join(rb, "full-down"), sel,
                                                                    args.runs)))
    full_saves.append(("replica-3 volume, one brick down",
                       inserts(formput, [store], values, args.inserts, args.docs + 1)))
    bricks("start")
    start = time.monotonic()
    bricks("healed")
    healed = time.monotonic() - start
    # Again, with the insertions going on while the brick heals.
    bricks("kill", "3")
    inserts(formput, [store], values, args.inserts, args.docs + 1 + args.inserts)
    bricks("start")
    full_saves.append(("replica-3 volume, right after the brick came back (its heal under way)",
                       inserts(formput, [store], values, args.inserts, args.docs + 1 + 2 * args.inserts)))
    bricks("healed")
    load.append(os.getloadavg()[0])

    print("load average (1 min) at the start, the middle and the end: %s" % ", ".join("%.1f" % x for x in load))
    print()
    print("| insertions per second into an empty store, %d per process | |" % args.inserts)
    print("|---|---:|")
    for name, value in saves:
        print("| %s | %.1f |" % (name, value))
    print()
    print("| %d insertions into the store of %d documents | per second |" % (args.inserts, args.docs))
    print("|---|---:|")
    for name, value in full_saves:
        print("| %s | %.1f |" % (name, value))
    print("| seconds from the brick's return (clients connected) to `heal info` empty, nothing else running | %.1f |"
          % healed)
    print()
    print("| full listing of %d documents | s |" % args.docs)
    print("|---|---:|")
    for name, value in listings:
        print("| %s | %.2f |" % (name, value))


if __name__ == "__main__":
    main()
