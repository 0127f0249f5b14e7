"""Every query front door answers exactly the rows of a brute-force filter
over the original file.

One table: generated real-shaped inputs (quoted cells, quoted line breaks,
quotes inside unquoted cells, LF, CRLF, CR-only and mixed line ends, header and no header, records with
an extra field, records kept outside the row groups whose values lie
outside every zone map's bounds, a header behind a byte-order mark,
records that all span lines (no column stored), a header repeating a
name, an empty file, NDJSON with lines off the template, nested and missing keys,
null, escaped strings and keys, a key behind a byte-order mark, numbers no
double or 64-bit integer holds) x predicates (numeric and text ranges,
equalities, open and strict ends, fractional bounds on integers, exponent
forms, several conditions on one column named by name and by index, none)
x front doors (the kz9 program's query and sql, the
HTTP-range reader against a loopback server, both S3 services' select, the
object service's /sql, the table scan by name and by index, before and
after compaction, over a table of the input with a header and again
without one, the database archiver's query, DuckDB, the Arrow export). The
oracle reads the original with python's csv and json modules and filters
with the predicate rules written out below, independently of the engine:
numbers compare as Python's Decimal. A JSON-lines value is what the json
module reads: a string its decoded text, null and a missing field no value
(never matched by a predicate, and told apart from every string by each
door: NULL, None, null, or an unquoted empty field).

A cell of the table is one (input, front door) pair: it passes when every
predicate it can express gives the oracle's rows, or, where a reference
names no one column at that door (a name two columns share), the door's
refusal in the expected words. KNOWN_GAPS lists the
cells that fail today with the reason; the test fails when an unlisted
cell fails and when a listed one passes (then the list is shortened). Run
by ctest with KZ9_BIN_DIR, KZ9_TEST_BIN_DIR and KZ9_SOURCE_DIR set."""
import ast
import concurrent.futures
import copy
import csv
import http.server
import io
import json
import os
import random
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import urllib.request
from decimal import Decimal

