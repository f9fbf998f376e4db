#!/usr/bin/env python3
"""Times formexport and formimport side by side with formlist, formput and
sqlite3, on the full-size store of gen_store.py.

Run through bench/transfer.sh, which builds the programs (Release). First,
untimed, the round trip is checked: the full store is exported (JSON Lines
and CSV, stored fields), each export imported into an empty store and
exported again (identical), and formlist's listing of the imported store
compared with the full store's. Then, in rounds, one after the other:

  formlist          the full listing (as bench.py)
  formexport-jsonl  formexport invoice
  formexport-csv    formexport invoice --format csv
  formimport-jsonl  formimport of the stored-field JSON Lines into the empty store
  formimport-csv    the same from CSV
  sqlite3-import    the same rows into the empty database's tables, in one
                    transaction (journal_mode=DELETE, synchronous=FULL), as
                    INSERT statements
  sqlite3-dot-import  the same rows from CSV files (one per table) with the
                    shell's .import, in one transaction (the same pragmas):
                    the comparison for formimport

The empty store and database are put back, untimed, before each import.
Last, a sample of one formput run per document (the first --sample
documents, into the empty store) is timed and extrapolated to the whole
store: the sample's runs search a short key list, so the extrapolation is
on the low side for formput.
"""

import argparse
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402  (the data, the runner and the rounds)


def reset_store(d):
    """Empties the store in `d` (counters 0, empty files) and its logs."""
    with open(os.path.join(d, "INFO"), "w") as f:
        f.write("    0      0")
    for name in ("HEAD", "DOC", "H"):
        open(os.path.join(d, name), "w").close()
    logs = os.path.join(d, "user")
    for f in os.listdir(logs):
        os.remove(os.path.join(logs, f))


def output_of(cmd, cwd, env=None):
    r = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True)
    if r.returncode != 0:
        sys.exit("%s: exit status %d: %s" % (" ".join(cmd), r.returncode, r.stderr.decode("latin-1").strip()))
    return r.stdout


def import_sql(store_sqlite, path):
    """Writes the rows of the benchmark database's headers and lines as one
    transaction of INSERT statements."""
    db = sqlite3.connect(store_sqlite)

    def q(v):
        return "'" + v.replace("'", "''") + "'" if isinstance(v, str) else repr(v)

    with open(path, "w") as f:
        f.write("PRAGMA journal_mode=DELETE;\nPRAGMA synchronous=FULL;\nBEGIN;\n")
        for table in ("headers", "lines"):
            for row in db.execute("SELECT * FROM %s ORDER BY 1, 2" % table):
                f.write("INSERT INTO %s VALUES(%s);\n" % (table, ",".join(q(v) for v in row)))
        f.write("COMMIT;\n")
    db.close()


def import_csv(store_sqlite, work):
    """Writes the rows of the benchmark database's headers and lines as two
    CSV files without a heading, and the sqlite3 shell script that imports
    both with .import in one transaction. Returns the script's path."""
    import csv
    db = sqlite3.connect(store_sqlite)
    for table in ("headers", "lines"):
        with open(os.path.join(work, table + ".csv"), "w", newline="", encoding="utf-8") as f:
            w = csv.writer(f, lineterminator="\n")
            for row in db.execute("SELECT * FROM %s ORDER BY 1, 2" % table):
                w.writerow(row)
    db.close()
    path = os.path.join(work, "dot-import.sql")
    with open(path, "w") as f:
        f.write("PRAGMA journal_mode=DELETE;\nPRAGMA synchronous=FULL;\nBEGIN;\n"
                ".import --csv %s headers\n.import --csv %s lines\nCOMMIT;\n"
                % (os.path.join(work, "headers.csv"), os.path.join(work, "lines.csv")))
    return path


def value_file(doc):
    """The formput value file of one exported document (stored fields)."""
    out = []
    for fid, v in doc["header"].items():
        out.append("H%s%s\n" % (fid[1:], v))
    for line in doc["lines"]:
        for fid, v in line["fields"].items():
            out.append("D%02d%s%s\n" % (line["line"], fid[1:], v))
    return "".join(out)


