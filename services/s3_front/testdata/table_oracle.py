"""The brute-force side of the served-table checks: reads the original CSV
with Python's csv module and compares it with a table as DuckDB read it
back (a JSON file: "names", "types", "rows" of texts or null).

    python3 table_oracle.py ORIGINAL.csv HEADER(0|1) GOT.json

The table's rules, applied here from first principles: a byte-order mark
is no part of the first name; a blank line is no record; the columns are
the most common field count; a record lacks the fields past its own
(null), and fields past the table's columns are no part of it; an empty
header cell and every column of a table without a header is named
"c<i>"; an empty cell of a number column is null. A number column holds
each value exactly: an integer as that integer, a decimal as the double
it spells only when that double prints back as the same number (else the
column must be text); a number written with a leading "+" or a leading
zero before another digit is text. Prints "ok", or one line per
difference.
"""
import collections
import csv
import io
import json
import sys
from decimal import Decimal, InvalidOperation


def main():
    src, header, got_path = sys.argv[1], sys.argv[2] == "1", sys.argv[3]
    with open(src, "rb") as f:
        text = f.read().decode("utf-8")
    if text.startswith("\ufeff"):
        text = text[1:]
    records = [r for r in csv.reader(io.StringIO(text, newline="")) if r]
    counts = collections.Counter(len(r) for r in records)
    best = max(counts.values())
    ncols = next(len(r) for r in records if counts[len(r)] == best)
    if header:
        first, records = records[0], records[1:]
        names = [first[i] if first[i] else "c%d" % i for i in range(ncols)]
    else:
        names = ["c%d" % i for i in range(ncols)]
    want = [[r[i] if i < len(r) else None for i in range(ncols)] for r in records]

    with open(got_path, encoding="utf-8") as f:
        got = json.load(f)
    problems = []
    if got["names"] != names:
        problems.append("names %r, want %r" % (got["names"], names))
    if len(got["rows"]) != len(want):
        problems.append("%d rows, want %d" % (len(got["rows"]), len(want)))
    types = got["types"]
    for n, (g, w) in enumerate(zip(got["rows"], want)):
        for i, (gv, wv) in enumerate(zip(g, w)):
            if not same(types[i], gv, wv):
                problems.append("row %d column %d: %r as %s, want %r" % (n, i, gv, types[i], wv))
                if len(problems) > 20:
                    break
    print("\n".join(problems) if problems else "ok")


def same(type_, got, want):
    if want is None:
        return got is None
    if type_ == "VARCHAR":
        return got == want
    if want == "":
        return got is None
    if got is None:
        return False
    if want.startswith("+") or (len(want) > 1 and want[0] == "0" and want[1].isdigit()):
        return False  # "00501" and "+5" say more than their numbers
    try:
        if type_ == "BIGINT":
            return int(want) == int(got) and str(int(want)) == want
        if type_ == "DOUBLE":
            exact = Decimal(want)
            d = float(want)
            return float(got) == d and Decimal(repr(d)) == exact
    except (ValueError, InvalidOperation):
        return False
    return False


if __name__ == "__main__":
    main()