BIN = os.environ["KZ9_BIN_DIR"]
TEST_BIN = os.environ["KZ9_TEST_BIN_DIR"]
SOURCE = os.environ.get("KZ9_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# Why cells fail today, and the cells: (input, front door) -> reason.
KNOWN_GAPS = {
}


# ---- inputs ----------------------------------------------------------------

CSV_COLUMNS = ["id", "price", "qty", "size", "color", "note"]
# Column name to JSON path of the NDJSON input (the archive names a nested
# field by its last key).
# The status key begins with a byte-order mark, which is no part of the
# column's name.
NDJSON_PATHS = {"id": ("id",), "proto": ("proto",), "port": ("port",), "ip": ("src", "ip"),
                "bytes": ("src", "bytes"), "status": ("\ufeffstatus",)}
COLORS = ["amber", "blue", "cyan", "green", "h", "ha", "hazel", "indigo", "red", "violet", "Zinc",
          "\u00f1and\u00fa", ""]


def csv_records(seed, n, breaks=True, extra=True, stray=False, far_breaks=False, all_breaks=False):
    """Records of cells (text, quoted), the shapes of an export: some
    cells quoted without need, commas and doubled quotes inside quotes, a
    text column of numbers with blanks and "n/a"; with `breaks`, quoted
    line breaks (marked None: the file's line end goes there); with
    `extra`, a few records with one field more than the header; with
    `stray`, unquoted cells holding a quote (marked "raw": written as is);
    with `far_breaks`, the records with a line break (kept outside the row
    groups) have ids far beyond the others, which no zone map covers; with
    `all_breaks`, every record's note holds a line break, so no record is
    a row of its own line and the archive stores no column."""
    rnd = random.Random(seed)
    out = []
    notes = [("plain", False), ("quoted, comma", True), ('she said "hi"', True),
             ("two", None if breaks else True), ("ok", True)]
    if all_breaks:
        notes = [("two", None)]
    if stray:
        notes += [('5" screen', "raw"), ('a "b" c', "raw")]
    for i in range(n):
        size = rnd.choice([str(rnd.randint(0, 40))] * 10 + ["", "n/a"])
        color = rnd.choice(COLORS)
        note = rnd.choice(notes)
        ident = str(100000 + i) if far_breaks and note[1] is None else str(i)
        rec = [(ident, False), ("%.2f" % (rnd.randint(0, 10000) / 100), False),
               (str(rnd.randint(-20, 30)), False), (size, False), (color, rnd.random() < 0.3), note]
        if extra and rnd.random() < 0.03:
            rec.append(("x", False))
        out.append(rec)
    return out


def write_csv(records, ends, header, final_end=True, columns=CSV_COLUMNS):
    """The CSV text: `ends` gives the line end of each line in turn; the
    last line has none unless `final_end`."""
    lines = [",".join(columns)] if header else []
    for rec in records:
        cells = []
        for text, quoted in rec:
            if quoted is None:  # a quoted line break, written with the record's own line end
                cells.append(None)
            elif quoted == "raw":
                cells.append(text)
            elif quoted or any(c in text for c in ',"\r\n'):
                cells.append('"' + text.replace('"', '""') + '"')
            else:
                cells.append(text)
        lines.append(cells)
    out = []
    for k, cells in enumerate(lines):
        end = ends[k % len(ends)]
        if isinstance(cells, str):
            out.append(cells + end)
            continue
        out.append(",".join('"two' + end + 'lines"' if c is None else c for c in cells) + end)
    text = "".join(out)
    return (text if final_end else text[:-len(end)]).encode()


def ndjson_lines(seed, n):
    """Canonical compact lines of one template and lines off it: spaced
    (with a key written with an escape), keys in another order, a missing
    key, a missing nested key, an extra key. Values on and off the
    template: null, escaped strings (quotes, a line break, a tab, \\u
    escapes), the text "null", an empty text. The status key begins with a
    byte-order mark, written as it is on the template and escaped off it."""
    rnd = random.Random(seed)
    compact = dict(separators=(",", ":"), ensure_ascii=False)
    lines = []
    for i in range(n):
        d = {"id": i, "proto": rnd.choice(["tcp", "udp", "icmp"]), "port": rnd.choice([22, 80, 443, 8080]),
             "src": {"ip": "10.0.%d.%d" % (i % 3, i % 11), "bytes": rnd.randint(0, 5000)},
             "\ufeffstatus": rnd.choice(["ok", "encrypted", "fail", "r\u00e9sum\u00e9"])}
        k = i % 19
        if k == 3:
            line = json.dumps(d).replace('"proto"', '"pr\\u006fto"')
        elif k == 5:
            line = json.dumps({"\ufeffstatus": d["\ufeffstatus"],
                               **{x: v for x, v in d.items() if x != "\ufeffstatus"}}, separators=(",", ":"))
        elif k == 7:
            del d["port"]
            line = json.dumps(d, separators=(",", ":"))
        elif k == 11:
            del d["src"]["bytes"]
            line = json.dumps(d, separators=(",", ":"))
        elif k == 13:
            d["tags"] = ["a", {"b": 1}]
            line = json.dumps(d, separators=(",", ":"))
        elif k == 16:
            del d["\ufeffstatus"]
            line = json.dumps(d, **compact)
        elif k == 17:
            d["port"] = None
            line = json.dumps(d, **compact)
        elif k == 18:
            d["\ufeffstatus"] = 'say "ok"'
            line = json.dumps(d, **compact)
        elif k in (1, 9, 10, 14, 15):
            # On the template: escapes, null, "null" and "".
            d["\ufeffstatus"] = {1: "r\u00e9sum\u00e9", 9: "two\nlines\t\"q\"", 10: None, 14: "null", 15: ""}[k]
            line = json.dumps(d, **compact)
            if k == 1:
                line = line.replace("r\u00e9sum\u00e9", "r\\u00e9sum\\u00e9")
        else:
            line = json.dumps(d, **compact)
        lines.append(line)
    return ("\n".join(lines) + "\n").encode()


# Numbers at the edges of what a double (2^53) and a 64-bit integer (2^63,
# 2^64) hold, written with signs, leading "+" and zeros, fractions and
# exponents: the column "big" is text (it holds a word and blanks), "n"
# integers, "d" decimals among integers past 2^53, "v" spellings of 42.
NUMBER_COLUMNS = ["id", "big", "n", "d", "v"]
BIG = ["9007199254740992", "9007199254740993", "+009007199254740993", "-9007199254740993",
       "9223372036854775807", "9223372036854775808", "-9223372036854775809", "18446744073709551615",
       "18446744073709551616", "18446744073709551617", "+0018446744073709551616", "18446744073709551618",
       "-18446744073709551617", "1.8446744073709551617e19", "18446744073709551616.5", "184467440737095516160000000",
       "-99999999999999999999999999999", "hello", "", "42"]
INTS = ["-9223372036854775808", "-9223372036854775807", "9223372036854775806", "9223372036854775807",
        "9007199254740993", "-1", "0", "2", "3", "7", "8", "384", "385"]
WIDE = ["9007199254741007", "9007199254741008", "9007199254741009", "9007199254740993", "-9007199254740993.5",
        "0.1", "15", "250.25"]
FORTY_TWO = ["42", "42.0", "abc", "+042", "4.2e1", "41.99", "", "0042.000", "42abc"]


def number_records(seed, n):
    """Records of NUMBER_COLUMNS: the first half of "d" small decimals, the
    second half near 2^53, so that zone maps have groups to skip and
    groups whose nearest-double bounds stand for values past them."""
    rnd = random.Random(seed)
    out = []
    for i in range(n):
        big = rnd.choice(BIG)
        d = "%.2f" % (rnd.randint(0, 10000) / 100) if i < n // 2 else rnd.choice(WIDE)
        out.append([(str(i), False), (big, rnd.random() < 0.1), (rnd.choice(INTS + [str(rnd.randint(-50, 500))]), False),
                    (d, False), (rnd.choice(FORTY_TWO), False)])
    return out


class Input:
    def __init__(self, name, data, kind, header=False, columns=None, preds=None, all_text=False, typed_names=None):
        self.name, self.data, self.kind, self.header = name, data, kind, header
        self.all_text = all_text  # every column is text in the typed views
        self.typed_names = typed_names  # the names kz9 sql, DuckDB and Arrow give, where not `columns`
        self.file = name + (".ndjson" if kind == "ndjson" else ".csv")
        self.columns = columns or (list(NDJSON_PATHS) if kind == "ndjson" else CSV_COLUMNS)
        self.preds = preds

    def col(self, name):
        """How front doors name the column: its name, or its index when
        the file has no header."""
        if self.kind == "ndjson" or self.header or name not in self.columns:
            return name
        return str(self.columns.index(name))

    def sql_col(self, name):
        if self.kind == "ndjson" or self.header or name not in self.columns:
            return name
        return "c" + str(self.columns.index(name))

    def records(self):
        """The oracle's rows: lists of cell texts (CSV), or parsed objects
        (NDJSON)."""
        if self.kind == "ndjson":
            return [json.loads(line) for line in self.data.decode().split("\n") if line]
        rows = list(csv.reader(io.StringIO(self.data.decode(), newline="")))
        return rows[1:] if self.header else rows


def inputs():
    recs = csv_records(7, 300)  # with quoted line breaks and extra fields
    return [
        Input("quoted_header", write_csv(csv_records(6, 300, breaks=False, extra=False), ["\n"], True), "csv",
              header=True),
        Input("extra_fields", write_csv(csv_records(5, 300, breaks=False), ["\n"], True), "csv", header=True),
        Input("lf_header", write_csv(recs, ["\n"], True), "csv", header=True),
        Input("crlf_header", write_csv(recs, ["\r\n"], True), "csv", header=True),
        # Line ends alone (the quoted line breaks are the inputs above).
        Input("cr_header", write_csv(csv_records(4, 200, breaks=False), ["\r"], True), "csv", header=True),
        # Quoted line breaks with CR ends, and quotes inside unquoted cells.
        Input("cr_breaks_stray", write_csv(csv_records(10, 300, stray=True), ["\r"], True), "csv", header=True),
        Input("mixed_noheader", write_csv(csv_records(8, 300, breaks=False), ["\n", "\r\n", "\n", "\r"], False,
                                          final_end=False), "csv"),
        # Records kept outside the row groups hold the only ids of a range.
        Input("far_breaks", write_csv(csv_records(11, 300, far_breaks=True), ["\n"], True), "csv", header=True),
        # A byte-order mark before the header, as spreadsheet exports write.
        Input("bom_header", b"\xef\xbb\xbf" + write_csv(csv_records(12, 200), ["\r\n"], True), "csv", header=True),
        # Every record holds a quoted line break: nothing is stored in
        # columns, the records alone answer (with a header row, and without).
        Input("spanning_header", write_csv(csv_records(13, 150, all_breaks=True), ["\n"], True), "csv",
              header=True, all_text=True, preds=CSV_PREDS + [PAST_THE_FIELDS]),
        Input("spanning_noheader", write_csv(csv_records(14, 150, all_breaks=True), ["\r\n"], False), "csv",
              all_text=True, preds=CSV_PREDS + [PAST_THE_FIELDS]),
        Input("empty", b"", "csv"),
        Input("ndjson", ndjson_lines(9, 400), "ndjson"),
        Input("numbers", write_csv(number_records(11, 400), ["\n"], True, columns=NUMBER_COLUMNS), "csv",
              header=True, columns=NUMBER_COLUMNS, preds=NUMBER_PREDS),
        # A header naming two columns alike, and a third in other case.
        Input("repeated_names", write_csv(csv_records(15, 200, breaks=False), ["\n"], True,
                                          columns=REPEATED_COLUMNS), "csv",
              header=True, columns=REPEATED_COLUMNS, preds=REPEATED_PREDS,
              typed_names=["id", "r", "R_1", "size", "r_2", "note"]),
    ]


# ---- predicates and the oracle ----------------------------------------------

class Pred:
    """One predicate on one column: a range (None for an open end; both
    ends excluded when `strict`) or an equality. Numbers are ints, floats
    or Decimals (written as the number they are, also in JSON)."""

    def __init__(self, name, col, lo=None, hi=None, eq=None, text_cells=False, strict=False, expect=None, pos=None,
                 by="name"):
        self.name, self.col, self.lo, self.hi, self.eq = name, col, lo, hi, eq
        self.by = by  # how the doors name the column: "name", or "index" (its position)
        self.text_cells = text_cells  # DuckDB compares the column as exact decimals
        self.strict = strict
        # Where the reference `col` does not name one column alike at every
        # door: per group of doors (door_group), the column index the door
        # must answer from, or a pattern its refusal must match.
        self.expect = expect
        self.pos = pos  # the index a scan by index names the column by, when col is no name of the input
        self.at = None  # the column the oracle reads, when not col's first index

    def answered_from(self, at):
        """This predicate with the oracle reading column `at`."""
        q = copy.copy(self)
        q.at = at
        return q

    @property
    def is_eq(self):
        return self.eq is not None

    @property
    def numeric(self):
        if self.is_eq:
            return not isinstance(self.eq, str)
        return all(e is None or not isinstance(e, str) for e in (self.lo, self.hi))

    def where_json(self):
        return ["=", self.eq] if self.is_eq else [self.lo, self.hi]

    @property
    def conds(self):
        return [self]


class Both:
    """Conditions that must all hold, on one column: each a Pred, naming
    the column by name or by index."""

    def __init__(self, name, *conds):
        self.name, self.conds = name, list(conds)
        self.col = conds[0].col
        self.strict = any(c.strict for c in conds)
        self.text_cells = any(c.text_cells for c in conds)
        self.expect = self.pos = self.at = None


def conds(p):
    return [] if p is None else p.conds


def ref(inp, c):
    """How the doors that take a reference of digits as a position name
    the condition's column."""
    return str(inp.columns.index(c.col)) if c.by == "index" else inp.col(c.col)


def where_pairs(inp, p):
    """The conditions as (reference, JSON predicate) pairs."""
    return [(ref(inp, c), c.where_json()) for c in conds(p)]


def where_object(inp, p):
    """The conditions as a JSON "where" object; None when two of them
    take one key (an object cannot say them)."""
    pairs = where_pairs(inp, p)
    where = dict(pairs)
    return where if len(where) == len(pairs) else None


NUMBER = re.compile(r"[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?\Z")


def cell_matches(p, text):
    """The rules every front door promises: a numeric range or number
    equality keeps the cells that spell a number within it, a text range
    compares bytes, a text equality compares the text. A missing field
    never matches."""
    if text is None:
        return False
    if p.numeric:
        if not NUMBER.match(text):
            return False
        v = Decimal(text)
        if p.is_eq:
            return v == Decimal(str(p.eq))
        if p.strict:
            return (p.lo is None or v > Decimal(str(p.lo))) and (p.hi is None or v < Decimal(str(p.hi)))
        return (p.lo is None or v >= Decimal(str(p.lo))) and (p.hi is None or v <= Decimal(str(p.hi)))
    if p.is_eq:
        return text == p.eq
    b = text.encode()
    return (p.lo is None or b >= p.lo.encode()) and (p.hi is None or b <= p.hi.encode())


def json_cell(obj, path):
    for key in path:
        if not isinstance(obj, dict) or key not in obj:
            return None
        obj = obj[key]
    if isinstance(obj, str):
        return obj
    if obj is None or isinstance(obj, (dict, list)):
        return None if obj is None else json.dumps(obj, separators=(",", ":"))
    return json.dumps(obj)


def oracle(inp, pred):
    """(ids, rows): the first cell of every kept record (file order) and,
    for CSV, the kept records themselves. Every condition holds on a kept
    record."""
    kept = []
    for rec in inp.records():
        def holds(c):
            if inp.kind == "ndjson":
                cell = json_cell(rec, NDJSON_PATHS[c.col])
            else:
                i = c.at if c.at is not None else inp.columns.index(c.col)
                cell = rec[i] if i < len(rec) else None
            return cell_matches(c, cell)
        if all(holds(c) for c in conds(pred)):
            kept.append(rec)
    if inp.kind == "ndjson":
        return [str(r["id"]) for r in kept], [[json_cell(r, path) for path in NDJSON_PATHS.values()] for r in kept]
    return [r[0] for r in kept], kept


CSV_PREDS = [
    Pred("int range", "id", 100, 250),
    Pred("ids only records outside the row groups hold", "id", 100000, 199999),
    Pred("decimal range, open high end", "price", 90.5, None),
    Pred("integer range, open low end", "qty", None, -15),
    Pred("text range", "color", "a", "h"),
    Pred("text equality", "color", eq="red"),
    Pred("number equality", "qty", eq=7),
    Pred("numbers in a text column", "size", 10, 20, text_cells=True),
    # Conditions on one column all hold (by name, or by name and index).
    Both("two ranges on one column", Pred("", "id", 100, None), Pred("", "id", None, 250, by="index")),
    Both("disjoint ranges on one column", Pred("", "id", 0, 50), Pred("", "id", 200, None, by="index")),
    Both("two ranges under one name", Pred("", "price", 10, None), Pred("", "price", None, 20.5)),
    Both("an equality within a range", Pred("", "qty", eq=7), Pred("", "qty", 0, 10, by="index")),
    Both("an equality outside a range", Pred("", "qty", eq=7), Pred("", "qty", 8, None, by="index")),
    Both("a text equality within a text range", Pred("", "color", eq="red"), Pred("", "color", "a", "s", by="index")),
    Both("two different equalities", Pred("", "color", eq="red"), Pred("", "color", eq="blue", by="index")),
    Both("one equality twice", Pred("", "color", eq="red"), Pred("", "color", eq="red", by="index")),
    None,
]
NDJSON_PREDS = [
    Pred("number equality", "port", eq=80),
    Pred("nested int range", "bytes", 100, 900),
    Pred("open high end", "bytes", 4000, None),
    Pred("text equality", "status", eq="encrypted"),
    Pred("text range", "proto", "a", "u"),
    Pred("equality with a decoded text", "status", eq="r\u00e9sum\u00e9"),
    Pred("equality with a line break, a tab and quotes", "status", eq='two\nlines\t"q"'),
    Pred("equality with the text null", "status", eq="null"),
    Pred("equality with the empty text", "status", eq=""),
    Pred("text range over nulls", "status", "", "z"),
    Pred("number range over nulls", "port", 0, 100, text_cells=True),
    Both("two ranges on a nested field", Pred("", "bytes", 100, None), Pred("", "bytes", None, 900)),
    Both("two different equalities", Pred("", "status", eq="ok"), Pred("", "status", eq="fail")),
    None,
]


D = Decimal
NUMBER_PREDS = [
    Pred("2^64 as a point range", "big", D(2 ** 64), D(2 ** 64), text_cells=True),
    Pred("open end past 2^64", "big", D(2 ** 64 + 2), None, text_cells=True),
    Pred("fractional ends past 2^64", "big", D("18446744073709551615.5"), D("18446744073709551617.5"),
         text_cells=True),
    Pred("below -2^63", "big", None, D(-2 ** 63 - 1), text_cells=True),
    Pred("number equality past 2^53", "big", eq=D(2 ** 53 + 1), text_cells=True),
    Pred("exponent ends past 2^64", "big", D("1.8446744073709551616E+19"), D("1.8446744073709551617E+19"),
         text_cells=True),
    Pred("strict ends past 2^64", "big", D(2 ** 64), D(2 ** 64 + 2), text_cells=True, strict=True),
    Pred("fractional ends on integers", "n", 2.5, 7.5, text_cells=True),
    Pred("fractional ends around zero", "n", -0.5, 384.5, text_cells=True),
    Pred("fraction past the largest int64", "n", D("9223372036854775806.5"), None, text_cells=True),
    Pred("fraction below the smallest int64", "n", None, D("-9223372036854775807.5"), text_cells=True),
    Pred("fractional equality on integers", "n", eq=2.5, text_cells=True),
    Pred("integer past 2^53 in an integer column", "n", eq=2 ** 53 + 1, text_cells=True),
    Pred("strict fractional ends", "n", 2.5, 7.5, text_cells=True, strict=True),
    Pred("decimals past a double's digits", "d", D(9007199254741008), None, text_cells=True),
    Pred("strict end at a double", "d", D(9007199254741008), None, text_cells=True, strict=True),
    Pred("a point between doubles", "d", eq=D("-9007199254740993.5"), text_cells=True),
    Pred("exponent ends on decimals", "d", D("1.5E+1"), D("2.5025E+2"), text_cells=True),
    Pred("number equality on a text column", "v", eq=42, text_cells=True),
    Pred("text equality on the same column", "v", eq="42"),
    Both("ranges past 2^64 intersect", Pred("", "big", D(2 ** 64), None, text_cells=True),
         Pred("", "big", None, D(2 ** 64 + 1), text_cells=True, by="index")),
    Both("an equality past 2^53 within a range", Pred("", "n", eq=2 ** 53 + 1, text_cells=True),
         Pred("", "n", 0, None, text_cells=True, by="index")),
    None,
]


# Doors that resolve names, doors that also give the columns typed values
# (named as every door names them), and the table's scans by index.
TYPED_DOORS = {"kz9 sql", "kz9_duckdb", "kz9 arrow"}
INDEX_DOORS = {"kz9_table scan by index", "kz9_table scan by index, compacted"}


def door_group(door_name):
    return "typed" if door_name in TYPED_DOORS else "index" if door_name in INDEX_DOORS else "name"


# A header repeating a name: every door names the columns as DuckDB names
# them (id, r, R_1, size, r_2, note) and takes a name as written, else the
# one name equal to it without case.
REPEATED_COLUMNS = ["id", "r", "R", "size", "r", "note"]
REPEATED_PREDS = [
    Pred("a name two columns share", "r", 90.5, None, expect={"name": 1, "typed": 1, "index": 1}),
    Pred("the repeat by its DuckDB name", "r_2", eq="red", expect={"name": 4, "typed": 4, "index": 4}),
    Pred("a name differing in case", "R", None, -15, expect={"name": 1, "typed": 1, "index": 1}),
    Pred("the other case of a repeat", "r_1", None, -15, expect={"name": 2, "typed": 2, "index": 2}),
    None,
]


# A column past every record's fields (the records hold six, some seven):
# every door refuses it in words.
NO_SUCH_COLUMN = r"unknown column|column index 9 out of range|\"c9\" not found"
PAST_THE_FIELDS = Pred("a column past the fields", "c9", 0, 10, pos=9,
                       expect={"name": NO_SUCH_COLUMN, "typed": NO_SUCH_COLUMN, "index": NO_SUCH_COLUMN})


def refused(p, door_name):
    """Whether the door is to refuse the predicate's column reference."""
    return p is not None and p.expect is not None and isinstance(p.expect[door_group(door_name)], str)


def position(inp, p):
    """The index a scan by index names the predicate's column by."""
    if p.pos is not None:
        return p.pos
    return p.expect["index"] if p.expect else inp.columns.index(p.col)


def preds_for(inp):
    if inp.preds is not None:
        return inp.preds
    return NDJSON_PREDS if inp.kind == "ndjson" else CSV_PREDS


def pname(p):
    return "no predicate" if p is None else p.name


# ---- answers -----------------------------------------------------------------

class Answer:
    """What a front door gave: `ids` (first cells, file order unless
    `ordered` is false), `rows` when it returns whole rows, `count` when
    it reports more rows than it shows."""

    def __init__(self, ids, rows=None, count=None, ordered=True):
        self.ids, self.rows, self.count, self.ordered = ids, rows, count, ordered


def unquote(cell):
    if len(cell) >= 2 and cell[0] == '"' and cell[-1] == '"':
        return cell[1:-1].replace('""', '"')
    return cell


def csv_values(text):
    """The records of CSV text as their values, where an unquoted empty
    field is no value (None) and a quoted one the empty text, as the text
    doors print a JSON-lines null or missing field."""
    rows, row, field, quoted, i, n = [], [], [], False, 0, len(text)

    def end_field():
        value = "".join(field)
        row.append(None if not quoted and value == "" else value)

    while i < n:
        c = text[i]
        if c == '"' and not field and not quoted:
            quoted = True
            i += 1
            while i < n and not (text[i] == '"' and text[i + 1:i + 2] != '"'):
                field.append(text[i])
                i += 2 if text[i] == '"' else 1
            i += 1
        elif c == ",":
            end_field()
            field, quoted = [], False
            i += 1
        elif c in "\r\n":
            end_field()
            rows.append(row)
            row, field, quoted = [], [], False
            i += 2 if text[i:i + 2] == "\r\n" else 1
        else:
            field.append(c)
            i += 1
    if row or field or quoted:
        end_field()
        rows.append(row)
    return rows


def text_rows(inp, out):
    """Rows of a text door's CSV output: values (CSV), or values with None
    for no value (JSON lines)."""
    if inp.kind == "ndjson":
        return csv_values(out)
    return [r for r in csv.reader(io.StringIO(out, newline=""))]


def compare(inp, pred, ans):
    """None when the answer is the oracle's, else what differs."""
    want_ids, want_rows = oracle(inp, pred)
    if ans.count is not None and ans.count != len(want_ids):
        return "%d rows reported, %d expected" % (ans.count, len(want_ids))
    shown = len(ans.ids)
    if ans.count is None and shown != len(want_ids):
        return "%d rows, %d expected" % (shown, len(want_ids))
    want = want_ids[:shown] if ans.ordered else sorted(want_ids, key=str)
    got = ans.ids if ans.ordered else sorted(ans.ids, key=str)
    if got != want:
        bad = next(i for i in range(len(got)) if got[i] != want[i])
        return "row %d has id %r, expected %r" % (bad, got[bad], want[bad])
    if ans.rows is not None and want_rows is not None:
        # A row holds the table's columns: a field beyond them (a record
        # longer than the header) has no column to answer in.
        for got_row, want_row in zip(ans.rows, want_rows if ans.ordered else []):
            if got_row != want_row[:len(inp.columns)]:
                return "row %r is %r, expected %r" % (want_row[0], got_row, want_row)
    return None


def run(args, **kw):
    r = subprocess.run(args, capture_output=True, timeout=120, **kw)
    if r.returncode != 0:
        raise RuntimeError("%s exited %d: %s" % (os.path.basename(args[0]), r.returncode,
                                                   (r.stderr or r.stdout).decode(errors="replace").strip()[-300:]))
    return r.stdout.decode(), r.stderr.decode()


def kz9(*args):
    return run([os.path.join(BIN, "kz9"), *args])


def dumps(obj):
    """JSON text of `obj`, a Decimal written as the number it is."""
    if isinstance(obj, Decimal):
        return str(obj)
    if isinstance(obj, dict):
        return "{" + ", ".join(json.dumps(k) + ": " + dumps(v) for k, v in obj.items()) + "}"
    if isinstance(obj, (list, tuple)):
        return "[" + ", ".join(dumps(v) for v in obj) + "]"
    return json.dumps(obj)


def post_json(url, body, headers=None):
    req = urllib.request.Request(url, data=dumps(body).encode(), method="POST", headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())
    except urllib.error.HTTPError as e:
        raise RuntimeError("HTTP %d: %s" % (e.code, e.read().decode(errors="replace")[:300]))


# ---- front doors -------------------------------------------------------------
# Each takes the run context, the input and a predicate, and returns an
# Answer, or None when its syntax cannot say the predicate.

def cli_query(ctx, inp, p):
    args = [ctx.archive(inp), "--limit", "1000000"]
    for c in conds(p):
        if c.strict:
            return None  # --where ends are inclusive
        if c.is_eq and not c.numeric:
            args += ["--eq", "%s:%s" % (ref(inp, c), c.eq)]
        elif c.is_eq:  # --eq compares text; a number is the range [v, v]
            args += ["--where", "%s:%s:%s" % (ref(inp, c), c.eq, c.eq)]
        elif not c.numeric:
            return None  # --where takes numbers only
        else:
            args += ["--where", "%s:%s:%s" % (ref(inp, c), "" if c.lo is None else c.lo,
                                               "" if c.hi is None else c.hi)]
    out, err = kz9("query", *args)
    rows = text_rows(inp, out)
    count = int(re.search(r"# matched ([\d,]+) rows", err).group(1).replace(",", ""))
    return Answer([r[0] for r in rows], rows, count)


def sql_literal(v, plain=False):
    """A literal: a quoted text, or the number as written (with `plain`,
    without an exponent)."""
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    if isinstance(v, Decimal):
        return format(v, "f") if plain else str(v)
    return repr(v)


def sql_condition(c, col, plain=False):
    lit = lambda v: sql_literal(v, plain)  # noqa: E731
    if c.is_eq:
        return "%s = %s" % (col, lit(c.eq))
    if c.strict:
        ends = ([] if c.lo is None else ["%s > %s" % (col, lit(c.lo))]) + \
               ([] if c.hi is None else ["%s < %s" % (col, lit(c.hi))])
        return " AND ".join(ends)
    if c.lo is not None and c.hi is not None:
        return "%s BETWEEN %s AND %s" % (col, lit(c.lo), lit(c.hi))
    if c.lo is not None:
        return "%s >= %s" % (col, lit(c.lo))
    return "%s <= %s" % (col, lit(c.hi))


def sql_where(p, col_of, plain=False):
    """" WHERE" and every condition, the column of each named by
    col_of(condition)."""
    if p is None:
        return ""
    return " WHERE " + " AND ".join(sql_condition(c, col_of(c), plain) for c in conds(p))


def sql_ref(inp, c):
    """How the SQL doors name the condition's column: a name, or c<index>."""
    return "c%d" % inp.columns.index(c.col) if c.by == "index" else inp.sql_col(c.col)


def cli_sql(ctx, inp, p):
    where = sql_where(p, lambda c: sql_ref(inp, c))
    out, err = kz9("sql", ctx.archive(inp), "SELECT *" + where)
    out = re.sub(r"\.\.\. \([\d,]+ rows total; showing \d+\)\n\Z", "", out)  # it shows the first 50
    rows = text_rows(inp, out)
    count = int(re.search(r"# matched ([\d,]+)", err).group(1).replace(",", ""))
    return Answer([r[0] for r in rows], rows, count)


def remote(ctx, inp, p):
    if p is not None and p.strict:
        return None  # a JSON "where" has inclusive ends
    # Columns by name (by index where the file has no header), as the
    # other doors name them.
    where = where_object(inp, p)
    if where is None:
        return None  # two conditions under one key
    out, _ = run([os.path.join(BIN, "kz9remote"), ctx.http.url + "/" + os.path.basename(ctx.archive(inp)),
                  dumps(where)])
    lines = out.splitlines()
    rows = [list(ast.literal_eval(line)) for line in lines if line.startswith("[")]
    count = int(re.search(r"\.\.\. (\d+) matched", out).group(1))
    return Answer([r[0] for r in rows], rows, count)


def select_body(inp, p):
    body = {"limit": 100000}
    if p is not None:
        body["where"] = where_object(inp, p)
    return body


def select_answer(inp, answer):
    rows = answer["rows"]
    return Answer([r[0] for r in rows], rows)


def s3_front_select(ctx, inp, p):
    if p is not None and p.strict or where_object(inp, p) is None:
        return None  # a JSON "where" has inclusive ends and one predicate a key
    return select_answer(inp, post_json("%s/kz9/%s?select" % (ctx.s3_front.url, inp.file), select_body(inp, p)))


def cloud_select(ctx, inp, p):
    if p is not None and p.strict or where_object(inp, p) is None:
        return None
    return select_answer(inp, post_json("%s/kz9/%s?select" % (ctx.cloud.url, inp.file), select_body(inp, p)))


def cloud_sql(ctx, inp, p):
    # /sql numbers have no exponent: plain digits.
    where = sql_where(p, lambda c: sql_ref(inp, c), plain=True)
    answer = post_json(ctx.cloud.url + "/sql", {"sql": "SELECT * FROM %s%s LIMIT 100000" % (inp.file, where)})
    rows = answer["rows"]
    return Answer([r[0] for r in rows], rows)


def without_header(data):
    """The input without its first line (the header and its line end)."""
    return re.sub(rb"\A[^\r\n]*(\r\n|\r|\n)?", b"", data, count=1)


def table_scans(ctx, inp):
    """Every scan of a table holding the input twice, as two segments: the
    input as it is, then again without its header row (a headerless batch
    of the same table). For every predicate of the input, by column name
    and by index, before and after compaction: one worker run."""
    d = tempfile.mkdtemp(dir=ctx.tmp)
    second = os.path.join(d, "again.csv")
    with open(second, "wb") as f:
        f.write(without_header(inp.data) if inp.header else inp.data)
    preds = preds_for(inp)
    # A table's "where" has inclusive ends: a strict predicate scans everything.
    # By name, each condition names its column as given; by index, all by
    # the column's position.
    wheres = [[] if p is None or p.strict else where_pairs(inp, p) for p in preds]
    wheres += [[] if p is None or p.strict else [(str(position(inp, c)), c.where_json()) for c in conds(p)]
               for p in preds]
    out, _ = run([os.path.join(TEST_BIN, "table_answers_worker"), os.path.join(d, "t"), dumps(wheres),
                  ctx.original(inp), second])
    scans = json.loads(out.splitlines()[-1])  # compaction reports on lines before
    n = len(preds)
    return {(when, by): {pname(p): rows for p, rows in zip(preds, scans[when][k * n:(k + 1) * n])}
            for when in scans for k, by in enumerate(("name", "index"))}


def table_answer(scan):
    if isinstance(scan, dict):
        raise RuntimeError(scan["error"])  # the scan was refused
    rows = [[unquote(c) for c in r] for r in scan]
    half = len(rows) // 2
    if len(rows) % 2 or rows[:half] != rows[half:]:
        return Answer([r[0] for r in rows] + ["<not the same rows twice>"], None)
    return Answer([r[0] for r in rows[:half]], rows[:half])


def table_door(when, by):
    def door(ctx, inp, p):
        if inp.kind != "csv" or (p is not None and p.strict):
            return None  # a table's segments are delimited tables; its "where" has inclusive ends
        return table_answer(ctx.once(("table", inp.name), lambda: table_scans(ctx, inp))[(when, by)][pname(p)])
    return door


def duckdb_condition(inp, p):
    def col(c):
        name = inp.sql_col(c.col)
        if c.text_cells or (inp.all_text and c.numeric):
            return "TRY_CAST(%s AS DECIMAL(38,4))" % name
        return name
    # DuckDB reads a literal with an exponent as a double: plain digits.
    return sql_where(p, col, plain=True)[len(" WHERE "):]


def value_text(values):
    """Records of values (None: no value) as one text: fields joined by
    US, records by RS, a value written S + text or N for none."""
    return "\x1e".join("\x1f".join("N" if v is None else "S" + v for v in r) for r in values)


def duckdb_all(ctx, inp):
    """Every predicate of the input in one scan: one column per predicate
    holding the ids of the rows it keeps. For JSON lines one more: every
    record's values (NULL told apart from every text), as hex."""
    parts = []
    for p in preds_for(inp):
        if refused(p, "kz9_duckdb"):
            continue  # asked alone (a refusal would end the whole scan)
        keep = "" if p is None else " FILTER (WHERE %s)" % duckdb_condition(inp, p)
        parts.append("coalesce(string_agg(CAST(%s AS VARCHAR), ' ')%s, '')" % (inp.sql_col("id"), keep))
    if inp.kind == "ndjson":
        fields = " || chr(31) || ".join("coalesce('S' || CAST(%s AS VARCHAR), 'N')" % c for c in NDJSON_PATHS)
        parts.append("hex(string_agg(%s, chr(30) ORDER BY id))" % fields)
    out, _ = run([os.path.join(BIN, "kz9_duckdb"), ctx.archive(inp), "SELECT %s FROM t" % ", ".join(parts)])
    cells = out.strip().splitlines()[-1].strip("[]()").split(", ")
    asked = [p for p in preds_for(inp) if not refused(p, "kz9_duckdb")]
    answers = {pname(p): cells[i].split() for i, p in enumerate(asked)}
    if inp.kind == "ndjson":
        answers["values"] = cells[len(asked)]
    return answers


def duckdb(ctx, inp, p):
    if refused(p, "kz9_duckdb"):
        out, _ = run([os.path.join(BIN, "kz9_duckdb"), ctx.archive(inp),
                      "SELECT %s FROM t WHERE %s" % (inp.sql_col("id"), duckdb_condition(inp, p))])
        return Answer([r.strip("(),") for r in out.strip().splitlines()[-1].strip("[]").split(", ") if r])
    answers = ctx.once(("duckdb", inp.name), lambda: duckdb_all(ctx, inp))
    if p is None and inp.kind == "ndjson":
        _, rows = oracle(inp, None)
        want = value_text(sorted(rows, key=lambda r: int(r[0]))).encode().hex().upper()
        if answers["values"] != want:
            raise RuntimeError("the values differ: %r, expected %r" % (
                bytes.fromhex(answers["values"]).decode(errors="replace")[:300], bytes.fromhex(want).decode()[:300]))
    return Answer(answers[pname(p)], ordered=False)


ARROW_READ = """
const {tableFromIPC} = require('apache-arrow');
const out = {};
for (const path of process.argv.slice(1)) {
  const t = tableFromIPC(require('fs').readFileSync(path));
  const rows = [];
  for (let i = 0; i < t.numRows; i++) {
    const row = [];
    for (let c = 0; c < t.numCols; c++) {
      const v = t.getChildAt(c).get(i);
      row.push(v === null ? null : String(v));
    }
    rows.push(row);
  }
  // Types as DuckDB names them, where it has the same one.
  const types = {Int64: 'BIGINT', Float64: 'DOUBLE', Utf8: 'VARCHAR'};
  out[path] = {names: t.schema.fields.map(f => f.name),
               types: t.schema.fields.map(f => types[String(f.type)] || String(f.type)), rows};
}
console.log(JSON.stringify(out));
"""


def arrow_all(ctx):
    """The first column of every input's Arrow export, read back by the
    Arrow peer in one run (a path absent when the export failed)."""
    files, failed = [], {}
    for inp in ctx.inputs:
        path = os.path.join(ctx.tmp, inp.name + ".arrow")
        try:
            kz9("arrow", ctx.archive(inp), path)
            files.append(path)
        except Exception as e:  # noqa: BLE001 -- the input's cell reports it
            failed[path] = str(e)
    ids, _ = run(["node", "-e", ARROW_READ, *files], cwd=SOURCE)
    return json.loads(ids), failed


def arrow(ctx, inp, p):
    if p is not None:
        return None  # the export takes no predicate
    tables, failed = ctx.once("arrow", lambda: arrow_all(ctx))
    path = os.path.join(ctx.tmp, inp.name + ".arrow")
    if path in failed:
        raise RuntimeError(failed[path])
    table = tables[path]
    # Columns are named as every door names them (no byte-order mark).
    names = inp.typed_names or (list(inp.columns) if inp.kind == "ndjson" or inp.header else [
        "c%d" % i for i in range(len(inp.columns))])
    if inp.data and table["names"] != names:
        raise RuntimeError("columns %r, expected %r" % (table["names"], names))
    rows = table["rows"]
    # JSON-lines values compare whole; a table's typed numbers print in
    # the reader's own form, so only its first column.
    return Answer([r[0] for r in rows], rows if inp.kind == "ndjson" else None)


def sqlarchiver(ctx, inp, p):
    if inp.name != "lf_header":
        return None  # the archiver reads a database: the table's rows, loaded into SQLite
    args = []
    for c in conds(p):  # by name: the archiver names its columns
        if c.strict:
            return None  # col=LO..HI is inclusive
        if c.is_eq:
            if isinstance(c.eq, str) and NUMBER.match(c.eq.strip()):
                return None  # col=VALUE compares a value that spells a number by value
            args += ["--where", "%s=%s" % (c.col, c.eq)]
        else:
            ends = ["" if e is None else str(e) for e in (c.lo, c.hi)]
            if any(isinstance(e, str) and (e == "" or ".." in e) for e in (c.lo, c.hi)):
                return None  # an empty end is open and ".." splits the range
            args += ["--where", "%s=%s..%s" % (c.col, ends[0], ends[1])]
    out, _ = run([os.path.join(BIN, "sqlarchiver"), "query", "--out", ctx.archiver_dir, "--table", "t",
                  "--limit", "1000000", *args])
    rows = list(csv.reader(io.StringIO(out, newline="")))[1:]
    return Answer([r[0] for r in rows], rows)


DOORS = [
    ("kz9 query", cli_query),
    ("kz9 sql", cli_sql),
    ("kz9remote", remote),
    ("s3_front select", s3_front_select),
    ("kz9_cloud select", cloud_select),
    ("kz9_cloud /sql", cloud_sql),
    ("kz9_table scan", table_door("before", "name")),
    ("kz9_table scan compacted", table_door("after", "name")),
    ("kz9_table scan by index", table_door("before", "index")),
    ("kz9_table scan by index, compacted", table_door("after", "index")),
    ("sqlarchiver query", sqlarchiver),
    ("kz9_duckdb", duckdb),
    ("kz9 arrow", arrow),
]


# ---- servers -----------------------------------------------------------------

class RangeHandler(http.server.SimpleHTTPRequestHandler):
    """Static files with single byte ranges, as object stores answer."""
    protocol_version = "HTTP/1.1"  # the reader keeps its connection

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.translate_path(self.path)
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        m = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
        if m:
            a = int(m.group(1))
            b = min(int(m.group(2)) if m.group(2) else len(data) - 1, len(data) - 1)
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (a, b, len(data)))
            data = data[a:b + 1]
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        self.wfile.write(data)


