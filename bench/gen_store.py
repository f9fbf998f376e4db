#!/usr/bin/env python3
"""Generates full-size stores of the form `invoice` for the benchmarks.

Writes into OUT:

  full/    the store of N documents (INFO, HEAD, DOC, H), the reference
           tables customers.dat and products.dat with their key files, and
           two forms over the same store files:
             invoice  header and line lookups and formulas (the full listing)
             plain    the same stored fields, with the lookup and computed
                      fields left out and the reference fields turned into
                      plain data fields (nothing to derive)
  empty/   an empty store (INFO with both counters 0, empty HEAD, DOC, H)
           with the same forms and tables
  one/     a store holding only the update target (document UPDATE_KEY)
  store.sqlite  the same data in SQLite: tables headers, lines, customers,
           products, with a unique index on the document key. It is loaded
           by reading the store files and the tables back (not from the
           generator's memory), so that it is an independent reading of them.
  empty.sqlite  the same schema without rows.
  bench.json    what the benchmark driver needs: sizes, keys, value files.

The form (field numbers as the selectors name them):

  header  h00 number (key, 6)      h01 date (8)
          h02 customer (reference into customers.dat, 6; formlist appends
              the 40-byte data slice: name and city)
          h03 customer name (lookup, 24)
          h04 VAT percent (5)      h05 factor (computed: h04 100 / 1 +)
          h06 notes (20)
  lines   20 lines of 6 fields, about 8 present per document:
          d00 product (reference into products.dat, 8)
          d01 description (lookup, 24)  d02 quantity (4)
          d03 price (lookup, 9)
          d04 amount (computed: d02 d03 *)
          d05 amount with VAT (computed: d04 h05 *)

Data are drawn from a fixed seed, so a given N always gives the same store.
A small share of references name keys missing from their table (their lookups
are blank), a few line records are blanked (absent lines) and a few documents
have no present line, so that the listing walks those paths too. Quantities
are drawn so that no amount with VAT falls exactly halfway between two
cents: at such halves the rounding of "%.2f" differs between C's printf and
SQLite's, which would make the two listings differ for a reason that has
nothing to do with the store.
"""

import argparse
import json
import os
import random
import shutil
import sqlite3
import sys

NLINES = 20
NFIELDS = 6
KEY_W = 6
DATE_W = 8
CUST_W = 6
CNAME_W = 24
VAT_W = 5
NOTES_W = 20
PROD_W = 8
DESC_W = 24
QTY_W = 4
PRICE_W = 9

CUST_RECLEN = CUST_W + CNAME_W + 16 + 1  # key, name, city, line end
CUST_DATAOFF = CUST_W
CUST_DATALEN = CNAME_W + 16
PROD_RECLEN = PROD_W + DESC_W + PRICE_W + 1  # key, description, price, line end
PROD_DATAOFF = PROD_W
PROD_DATALEN = DESC_W + PRICE_W

HEAD_RECLEN = KEY_W + DATE_W + CUST_W + VAT_W + NOTES_W + 6 * NLINES + 1
LINE_RECLEN = PROD_W + QTY_W + 6

VATS = (0, 4, 10, 21)
WORDS = ("North", "South", "Blue", "Green", "Red", "Oak", "Iron", "Stone", "River", "Hill",
         "Bright", "Corner", "Cafe", "Supplies", "Traders", "Works", "Garden", "Market",
         "Tools", "Foods", "Bakery", "Motors", "Textiles", "Press")
CITIES = ("Leeds", "Bristol", "York", "Madrid", "Lisbon", "Porto", "Sevilla", "Bilbao",
          "Valencia", "Malaga", "Granada", "Oviedo", "Zaragoza", "Cadiz", "Toledo")
ITEMS = ("Hammer", "Screwdriver set", "Coffee beans", "Paper cups", "Work gloves", "Nails",
         "Drill bits", "Paint", "Brush", "Ladder", "Tape", "Glue", "Rope", "Bolts", "Saw",
         "Pliers", "Wrench", "Lamp", "Cable", "Switch")
SIZES = ("small", "large", "1 kg", "5 kg", "x100", "x12", "16 oz", "2 m", "red", "blue")


def fit(value, width):
    """A stored field: left-justified, blank-padded and cut to `width`."""
    return value[:width].ljust(width)


