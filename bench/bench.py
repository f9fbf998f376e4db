#!/usr/bin/env python3
"""Times formlist and formput side by side with sqlite3 and cat.

Run through bench/run.sh, which builds the programs (Release) and passes
--bin. Every program runs as a child of this process, one case after the
other within each round, so that the machine's noise falls on all of them
alike; the figures are medians over the rounds. Peak memory is the maximum
resident set of each child, as the kernel reports it to wait4().
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


# ------------------------------------------------------------ the data ---

def generate(data, docs):
    """Generates the stores under `data` unless they are there already for
    the same generator and size."""
    with open(os.path.join(HERE, "gen_store.py"), "rb") as f:
        stamp = hashlib.sha256(f.read() + str(docs).encode()).hexdigest()
    stamp_file = os.path.join(data, "stamp")
    if os.path.exists(stamp_file) and open(stamp_file).read() == stamp:
        return
    print("generating the stores (%d documents) in %s ..." % (docs, data), flush=True)
    t = time.perf_counter()
    subprocess.run([sys.executable, os.path.join(HERE, "gen_store.py"), data, "--docs", str(docs)], check=True)
    with open(stamp_file, "w") as f:
        f.write(stamp)
    print("generated in %.1f s" % (time.perf_counter() - t), flush=True)


def prepare_work(data, meta):
    """work/: the full store less its last document, so that one more fits
    (the counter of INFO holds at most 99999), for the insertions and
    updates; work.sqlite: a copy of the database for the same."""
    full, work = os.path.join(data, "full"), os.path.join(data, "work")
    if os.path.exists(work):
        shutil.rmtree(work)
    shutil.copytree(full, work)
    n = meta["docs"] - 1
    os.truncate(os.path.join(work, "HEAD"), n * meta["head_reclen"])
    os.truncate(os.path.join(work, "H"), n * meta["key_width"])
    with open(os.path.join(work, "INFO"), "w") as f:
        f.write("%5d %6d" % (n, meta["line_records"]))
    shutil.copyfile(os.path.join(data, "store.sqlite"), os.path.join(data, "work.sqlite"))
    shutil.copyfile(os.path.join(data, "empty.sqlite"), os.path.join(data, "work-empty.sqlite"))
    os.sync()


class Snapshot:
    """The state of a store's files that one formput run may change: their
    sizes, INFO, and the header and line records of one document. restore()
    puts them back and makes them durable, so that a timed run never flushes
    what the restore wrote."""

    FILES = ("INFO", "HEAD", "DOC", "H")

    def __init__(self, d, meta, record=None):
        self.dir = d
        self.sizes = {f: os.path.getsize(os.path.join(d, f)) for f in self.FILES}
        self.regions = []  # (file, offset, bytes)
        with open(os.path.join(d, "INFO"), "rb") as f:
            self.regions.append(("INFO", 0, f.read()))
        if record is not None:
            hl, ll = meta["head_reclen"], meta["line_reclen"]
            with open(os.path.join(d, "HEAD"), "rb") as f:
                f.seek(record * hl)
                rec = f.read(hl)
            self.regions.append(("HEAD", record * hl, rec))
            ptrs = rec[hl - 1 - 6 * 20:hl - 1]
            with open(os.path.join(d, "DOC"), "rb") as f:
                for q in range(20):
                    p = int(ptrs[6 * q:6 * q + 6])
                    if p >= 0:
                        f.seek(p * ll)
                        self.regions.append(("DOC", p * ll, f.read(ll)))

    def restore(self):
        for name in self.FILES:
            path = os.path.join(self.dir, name)
            fd = os.open(path, os.O_RDWR)
            try:
                if os.fstat(fd).st_size != self.sizes[name]:
                    os.ftruncate(fd, self.sizes[name])
                for f, off, data in self.regions:
                    if f == name:
                        os.pwrite(fd, data, off)
                os.fdatasync(fd)
            finally:
                os.close(fd)
        logs = os.path.join(self.dir, "user")
        for f in os.listdir(logs):
            os.remove(os.path.join(logs, f))


# ------------------------------------------------------------- running ---

PEAKRSS = None  # the runner built from bench/peakrss.cc


def run(cmd, cwd, stdin=None, env=None):
    """Runs `cmd` through peakrss, its output thrown away. Returns (wall
    seconds, CPU seconds, peak RSS in KiB, exit status, stderr)."""
    with tempfile.TemporaryFile() as err, tempfile.NamedTemporaryFile() as usage:
        inp = open(stdin, "rb") if stdin else subprocess.DEVNULL
        try:
            t = time.perf_counter()
            status = subprocess.call([PEAKRSS, usage.name] + cmd, cwd=cwd, stdin=inp,
                                     stdout=subprocess.DEVNULL, stderr=err, env=env)
            dt = time.perf_counter() - t
        finally:
            if stdin:
                inp.close()
        err.seek(0)
        fields = open(usage.name).read().split()
        if len(fields) != 3:
            return dt, 0.0, 0, status or 1, err.read().decode("latin-1")
        return dt, float(fields[0]) + float(fields[1]), int(fields[2]), status, err.read().decode("latin-1")


class Case:
    def __init__(self, name, cmd, cwd, stdin=None, env=None, before=None, after=None, check=None):
        self.name, self.cmd, self.cwd, self.stdin, self.env = name, cmd, cwd, stdin, env
        self.before, self.after, self.check = before, after, check
        self.times, self.cpu, self.rss = [], [], 0

    def once(self):
        if self.before:
            self.before()
        dt, cpu, rss, status, err = run(self.cmd, self.cwd, stdin=self.stdin, env=self.env)
        if status != 0 or err.strip():
            sys.exit("%s: exit status %d, stderr: %s" % (self.name, status, err.strip()))
        if self.check:
            self.check()
        if self.after:
            self.after()
        self.times.append(dt)
        self.cpu.append(cpu)
        self.rss = max(self.rss, rss)

    @property
    def median(self):
        return statistics.median(self.times)


def rounds(cases, n):
    for i in range(n):
        for c in cases:
            c.once()
        print("  round %d/%d: %s" % (i + 1, n, "  ".join("%s %.4f" % (c.name, c.times[-1]) for c in cases)),
              flush=True)


# ------------------------------------------------------- the comparison ---

def compare_listings(a_cmd, a_cwd, b_cmd, b_cwd, b_stdin, columns, show=5):
    """Streams two listings side by side and reports where they differ.
    Returns (lines of a, lines of b, differing lines, report text)."""
    pa = subprocess.Popen(a_cmd, cwd=a_cwd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    with open(b_stdin, "rb") as inp:
        pb = subprocess.Popen(b_cmd, cwd=b_cwd, stdout=subprocess.PIPE, stdin=inp)
    na = nb = ndiff = 0
    report = []
    while True:
        la, lb = pa.stdout.readline(), pb.stdout.readline()
        if not la and not lb:
            break
        na += bool(la)
        nb += bool(lb)
        if la != lb:
            ndiff += 1
            if len(report) < show:
                n = max(na, nb)
                if not la or not lb:
                    report.append("line %d: only in %s: %r" % (n, "formlist" if la else "sqlite3", la or lb))
                    continue
                ca, cb = la.rstrip(b"\n").split(b"|"), lb.rstrip(b"\n").split(b"|")
                cols = [columns[i] if i < len(columns) else str(i)
                        for i in range(max(len(ca), len(cb)))
                        if (ca[i] if i < len(ca) else None) != (cb[i] if i < len(cb) else None)]
                report.append("line %d, columns %s:\n    formlist %r\n    sqlite3  %r" % (n, ",".join(cols), la, lb))
    pa.wait()
    pb.wait()
    if pa.returncode or pb.returncode:
        report.append("exit statuses: formlist %d, sqlite3 %d" % (pa.returncode, pb.returncode))
    return na, nb, ndiff, "\n".join(report)


PLAIN_SQL = """
SELECT h.num, h.date, h.customer, printf('%-5.5s', h.vat), printf('%-20.20s', h.notes),
       CASE WHEN l.doc IS NULL THEN NULL ELSE printf('%-8.8s', l.product) END,
       CASE WHEN l.doc IS NULL THEN NULL ELSE printf('%-4.4s', l.qty) END