class RangeServer:
    def __init__(self, root):
        handler = lambda *a, **k: RangeHandler(*a, directory=root, **k)  # noqa: E731
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def keyless(env):
    """`env` without the services' keys: they serve anonymously, on
    loopback only."""
    return {k: v for k, v in env.items() if not k.startswith(("KZ9_S3_", "KZ9_CLOUD_"))}


def put_object(url, data):
    req = urllib.request.Request(url, data=data, method="PUT", headers={"Content-Type": "text/plain"})
    with urllib.request.urlopen(req, timeout=300) as r:
        r.read()


class Service:
    """A service program on loopback without keys (anonymous, loopback
    only), its address taken from its first line, stopped by SIGINT."""

    def __init__(self, args, env):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        banner = self.proc.stdout.readline()
        m = re.search(r" at (http://127\.0\.0\.1:\d+)", banner)
        if not m:
            self.proc.kill()
            raise RuntimeError("no banner: %r %r" % (banner, self.proc.stderr.read()))
        self.url = m.group(1)
        # What it prints later (a line per conversion) is read as it comes,
        # so the service never waits on a full pipe.
        self.drained = concurrent.futures.ThreadPoolExecutor(1)
        self.ended = self.drained.submit(self.proc.communicate)

    @classmethod
    def serve(cls, program, root, env, *options):
        """`program serve ROOT` of the build on a free port."""
        return cls([os.path.join(BIN, program), "serve", root, "--port", "0", *options], keyless(env))

    def stop(self):
        self.proc.send_signal(2)
        self.ended.result(timeout=30)
        self.drained.shutdown()