def pointer(p):
    return "-00001" if p < 0 else "%.6d" % p


# ---------------------------------------------------------------- forms ---

def form_text(full):
    """The form parameter file. `full`: with lookups and computed fields."""
    rows = ["%d %d %d 0" % (7 if full else 5, NLINES, NFIELDS if full else 2)]
    rows.append("1 10 %d 0" % KEY_W)
    rows.append("1 30 %d 8" % DATE_W)
    if full:
        rows.append("2 10 %d 50 customers.dat %d %d %d" % (CUST_W, CUST_RECLEN, CUST_DATAOFF, CUST_DATALEN))
        rows.append("2 20 %d 40 2 %d %d" % (CNAME_W, CUST_W, CNAME_W))
    else:
        rows.append("2 10 %d 0" % CUST_W)
    rows.append("3 10 %d 0" % VAT_W)
    if full:
        rows.append("3 30 8 30")
    rows.append("4 10 %d 0" % NOTES_W)
    for q in range(NLINES):
        r = 7 + q
        if full:
            if q == 0:
                rows.append("%d 1 %d 51 products.dat %d %d %d" % (r, PROD_W, PROD_RECLEN, PROD_DATAOFF, PROD_DATALEN))
                rows.append("%d 10 %d 41 0 %d %d" % (r, DESC_W, PROD_W, DESC_W))
                rows.append("%d 35 %d 1" % (r, QTY_W))
                rows.append("%d 40 %d 41 0 %d %d" % (r, PRICE_W, PROD_W + DESC_W, PRICE_W))
            else:
                rows.append("%d 1 %d 51" % (r, PROD_W))
                rows.append("%d 10 %d 41" % (r, DESC_W))
                rows.append("%d 35 %d 1" % (r, QTY_W))
                rows.append("%d 40 %d 41" % (r, PRICE_W))
            rows.append("%d 50 10 30" % r)
            rows.append("%d 61 10 30" % r)
        else:
            rows.append("%d 1 %d 0" % (r, PROD_W))
            rows.append("%d 35 %d 1" % (r, QTY_W))
    return "\n".join(rows) + "\n"


FORMULAS = "h05 h04 100 / 1 +\nd04 d02 d03 *\nd05 d04 h05 *\n"

HEAD_MASK = (" INVOICE  Number ______        Date ________\n"
             " Customer ______ ________________________\n"
             " VAT %    _____                Factor ________\n"
             " Notes    ____________________\n")
LINE_MASK = (" Product  Description              Qty  Price     Amount     With VAT\n"
             + " ________ ________________________ ____ _________ __________ __________\n" * NLINES)

# Selectors of the two listings, in output order.
FULL_SELECTORS = ["h00|", "h01|", "h02|", "h03|", "h04|", "h05|", "h06|",
                  "d00|", "d01|", "d02|", "d03|", "d04|", "d05"]
PLAIN_SELECTORS = ["h00|", "h01|", "h02|", "h03|", "h04|", "d00|", "d01"]


def write_forms(d):
    files = {
        "invoice": form_text(True), "invoice.0": HEAD_MASK, "invoice.1": LINE_MASK, "invoice.c0": FORMULAS,
        "plain": form_text(False), "plain.0": HEAD_MASK, "plain.1": LINE_MASK, "plain.c0": "",
    }
    for name, text in files.items():
        with open(os.path.join(d, name), "w") as f:
            f.write(text)


# ----------------------------------------------------------------- data ---

def make_tables(rng, ncust, nprod):
    customers = []
    for i in range(ncust):
        name = "%s %s %s" % (rng.choice(WORDS), rng.choice(WORDS), rng.choice(("Ltd", "SL", "SA", "& Co")))
        customers.append(("C%05d" % (i + 1), name, rng.choice(CITIES)))
    products = []
    for i in range(nprod):
        desc = "%s, %s" % (rng.choice(ITEMS), rng.choice(SIZES))
        cents = rng.randint(50, 99999)
        products.append(("P%07d" % (i + 1), desc, cents))
    return customers, products