def main():
    import json
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True, help="directory holding the programs")
    ap.add_argument("--peakrss", required=True, help="the runner built from bench/peakrss.cc")
    ap.add_argument("--data", required=True, help="where the stores are generated and kept")
    ap.add_argument("--docs", type=int, default=99999)
    ap.add_argument("--runs", type=int, default=3, help="rounds (median)")
    ap.add_argument("--sample", type=int, default=300, help="formput runs timed for the extrapolation")
    ap.add_argument("--results", help="also write the table, as Markdown, to this file")
    args = ap.parse_args()

    bench.PEAKRSS = os.path.abspath(args.peakrss)
    data = os.path.abspath(args.data)
    os.makedirs(data, exist_ok=True)
    bench.generate(data, args.docs)
    meta = json.load(open(os.path.join(data, "bench.json")))
    binp = os.path.abspath(args.bin)
    formlist, formput, formexport, formimport = (os.path.join(binp, p) for p in
                                                 ("formlist", "formput", "formexport", "formimport"))
    sqlite = shutil.which("sqlite3") or sys.exit("sqlite3 is not installed")
    full = os.path.join(data, "full")
    work = os.path.join(data, "transfer")
    imp = os.path.join(work, "import")
    if os.path.exists(work):
        shutil.rmtree(work)
    shutil.copytree(os.path.join(data, "empty"), imp)
    env = dict(os.environ, REMOTE_USER="bench")

    # 1. The round trip, untimed.
    jsonl, csv = os.path.join(work, "full.jsonl"), os.path.join(work, "full.csv")
    with open(jsonl, "wb") as f:
        f.write(output_of([formexport, "invoice", "--stored-only"], full))
    with open(csv, "wb") as f:
        f.write(output_of([formexport, "invoice", "--stored-only", "--format", "csv"], full))
    listing = output_of([formlist, "invoice"] + meta["full_selectors"], full)
    check = []
    for name, path, again in (("JSON Lines", jsonl, []), ("CSV", csv, ["--format", "csv"])):
        reset_store(imp)
        t = time.perf_counter()
        output_of([formimport, "invoice", path], imp, env)
        dt = time.perf_counter() - t
        same_export = output_of([formexport, "invoice", "--stored-only"] + again, imp) == open(path, "rb").read()
        same_listing = output_of([formlist, "invoice"] + meta["full_selectors"], imp) == listing
        line = "%s: imported in %.2f s; export again %s; formlist %s" % (
            name, dt, "identical" if same_export else "DIFFERS", "identical" if same_listing else "DIFFERS")
        print(line, flush=True)
        check.append(line)
        if not (same_export and same_listing):
            sys.exit("the round trip differs")

    sql = os.path.join(work, "import.sql")
    import_sql(os.path.join(data, "store.sqlite"), sql)
    db = os.path.join(work, "import.sqlite")
    dot_sql = import_csv(os.path.join(data, "store.sqlite"), work)

    def fresh_db():
        shutil.copyfile(os.path.join(data, "empty.sqlite"), db)

    # The .import must give the same rows as the INSERT statements.
    fresh_db()
    with open(dot_sql, "rb") as f:
        r = subprocess.run([sqlite, "-batch", db], stdin=f, capture_output=True)
    if r.returncode != 0 or r.stderr.strip():
        sys.exit("sqlite3 .import: %s" % r.stderr.decode("latin-1").strip())
    counts = output_of([sqlite, db, "SELECT count(*) FROM headers; SELECT count(*) FROM lines;"], work).split()
    if [int(c) for c in counts] != [meta["docs"], meta["present_lines"]]:
        sys.exit("sqlite3 .import gave %s rows, not %d and %d" % (counts, meta["docs"], meta["present_lines"]))

    # 2. The rounds.
    cases = [
        bench.Case("formlist", [formlist, "invoice"] + meta["full_selectors"], full),
        bench.Case("formexport-jsonl", [formexport, "invoice"], full),
        bench.Case("formexport-csv", [formexport, "invoice", "--format", "csv"], full),
        bench.Case("formimport-jsonl", [formimport, "invoice", jsonl], imp, env=env, before=lambda: reset_store(imp)),
        bench.Case("formimport-csv", [formimport, "invoice", csv], imp, env=env, before=lambda: reset_store(imp)),
        bench.Case("sqlite3-import", [sqlite, "-batch", db], work, stdin=sql, before=fresh_db),
        bench.Case("sqlite3-dot-import", [sqlite, "-batch", db], work, stdin=dot_sql, before=fresh_db),
    ]
    print("%d rounds:" % args.runs, flush=True)
    bench.rounds(cases, args.runs)

    # 3. One formput run per document: a sample, extrapolated.
    reset_store(imp)
    docs = []
    with open(jsonl) as f:
        for line in f:
            docs.append(json.loads(line))
            if len(docs) == args.sample:
                break
    vf = os.path.join(imp, "doc.values")
    sample = []
    for doc in docs:
        with open(vf, "w", encoding="latin-1") as f:
            f.write(value_file(doc))
        dt, _, _, status, err = bench.run([formput, "invoice", "doc.values"], imp, env=env)
        if status != 0:
            sys.exit("formput: exit status %d: %s" % (status, err))
        sample.append(dt)
    per_doc = statistics.mean(sample)
    formput_all = per_doc * meta["docs"]

    med = {c.name: c.median for c in cases}
    rev = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True,
                         text=True).stdout.strip() or "unknown"
    out = ["Commit %s, %s. Store: %d documents, %d present lines; medians of %d rounds; load average %.1f at the end."
           % (rev, time.strftime("%Y-%m-%d %H:%M"), meta["docs"], meta["present_lines"], args.runs,
              os.getloadavg()[0]), "",
           "| run | median s | min s | max s | CPU s (median) | peak RSS MiB |", "|---|---:|---:|---:|---:|---:|"]
    for c in cases:
        out.append("| %s | %.3f | %.3f | %.3f | %.3f | %.1f |" % (c.name, c.median, min(c.times), max(c.times),
                                                                  statistics.median(c.cpu), c.rss / 1024.0))
    out.append("| formput, one run per document (%d runs timed: mean %.4f s, extrapolated to %d) | %.1f | | | | |"
               % (len(sample), per_doc, meta["docs"], formput_all))
    out += ["", "| ratio | wall (medians) | target | |", "|---|---:|---:|---|"]

    def ratio(what, value, target, at_most=True):
        ok = value <= target if at_most else value >= target
        out.append("| %s | %.3f | %s %.1f | %s |" % (what, value, "≤" if at_most else "≥", target,
                                                      "ok" if ok else "MISSED"))

    ratio("formexport-jsonl / formlist", med["formexport-jsonl"] / med["formlist"], 1.5)
    ratio("formexport-csv / formlist", med["formexport-csv"] / med["formlist"], 1.5)
    ratio("formput per document (extrapolated) / formimport-jsonl", formput_all / med["formimport-jsonl"], 100,
          at_most=False)
    ratio("formimport-jsonl / sqlite3-import", med["formimport-jsonl"] / med["sqlite3-import"], 1.0)
    ratio("formimport-csv / sqlite3-import", med["formimport-csv"] / med["sqlite3-import"], 1.0)
    ratio("formimport-jsonl / sqlite3-dot-import", med["formimport-jsonl"] / med["sqlite3-dot-import"], 0.5)
    ratio("formimport-csv / sqlite3-dot-import", med["formimport-csv"] / med["sqlite3-dot-import"], 0.5)
    out += ["", "Check: " + "; ".join(check)]
    text = "\n".join(out)
    print()
    print(text)
    if args.results:
        with open(args.results, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