class Context:
    def __init__(self, tmp, inps):
        self.tmp = tmp
        self.inputs = inps
        self.lock = threading.Lock()
        self.memo = {}  # key: [lock, done, value, error]
        self.orig_dir = os.path.join(tmp, "orig")
        self.arch_dir = os.path.join(tmp, "archives")
        os.mkdir(self.orig_dir)
        os.mkdir(self.arch_dir)
        self.failures = {}  # input name: why it could not be archived
        for inp in inps:
            with open(self.original(inp), "wb") as f:
                f.write(inp.data)

        def archive(inp):
            codec = "qjson" if inp.kind == "ndjson" else "qcolumnar"
            # Small row groups: the zone maps get blocks to skip.
            kz9("compress", codec, self.original(inp), self.archive(inp), "--keep-queryable", "--row-group", "64")

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for inp, fut in [(inp, pool.submit(archive, inp)) for inp in inps]:
                try:
                    fut.result()
                except Exception as e:  # noqa: BLE001 -- the cells of the input report it
                    self.failures[inp.name] = str(e)
        self.http = RangeServer(self.arch_dir)
        self.s3_front = Service.serve("s3_front", self.arch_dir, os.environ, "--cache", os.path.join(tmp, "cache"))
        self.cloud = Service.serve("kz9_cloud", os.path.join(tmp, "store"), os.environ)
        for inp in inps:
            put_object("%s/kz9/%s" % (self.cloud.url, inp.file), inp.data)
        self.archiver_dir = os.path.join(tmp, "archiver")
        self._archive_database(next(i for i in inps if i.name == "lf_header"))

    def _archive_database(self, inp):
        db = os.path.join(self.tmp, "rows.sqlite")
        con = sqlite3.connect(db)
        con.execute("CREATE TABLE t (id INTEGER, price REAL, qty INTEGER, size TEXT, color TEXT, note TEXT)")
        con.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)",
                        [(int(r[0]), float(r[1]), int(r[2]), r[3], r[4], r[5]) for r in inp.records() if len(r) == 6])
        con.commit()
        con.close()
        run([os.path.join(BIN, "sqlarchiver"), "archive", "--dsn", db, "--table", "t", "--watermark", "id",
             "--before", "1000000", "--out", self.archiver_dir])

    def once(self, key, compute):
        """compute() run once per key, its value (or error) shared."""
        with self.lock:
            entry = self.memo.setdefault(key, [threading.Lock(), False, None, None])
        with entry[0]:
            if not entry[1]:
                try:
                    entry[2] = compute()
                except Exception as e:  # noqa: BLE001 -- raised again to every caller
                    entry[3] = e
                entry[1] = True
        if entry[3] is not None:
            raise entry[3]
        return entry[2]

    def original(self, inp):
        return os.path.join(self.orig_dir, inp.file)

    def archive(self, inp):
        if inp.name in self.failures:
            raise RuntimeError("not archived: " + self.failures[inp.name])
        return os.path.join(self.arch_dir, inp.file + ".kz9")

    def stop(self):
        self.http.stop()
        self.s3_front.stop()
        self.cloud.stop()