def write_tables(d, customers, products):
    with open(os.path.join(d, "customers.dat"), "w") as f:
        f.write("".join(k + fit(n, CNAME_W) + fit(c, 16) + "\n" for k, n, c in customers))
    with open(os.path.join(d, "customers."), "w") as f:  # key file: table name less 3 characters
        f.write("".join(k for k, _, _ in customers))
    with open(os.path.join(d, "products.dat"), "w") as f:
        f.write("".join(k + fit(desc, DESC_W) + fit("%d.%02d" % divmod(c, 100), PRICE_W) + "\n"
                        for k, desc, c in products))
    with open(os.path.join(d, "products."), "w") as f:
        f.write("".join(k for k, _, _ in products))


def make_documents(rng, ndocs, customers, products, missing_rate):
    """Returns the documents: (key, date, customer, vat, notes, lines) where
    lines maps a line number to (product, qty) or to None for a line record
    that was blanked."""
    price = {k: c for k, _, c in products}
    docs = []
    for r in range(ndocs):
        key = "%06d" % (r + 1)
        date = "%02d%02d%04d" % (rng.randint(1, 28), rng.randint(1, 12), rng.choice((2025, 2026)))
        cust = customers[rng.randrange(len(customers))][0]
        if rng.random() < missing_rate:
            cust = "X%05d" % rng.randint(1, 99999)  # not in the table
        vat = rng.choice(VATS)
        notes = rng.choice(("", "", "urgent", "paid", "deliver Monday", "call first", "net 30 days"))
        lines = {}
        if rng.random() >= 0.001:  # a few documents without any line
            n = max(1, min(NLINES, int(rng.gauss(8, 2.5) + 0.5)))
            for q in sorted(rng.sample(range(NLINES), n)):
                if rng.random() < 0.005:
                    lines[q] = None
                    continue
                prod = products[rng.randrange(len(products))][0]
                if rng.random() < missing_rate:
                    prod = "Q%07d" % rng.randint(1, 9999999)  # not in the table
                cents = price.get(prod, 0)
                factor = 100 + vat
                while True:
                    qty = rng.randint(1, 99)
                    if (qty * cents * factor) % 100 != 50:  # no exact half cent
                        break
                lines[q] = (prod, qty)
        docs.append((key, date, cust, vat, notes, lines))
    return docs


def head_record(doc, ptrs):
    key, date, cust, vat, notes, _ = doc
    return (fit(key, KEY_W) + fit(date, DATE_W) + fit(cust, CUST_W) + fit(str(vat), VAT_W) + fit(notes, NOTES_W)
            + "".join(pointer(p) for p in ptrs) + "\n")


def line_record(prod, qty, owner):
    return fit(prod, PROD_W) + fit(str(qty), QTY_W) + "%5d\n" % owner


def write_store(d, docs):
    """Writes INFO, HEAD, DOC and H for `docs`, records in document order,
    line records in line order of each document."""
    head, doc, keys = [], [], []
    nline = 0
    for r, document in enumerate(docs):
        ptrs = [-1] * NLINES
        for q, line in document[5].items():
            ptrs[q] = nline
            nline += 1
            doc.append(" " * (PROD_W + QTY_W) + "%5d\n" % r if line is None else line_record(line[0], line[1], r))
        head.append(head_record(document, ptrs))
        keys.append(fit(document[0], KEY_W))
    for name, parts in (("HEAD", head), ("DOC", doc), ("H", keys)):
        with open(os.path.join(d, name), "w") as f:
            f.write("".join(parts))
    with open(os.path.join(d, "INFO"), "w") as f:
        f.write("%5d %6d" % (len(docs), nline))
    return nline


# ------------------------------------------------- SQLite, from the files ---

SCHEMA = """
CREATE TABLE customers(key TEXT PRIMARY KEY, name TEXT NOT NULL, city TEXT NOT NULL);
CREATE TABLE products(key TEXT PRIMARY KEY, descr TEXT NOT NULL, price REAL NOT NULL);
CREATE TABLE headers(rec INTEGER PRIMARY KEY, num TEXT NOT NULL, date TEXT NOT NULL,
                     customer TEXT NOT NULL, vat INTEGER NOT NULL, notes TEXT NOT NULL);
CREATE UNIQUE INDEX headers_num ON headers(num);
CREATE TABLE lines(doc INTEGER NOT NULL, lineno INTEGER NOT NULL, product TEXT NOT NULL,
                   qty INTEGER NOT NULL, PRIMARY KEY(doc, lineno)) WITHOUT ROWID;
"""