FROM headers h LEFT JOIN lines l ON l.doc = h.rec
ORDER BY h.rec, l.lineno;
"""


# ------------------------------------------------------------ profiling ---

def perf_works():
    if not shutil.which("perf"):
        return False
    with tempfile.NamedTemporaryFile() as f:
        r = subprocess.run(["perf", "record", "-q", "-o", f.name, "true"], capture_output=True)
        return r.returncode == 0


def profile(kind, cmd, cwd, env, snap, data):
    """Runs `cmd` once under a profiler and prints where its time goes:
    perf samples (kernel included) for the listings when perf works, else
    callgrind's instruction counts; for formput also the time of each
    system call (strace)."""
    print("profiling %s: %s (in %s)" % (kind, " ".join(cmd), cwd), flush=True)
    if kind in ("listing", "plain") and perf_works():
        pdata = os.path.join(data, "perf.data")
        subprocess.run(["perf", "record", "-q", "-F", "999", "-g", "-o", pdata] + cmd, cwd=cwd, env=env,
                       stdout=subprocess.DEVNULL, check=True)
        for sort in ("dso", "sym"):
            r = subprocess.run(["perf", "report", "-i", pdata, "--no-children", "--sort", sort, "--stdio", "-g",
                                "none"], capture_output=True, text=True)
            print("\n".join([l[:160] for l in r.stdout.splitlines() if "%" in l and not l.startswith("#")][:40]))
            print()
        return
    if shutil.which("strace") and kind in ("insert", "update"):
        subprocess.run(["strace", "-c", "-w", "-o", os.path.join(data, "strace.txt")] + cmd, cwd=cwd, env=env,
                       stdout=subprocess.DEVNULL, check=True)
        snap.restore()
        print(open(os.path.join(data, "strace.txt")).read())
    out = os.path.join(data, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + cmd, cwd=cwd, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    if snap:
        snap.restore()
    for inclusive in ("yes", "no"):
        r = subprocess.run(["callgrind_annotate", "--inclusive=" + inclusive, out], capture_output=True, text=True)
        lines = r.stdout.splitlines()
        start = next((i for i, l in enumerate(lines) if "PROGRAM TOTALS" in l), 0)
        print("\n".join(l[:160] for l in lines[start:start + 35]))
        print()


# ---------------------------------------------------------------- main ---

def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bin", required=True, help="directory holding formlist and formput")
    ap.add_argument("--peakrss", required=True, help="the runner built from bench/peakrss.cc")
    ap.add_argument("--floor", help="the program built from bench/append_floor.cc (default: beside peakrss)")
    ap.add_argument("--data", required=True, help="where the stores are generated and kept")
    ap.add_argument("--docs", type=int, default=99999)
    ap.add_argument("--runs", type=int, default=5, help="rounds of the listings (median)")
    ap.add_argument("--write-runs", type=int, default=11, help="rounds of the insertions and updates (median)")
    ap.add_argument("--results", help="also write the table, as Markdown, to this file")
    ap.add_argument("--no-check", action="store_true", help="skip comparing the listing with sqlite3's")
    ap.add_argument("--profile", choices=("listing", "plain", "insert", "update"),
                    help="instead of timing, profile one run of formlist (full or plain listing) or of "
                         "formput (insertion or update into the full store)")
    args = ap.parse_args()

    global PEAKRSS
    PEAKRSS = os.path.abspath(args.peakrss)
    data = os.path.abspath(args.data)
    os.makedirs(data, exist_ok=True)
    generate(data, args.docs)
    meta = json.load(open(os.path.join(data, "bench.json")))
    prepare_work(data, meta)

    formlist = os.path.join(os.path.abspath(args.bin), "formlist")
    formput = os.path.join(os.path.abspath(args.bin), "formput")
    formcheck = os.path.join(os.path.abspath(args.bin), "formcheck")
    sqlite = shutil.which("sqlite3") or sys.exit("sqlite3 is not installed")
    full, empty, one, work = (os.path.join(data, n) for n in ("full", "empty", "one", "work"))
    listing_sql = os.path.join(data, "listing.sql")
    with open(listing_sql, "w") as f:
        f.write(meta["listing_sql"])
    plain_sql = os.path.join(data, "plain.sql")
    with open(plain_sql, "w") as f:
        f.write(PLAIN_SQL)
    for name in ("insert", "update"):
        for d in (work, empty, one):
            with open(os.path.join(d, name + ".values"), "w") as f:
                f.write(meta[name + "_values"])
    env = dict(os.environ, REMOTE_USER="bench")

    if args.profile:
        if args.profile == "listing":
            profile("listing", [formlist, "invoice"] + meta["full_selectors"], full, env, None, data)
        elif args.profile == "plain":
            profile("plain", [formlist, "plain"] + meta["plain_selectors"], full, env, None, data)
        else:
            snap = Snapshot(work, meta, meta["update_record"] if args.profile == "update" else None)
            snap.restore()
            profile(args.profile, [formput, "invoice", args.profile + ".values"], work, env, snap, data)
        return

    # 1. Is formlist's listing sqlite3's reading of the same files?
    check = []
    mismatch = False
    if not args.no_check:
        for form, sels, sql in (("invoice", meta["full_selectors"], listing_sql),
                                ("plain", meta["plain_selectors"], plain_sql)):
            cols = [s[:3] for s in sels]
            na, nb, nd, rep = compare_listings([formlist, form] + sels, full,
                                               [sqlite, "-batch", os.path.join(data, "store.sqlite")], full, sql,
                                               cols)
            line = "%s listing: formlist %d lines, sqlite3 %d lines, %d differ" % (form, na, nb, nd)
            print(line + ("\n" + rep if rep else ""), flush=True)
            check.append(line)
            if nd or na != nb:
                mismatch = True
                check.append(rep)

    # 2. Listings.
    listings = [
        Case("formlist", [formlist, "invoice"] + meta["full_selectors"], full),
        Case("sqlite3", [sqlite, "-batch", os.path.join(data, "store.sqlite")], full, stdin=listing_sql),
        Case("cat", ["cat", "HEAD", "DOC"], full),
        Case("formlist-plain", [formlist, "plain"] + meta["plain_selectors"], full),
        Case("formcheck", [formcheck, "invoice"], full),
    ]
    print("listings, %d rounds:" % args.runs, flush=True)
    rounds(listings, args.runs)

    # 3. One insertion and one update, each on a store restored after every run.
    snaps = {
        "work-insert": Snapshot(work, meta),
        "empty-insert": Snapshot(empty, meta),
        "work-update": Snapshot(work, meta, meta["update_record"]),
        "one-update": Snapshot(one, meta, 0),
    }
    for s in snaps.values():
        s.restore()

    def inserted(d, n):
        def check():
            with open(os.path.join(d, "INFO")) as f:
                if int(f.read(12).split()[0]) != n:
                    sys.exit("formput did not insert into %s" % d)
        return check

    def sql(db, text):
        return [sqlite, db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; " + text]

    def sql_quiet(db, text):
        return lambda: subprocess.run(sql(db, text), check=True, stdout=subprocess.DEVNULL)

    def q(v):
        return "'" + str(v).replace("'", "''") + "'" if isinstance(v, str) else str(v)

    wdb, edb = os.path.join(data, "work.sqlite"), os.path.join(data, "work-empty.sqlite")
    row = meta["insert_sql_row"]
    ins_row = "INSERT INTO headers VALUES(%s);" % ",".join(q(v) for v in row)
    ins_doc = "BEGIN; %s %s COMMIT;" % (ins_row, " ".join(
        "INSERT INTO lines VALUES(%s);" % ",".join(q(v) for v in line) for line in meta["insert_sql_lines"]))
    undo_ins = "BEGIN; DELETE FROM lines WHERE doc=%d; DELETE FROM headers WHERE rec=%d; COMMIT;" % (row[0], row[0])
    ukey, uvat = meta["update_sql"]
    upd_row = "UPDATE headers SET vat=%d WHERE num=%s;" % (uvat, q(ukey))
    upd_doc = ("BEGIN; %s UPDATE lines SET qty=qty%%99+1 WHERE doc=(SELECT rec FROM headers WHERE num=%s) "
               "AND lineno=(SELECT min(lineno) FROM lines WHERE doc=(SELECT rec FROM headers WHERE num=%s)); "
               "COMMIT;") % (upd_row, q(ukey), q(ukey))
    old_vat = subprocess.run([sqlite, wdb, "SELECT vat FROM headers WHERE num=%s;" % q(ukey)], check=True,
                             capture_output=True, text=True).stdout.strip()
    undo_upd = "UPDATE headers SET vat=%s WHERE num=%s;" % (old_vat, q(ukey))
    undo_upd_doc = ("BEGIN; %s UPDATE lines SET qty=(qty+97)%%99+1 WHERE doc=(SELECT rec FROM headers WHERE num=%s) "
                    "AND lineno=(SELECT min(lineno) FROM lines WHERE doc=(SELECT rec FROM headers WHERE num=%s)); "
                    "COMMIT;") % (undo_upd, q(ukey), q(ukey))

    floor = os.path.abspath(args.floor or os.path.join(os.path.dirname(PEAKRSS), "append_floor"))
    n_lines = len({l[1:3] for l in meta["insert_values"].splitlines() if l.startswith("D")})
    # A value file of 100 MB of short entries: memory must not follow it.
    big = os.path.join(empty, "big.values")
    if not os.path.exists(big) or os.path.getsize(big) < 100_000_000:
        with open(big, "w") as f:
            f.write(meta["insert_values"])
            chunk = "H01x\n" * 100_000
            for _ in range(200):
                f.write(chunk)
    n_work = meta["docs"] - 1
    writes = [
        Case("floor-insert", [floor, str(meta["head_reclen"]), str(meta["line_reclen"]), str(meta["key_width"]),
                              str(n_lines)], work, after=snaps["work-insert"].restore),
        Case("formput-insert-100MB-values", [formput, "invoice", "big.values"], empty, env=env,
             check=inserted(empty, 1), after=snaps["empty-insert"].restore),
        Case("formput-insert", [formput, "invoice", "insert.values"], work, env=env,
             check=inserted(work, n_work + 1), after=snaps["work-insert"].restore),
        Case("formput-insert-empty", [formput, "invoice", "insert.values"], empty, env=env,
             check=inserted(empty, 1), after=snaps["empty-insert"].restore),
        Case("formput-update", [formput, "invoice", "update.values"], work, env=env,
             after=snaps["work-update"].restore),
        Case("formput-update-one", [formput, "invoice", "update.values"], one, env=env,
             after=snaps["one-update"].restore),
        Case("sqlite3-insert-row", sql(wdb, ins_row), data, after=sql_quiet(wdb, undo_ins)),
        Case("sqlite3-insert-row-empty", sql(edb, ins_row), data, after=sql_quiet(edb, undo_ins)),
        Case("sqlite3-insert-doc", sql(wdb, ins_doc), data, after=sql_quiet(wdb, undo_ins)),
        Case("sqlite3-update-row", sql(wdb, upd_row), data, after=sql_quiet(wdb, undo_upd)),
        Case("sqlite3-update-doc", sql(wdb, upd_doc), data, after=sql_quiet(wdb, undo_upd_doc)),
    ]
    print("insertions and updates, %d rounds:" % args.write_runs, flush=True)
    rounds(writes, args.write_runs)

    # 4. The table.
    c = {x.name: x for x in listings + writes}
    med = {k: v.median for k, v in c.items()}

    def mib(kib):
        return kib / 1024.0

    cpu = {k: statistics.median(v.cpu) for k, v in c.items()}

    def ratio_row(what, num, den, target):
        r = med[num] / med[den]
        rc = cpu[num] / cpu[den] if cpu[den] > 0 else float("nan")
        return "| %s | %.3f | %.3f | ≤ %.2f | %s |" % (what, r, rc, target, "ok" if r <= target else "MISSED")

    rev = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True,
                         text=True).stdout.strip() or "unknown"
    out = []
    out.append("Commit %s, %s. Store: %d documents, %d line records (%d present lines), tables of 20000 and 50000 keys; "
               "medians of %d rounds (listings) and %d rounds (writes); load average %.1f at the end."
               % (rev, time.strftime("%Y-%m-%d %H:%M"), meta["docs"], meta["line_records"], meta["present_lines"],
                  args.runs, args.write_runs, os.getloadavg()[0]))
    out.append("")
    out.append("| run | median s | min s | max s | CPU s (median) | peak RSS MiB |")
    out.append("|---|---:|---:|---:|---:|---:|")
    for x in listings + writes:
        out.append("| %s | %.4f | %.4f | %.4f | %.4f | %.1f |"
                   % (x.name, x.median, min(x.times), max(x.times), statistics.median(x.cpu), mib(x.rss)))
    out.append("")
    out.append("| ratio | wall (medians) | CPU (medians) | target | wall vs target |")
    out.append("|---|---:|---:|---:|---|")
    out.append(ratio_row("formlist / sqlite3 (same rows)", "formlist", "sqlite3", 0.2))
    out.append(ratio_row("formlist / formlist-plain (cost of derivation)", "formlist", "formlist-plain", 1.5))
    out.append(ratio_row("formcheck / formlist-plain (whole check)", "formcheck", "formlist-plain", 2.0))
    out.append(ratio_row("formput-insert / formput-insert-empty", "formput-insert", "formput-insert-empty", 1.5))
    out.append(ratio_row("formput-update / formput-update-one", "formput-update", "formput-update-one", 1.5))
    out.append(ratio_row("formput-insert / sqlite3-insert-row", "formput-insert", "sqlite3-insert-row", 0.5))
    out.append(ratio_row("formput-update / sqlite3-insert-row", "formput-update", "sqlite3-insert-row", 0.5))
    out.append(ratio_row("formput-insert / floor-insert (append and sync only)", "formput-insert", "floor-insert",
                         2.0))
    for name, limit in (("formput-insert", 32), ("formput-update", 32), ("formlist", 64),
                        ("formput-insert-100MB-values", 64)):
        m = mib(c[name].rss)
        out.append("| %s peak RSS (MiB) | %.1f | | ≤ %d | %s |" % (name, m, limit, "ok" if m <= limit else "MISSED"))
    out.append("")
    out.append("Informative: formlist / cat = %.1f; sqlite3-update-row / sqlite3-insert-row = %.2f; "
               "formput-update / sqlite3-update-row = %.2f; formput-insert / sqlite3-insert-doc = %.2f."
               % (med["formlist"] / med["cat"], med["sqlite3-update-row"] / med["sqlite3-insert-row"],
                  med["formput-update"] / med["sqlite3-update-row"], med["formput-insert"] / med["sqlite3-insert-doc"]))
    if check:
        out.append("")
        out.append("Check: " + "; ".join(check))
    text = "\n".join(out)
    print()
    print(text)
    if args.results:
        with open(args.results, "w") as f:
            f.write(text + "\n")
    if mismatch:
        sys.exit("the listings differ (see Check above)")


if __name__ == "__main__":
    main()