# ---- the table -----------------------------------------------------------------

# An empty file has no columns: a door may refuse a predicate on one
# (it says it cannot answer), but it must not answer rows.
NO_COLUMN = re.compile(r"out of range|unknown column|not found|not a queryable|not queryable")


def check_cell(ctx, inp, door_name, door):
    """None when every predicate the door can say gives the oracle's rows,
    "n/a" when it can say none, else what differs, per predicate."""
    diffs, checked = [], 0
    for p in preds_for(inp):
        want = None if p is None or p.expect is None else p.expect[door_group(door_name)]
        if isinstance(want, str):
            # The door must refuse the reference, in these words.
            try:
                ans = door(ctx, inp, p)
                if ans is None:
                    continue
                diff = "answered %d rows where a refusal was expected" % len(ans.ids)
            except Exception as e:  # noqa: BLE001 -- the refusal the cell expects
                diff = None if re.search(want, str(e)) else "refused with %r, expected %r" % (str(e)[:300], want)
            checked += 1
            if diff:
                diffs.append("%s: %s" % (pname(p), diff))
            continue
        try:
            ans = door(ctx, inp, p)
            if ans is None:
                continue
            if want is not None:
                p = p.answered_from(want)
            oracle_input = inp
            if door_name == "sqlarchiver query":
                # The database holds the records of six fields; its numbers
                # come back in the archiver's own text.
                oracle_input = Input(inp.name, inp.data, inp.kind, inp.header)
                oracle_input.records = lambda: [r for r in inp.records() if len(r) == 6]
                ans.rows = None
            diff = compare(oracle_input, p, ans)
        except Exception as e:  # noqa: BLE001 -- a failing front door is a failing cell
            diff = "%s: %s" % (type(e).__name__, str(e).splitlines()[0] if str(e) else "")
            if not inp.data and NO_COLUMN.search(str(e)):
                diff = None
        checked += 1
        if diff:
            diffs.append("%s: %s" % (pname(p), diff))
    return "; ".join(diffs) if diffs else (None if checked else "n/a")


def main():
    tmp = tempfile.mkdtemp(prefix="kz9answers")
    inps = inputs()
    ctx = Context(tmp, inps)
    try:
        cells = [(inp, name, door) for inp in inps for name, door in DOORS]
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            results = list(pool.map(lambda c: check_cell(ctx, *c), cells))
    finally:
        ctx.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    problems = []
    for (inp, name, _), diff in zip(cells, results):
        if diff == "n/a":
            continue
        key = (inp.name, name)
        state = "ok" if diff is None else ("known gap: " if key in KNOWN_GAPS else "FAIL ") + diff
        print("%-16s %-34s %s" % (inp.name, name, state[:400]))
        if diff is None and key in KNOWN_GAPS:
            problems.append("%s x %s passes now: remove it from KNOWN_GAPS" % key)
        elif diff is not None and key not in KNOWN_GAPS:
            problems.append("%s x %s: %s" % (key[0], key[1], diff))
    for key in KNOWN_GAPS:
        if key not in [(i.name, n) for i, n, _ in cells]:
            problems.append("KNOWN_GAPS names no cell: %r" % (key,))
    if problems:
        print("\n".join(["", "problems:"] + problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