def read_records(path, reclen):
    with open(path, "rb") as f:
        data = f.read().decode("latin-1")
    return [data[i:i + reclen] for i in range(0, len(data), reclen)]


def load_sqlite(store_dir, path):
    """Loads the store files and the tables of `store_dir` into a new SQLite
    database at `path`: values trimmed of their padding, absent lines left
    out, in record order."""
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.executescript(SCHEMA)
    cust = []
    for rec in read_records(os.path.join(store_dir, "customers.dat"), CUST_RECLEN):
        cust.append((rec[:CUST_W], rec[CUST_W:CUST_W + CNAME_W].rstrip(), rec[CUST_W + CNAME_W:CUST_W + CUST_DATALEN].rstrip()))
    db.executemany("INSERT INTO customers VALUES(?,?,?)", cust)
    prod = []
    for rec in read_records(os.path.join(store_dir, "products.dat"), PROD_RECLEN):
        o = PROD_W + DESC_W
        prod.append((rec[:PROD_W], rec[PROD_W:o].rstrip(), float(rec[o:o + PRICE_W])))
    db.executemany("INSERT INTO products VALUES(?,?,?)", prod)

    with open(os.path.join(store_dir, "INFO")) as f:
        ndocs = int(f.read(12).split()[0])
    heads = read_records(os.path.join(store_dir, "HEAD"), HEAD_RECLEN)[:ndocs]
    lines_file = read_records(os.path.join(store_dir, "DOC"), LINE_RECLEN)
    hrows, lrows = [], []
    for r, rec in enumerate(heads):
        o = 0
        vals = []
        for w in (KEY_W, DATE_W, CUST_W, VAT_W, NOTES_W):
            vals.append(rec[o:o + w])
            o += w
        hrows.append((r, vals[0].rstrip(), vals[1].rstrip(), vals[2].rstrip(), int(vals[3]), vals[4].rstrip()))
        for q in range(NLINES):
            p = int(rec[o + 6 * q:o + 6 * q + 6])
            if p < 0:
                continue
            lrec = lines_file[p]
            if lrec[0] == " ":  # a line whose product begins with a blank is absent
                continue
            lrows.append((r, q, lrec[:PROD_W].rstrip(), int(lrec[PROD_W:PROD_W + QTY_W])))
    db.executemany("INSERT INTO headers VALUES(?,?,?,?,?,?)", hrows)
    db.executemany("INSERT INTO lines VALUES(?,?,?,?)", lrows)
    db.commit()
    db.execute("ANALYZE")
    db.commit()
    db.close()
    return len(hrows), len(lrows)


def empty_sqlite(path):
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.executescript(SCHEMA)
    db.commit()
    db.close()


# The listing of the full form, produced by SQLite: the same columns, each
# as formlist prints it (stored values at their width, the customer key with
# its 40-byte data slice, lookups padded to their width, the price lookup
# trimmed because it begins with a digit, computed values with two decimals,
# a line formula using the two-decimal texts of the values it reads).
LISTING_SQL = """
SELECT h.num, h.date,
       h.customer || printf('%-24.24s%-16.16s', coalesce(c.name, ''), coalesce(c.city, '')),
       printf('%-24.24s', coalesce(c.name, '')),
       printf('%-5.5s', h.vat),
       printf('%.2f', h.vat / 100.0 + 1),
       printf('%-20.20s', h.notes),
       CASE WHEN l.doc IS NULL THEN NULL ELSE printf('%-8.8s', l.product) END,
       CASE WHEN l.doc IS NULL THEN NULL ELSE printf('%-24.24s', coalesce(p.descr, '')) END,
       CASE WHEN l.doc IS NULL THEN NULL ELSE printf('%-4.4s', l.qty) END,
       CASE WHEN l.doc IS NULL THEN NULL WHEN p.key IS NULL THEN '         ' ELSE printf('%.2f', p.price) END,
       CASE WHEN l.doc IS NULL THEN NULL ELSE printf('%.2f', l.qty * coalesce(p.price, 0)) END,
       CASE WHEN l.doc IS NULL THEN NULL ELSE
         printf('%.2f', CAST(printf('%.2f', l.qty * coalesce(p.price, 0)) AS REAL)
                        * CAST(printf('%.2f', h.vat / 100.0 + 1) AS REAL)) END
FROM headers h
LEFT JOIN customers c ON c.key = h.customer
LEFT JOIN lines l ON l.doc = h.rec
LEFT JOIN products p ON p.key = l.product
ORDER BY h.rec, l.lineno;
"""


# ----------------------------------------------------------------- main ---

def changed_vat(vat):
    return 21 if vat != 21 else 10


def value_file_for(doc, change):
    """A value file giving every stored value of `doc`; with `change`, its
    VAT rate and the quantity of its first line are changed."""
    key, date, cust, vat, notes, lines = doc
    if change:
        vat = changed_vat(vat)
    out = ["H00" + key, "H01" + date, "H02" + cust, "H04" + str(vat)]
    if notes:
        out.append("H06" + notes)
    first = True
    for q in sorted(lines):
        if lines[q] is None:
            continue
        prod, qty = lines[q]
        if change and first:
            qty = qty % 99 + 1
            first = False
        out.append("D%02d00%s" % (q, prod))
        out.append("D%02d02%d" % (q, qty))
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out", help="directory to create (replaced if it exists)")
    ap.add_argument("--docs", type=int, default=99999)
    ap.add_argument("--customers", type=int, default=20000)
    ap.add_argument("--products", type=int, default=50000)
    ap.add_argument("--missing-rate", type=float, default=0.005,
                    help="share of references naming a key missing from its table")
    ap.add_argument("--seed", type=int, default=20260101)
    args = ap.parse_args()
    if not 2 <= args.docs <= 99999:
        sys.exit("--docs must be 2 to 99999")

    rng = random.Random(args.seed)
    out = args.out
    if os.path.exists(out):
        shutil.rmtree(out)
    full, empty, one = (os.path.join(out, n) for n in ("full", "empty", "one"))
    for d in (full, empty, one):
        os.makedirs(os.path.join(d, "user"))
    customers, products = make_tables(rng, args.customers, args.products)
    write_tables(full, customers, products)
    write_forms(full)
    docs = make_documents(rng, args.docs, customers, products, args.missing_rate)
    nline = write_store(full, docs)
    for d in (empty, one):
        for name in ("customers.dat", "customers.", "products.dat", "products.", "invoice", "invoice.0",
                     "invoice.1", "invoice.c0", "plain", "plain.0", "plain.1", "plain.c0"):
            shutil.copyfile(os.path.join(full, name), os.path.join(d, name))
    write_store(empty, [])

    # The update target: a document in the middle with several lines.
    u = args.docs // 2
    while sum(1 for v in docs[u][5].values() if v) < 4:
        u += 1
    write_store(one, [docs[u]])

    nh, nl = load_sqlite(full, os.path.join(out, "store.sqlite"))
    empty_sqlite(os.path.join(out, "empty.sqlite"))

    ins_key = "%06d" % (args.docs + 1)
    insert_doc = (ins_key, "15062026", customers[17][0], 21, "bench insert",
                  {q: (products[(q * 7919) % len(products)][0], q + 1) for q in (0, 1, 2, 4, 6, 8, 11, 15)})
    meta = {
        "docs": args.docs, "line_records": nline, "present_lines": nl, "head_reclen": HEAD_RECLEN,
        "line_reclen": LINE_RECLEN, "key_width": KEY_W,
        "full_selectors": FULL_SELECTORS, "plain_selectors": PLAIN_SELECTORS,
        "update_record": u, "update_key": docs[u][0],
        "update_values": value_file_for(docs[u], True),
        "insert_key": ins_key, "insert_values": value_file_for(insert_doc, False),
        "insert_sql_row": [args.docs, ins_key, insert_doc[1], insert_doc[2], insert_doc[3], insert_doc[4]],
        "insert_sql_lines": [[args.docs, q, p, n] for q, (p, n) in sorted(insert_doc[5].items())],
        "update_sql": [docs[u][0], changed_vat(docs[u][3])],
        "listing_sql": LISTING_SQL,
    }
    assert nh == args.docs
    with open(os.path.join(out, "bench.json"), "w") as f:
        json.dump(meta, f, indent=1)


if __name__ == "__main__":
    main()
