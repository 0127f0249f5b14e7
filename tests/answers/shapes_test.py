"""Every door gives a table the same column names, row count and cells.

One table: table shapes (rows below) x doors (the kz9 program's query and
sql, kz9_sql, the MCP server's query tool, kz9remote against a loopback
range server, both S3 services' select, the object service's /sql,
kz9_duckdb, kz9_arrow, the Parquet both gateways serve, and kz9reader's
schema report). Each door's reading of an archive is compared with two
independent readings of the original file:
  - DuckDB's own read_csv, every option sniffed (delimiter, header,
    types): the names (where DuckDB makes one up, "column<i>", every door
    says "c<i>"), the types the typed doors give, where their number
    columns hold NULL (an empty or quoted empty cell) and, where a door
    computes them, each number column's count, min, max, sum and avg;
  - Python's csv module: the cells every door gives as text (an empty
    cell is an empty text there), and the values of the typed doors'
    number columns, compared as exact decimals.
The typed doors read numbers and text: a column DuckDB reads as dates,
times or truth values arrives as its text.

A shape is one row of SHAPES: its file, how it is archived and which doors
read such an archive (a `columnar` archive answers no query, so only the
gateways' Parquet reads it). A shape that starts as a Parquet table is
archived by parquet_bridge, with its schema sidecar; DuckDB's read_parquet
of the table is its oracle, and the CSV the bridge renders Python's. A
cell of the table is one (shape, door) pair.
Run by ctest with KZ9_BIN_DIR, KZ9_TEST_BIN_DIR, KZ9_SOURCE_DIR and
KZ9_BUILD_DIR set."""
import ast
import concurrent.futures
import csv
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.request
from decimal import Decimal, InvalidOperation

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from answers_test import ARROW_READ, RangeServer, Service, post_json, put_object  # noqa: E402

BIN = os.environ["KZ9_BIN_DIR"]
TEST_BIN = os.environ["KZ9_TEST_BIN_DIR"]
SOURCE = os.environ["KZ9_SOURCE_DIR"]
BUILD = os.environ["KZ9_BUILD_DIR"]
ENV = {}  # the programs' environment: a TMPDIR of the run's own (main)


# ---- shapes -------------------------------------------------------------------

def lines(header, rows, delim=",", end="\n"):
    return "".join(delim.join(r) + end for r in ([header] if header else []) + rows).encode()


def delimited(delim, count=3000):
    """A table like a national statistics export: ids, names, rates."""
    rows = [[str(i), "area %d" % (i % 13), "%d.%d" % (3 + i % 7, i % 10)] for i in range(count)]
    return lines(["id", "name", "rate"], rows, delim)


def with_empty_cells(end="\n"):
    """A service-request export: some requests lack a count, a coordinate,
    a date or a note (an empty cell, or a quoted empty one)."""
    rows = []
    for i in range(48):
        count = "" if i % 5 == 1 else '""' if i % 11 == 3 else str(i * 7 - 40)
        lat = "" if i % 4 == 2 else '""' if i % 13 == 5 else "%d.%02d" % (40 + i % 3, i)
        day = "" if i % 6 == 0 else "2024-%02d-%02d" % (1 + i % 12, 1 + i % 28)
        note = "" if i % 3 == 0 else "note %d" % (i % 5)
        rows.append([str(i), count, lat, day, note])
    return lines(["id", "count", "lat", "opened", "note"], rows, end=end)


ZIPS = ["00501", "00544", "01001", "+5", "10001", "02134", "90210", "0", "7", "00000"]
MONEY = ['"$962,498.36 "', '"$1,234.00 "', '"$5.00 "', '"$0.99 "']


def all_quoted(count=14):
    """An export that quotes every cell, numbers included (and writes an
    empty number as a quoted empty cell)."""
    rows = [['"%d"' % i, '"name %d"' % (i % 6), '""' if i % 7 == 3 else '"%d.%d"' % (i % 9, i % 10)]
            for i in range(count)]
    return lines(['"id"', '"name"', '"score"'], rows)


class Shape:
    def __init__(self, name, data, header, codec="qcolumnar", delim=None, doors=None, equalities=(), told=True,
                 folder="", args=(), skip=(), parquet=None):
        self.name, self.data, self.header, self.codec, self.delim = name, data, header, codec, delim
        self.parquet = parquet  # the query whose rows make the Parquet table it starts as
        self.doors = doors  # door names that read it; None: every door
        self.skip = skip  # door names that do not
        self.args = list(args)  # more arguments of kz9 compress
        self.equalities = equalities  # (name, text): each door keeps the rows holding that text
        self.told = told  # whether compress is given the delimiter (else it finds it)
        self.key = folder + name + ".parquet"  # the object both gateways serve it as


NOT_A_CLOUD_TABLE = {"kz9_cloud select", "kz9_cloud /sql"}
# The object service stores the CSV it is given, not a Parquet table.
CLOUD = NOT_A_CLOUD_TABLE

SHAPES = [
    Shape("semicolon_columnar", delimited(";"), True, "columnar", ";", doors={"lakehouse_gate", "s3_front"}),
    Shape("tab_columnar", delimited("\t"), True, "columnar", "\t", doors={"lakehouse_gate", "s3_front"}),
    Shape("pipe_columnar", delimited("|"), True, "columnar", "|", doors={"lakehouse_gate", "s3_front"}),
    # Zip codes keep their leading zeros, "+5" its sign, at the typed doors
    # (and in kz9reader's schema: text) too.
    Shape("zip_codes", lines(["zip", "city", "n"], [[ZIPS[i % 10], "city %d" % (i % 4), str(i)] for i in range(40)]),
          True, equalities=[("zip", "00501"), ("zip", "+5"), ("zip", "0"), ("zip", "501")]),
    # Quoting does not make a number text: a quoted number is a number, a
    # quoted empty cell an empty one, as DuckDB's and Arrow's readers read
    # them.
    Shape("quoted_numbers", b'k,v\n"a","5"\n"b","7"\n"c",""\n', True, equalities=[("k", "b")]),
    Shape("all_quoted", all_quoted(), True, equalities=[("name", "name 2")]),
    # Every column text: nothing but the labels tells the header row.
    Shape("text_only", lines(["Provider Name", "Provider State", "Average Total Payments"],
                             [["Hospital %d" % i, ["AL", "AK", "AZ"][i % 3], MONEY[i % 4]] for i in range(40)]),
          True, equalities=[("Provider State", "AL")]),
    Shape("headerless", lines(None, [[str(i), str(i * 2), str(i * 3)] for i in range(1, 41)]), False),
    Shape("quoted_empty_name", lines(['""', "a", "b"], [[str(i), "x%d" % i, str(i % 5)] for i in range(40)]), True),
    Shape("empty_name", lines(["", "a", "b"], [[str(i), "x%d" % i, str(i % 5)] for i in range(40)]), True),
    # A TSV archived as a queryable table without being told its delimiter.
    Shape("tab_qcolumnar", delimited("\t", 40), True, delim="\t", told=False, equalities=[("name", "area 3")]),
    # A table of two lines is a table too (the object service stores it so).
    Shape("two_lines", b",a,b\n0,x,1\n", True, equalities=[("a", "x")]),
    # An empty cell leaves a column of numbers a column of numbers: NULL
    # at the typed doors, an empty text at the others.
    Shape("empty_cells", with_empty_cells(), True, equalities=[("note", "note 2"), ("note", "")]),
    Shape("empty_cells_crlf", with_empty_cells("\r\n"), True, equalities=[("note", "note 4")]),
    Shape("all_empty_column", lines(["id", "e", "v"], [[str(i), "", str(i % 7)] for i in range(40)]), True),
    # A table of one column is a table: a label over numbers is its header.
    # (The object service stores a file without a delimiter as lines, not
    # as a table.)
    Shape("one_column", lines(["v"], [[str(i * 3 - 10)] for i in range(40)]), True, equalities=[("v", "-4")],
          skip=NOT_A_CLOUD_TABLE),
    Shape("one_column_crlf", lines(["rate"], [["%d.%d" % (i % 9, i % 10)] for i in range(40)], end="\r\n"), True,
          skip=NOT_A_CLOUD_TABLE),
    Shape("one_column_headerless", lines(None, [[str(i)] for i in range(1, 41)]), False, skip=NOT_A_CLOUD_TABLE),
    # In a table of one column an empty line is a row holding an empty cell
    # (NULL at the typed doors): right below the header, between rows and
    # trailing; a quoted empty cell is one too, also for the header guess.
    # (The MCP tool's text is trimmed at both ends, as its contract says,
    # so a first row of one empty cell does not show there.)
    Shape("one_column_blank_rows", b"v\n\n1\n\n3\n-4\n\n", True, equalities=[("v", "3")],
          skip=NOT_A_CLOUD_TABLE | {"MCP kz9_query"}),
    Shape("one_column_blank_rows_crlf", b"v\r\n1\r\n\r\n3\r\n\r\n", True, skip=NOT_A_CLOUD_TABLE),
    Shape("one_column_quoted_empty", b'v\n1\n""\n3\n', True, skip=NOT_A_CLOUD_TABLE),
    # A table of one column holding NULLs, as parquet_bridge renders it
    # (each NULL an empty line): every door answers its three rows.
    Shape("parquet_one_column_nulls", None, False, parquet="SELECT * FROM (VALUES (NULL::BIGINT), (NULL), (5)) t(v)",
          skip=CLOUD | {"MCP kz9_query"}),
    Shape("parquet_one_column_null_inside", None, False,
          parquet="SELECT * FROM (VALUES (3::BIGINT), (NULL), (5), (NULL)) t(v)", skip=CLOUD),
    # A table of one column of blank lines only is its rows, each an empty
    # cell: as a file said to hold no header (DuckDB's read_csv with
    # header = false), and as a Parquet table of NULLs renders it. (The MCP
    # tool's text is trimmed; kz9reader reads the archive alone, where a
    # column of no value is text.)
    Shape("blank_lines_only", b"\n\n\n", False, args=["--first-row", "data"], skip=NOT_A_CLOUD_TABLE | {"MCP kz9_query"}),
    Shape("blank_lines_only_crlf", b"\r\n\r\n", False, args=["--first-row", "data"],
          skip=NOT_A_CLOUD_TABLE | {"MCP kz9_query"}),
    Shape("parquet_one_column_all_nulls", None, False, parquet="SELECT * FROM (VALUES (NULL::BIGINT), (NULL)) t(v)",
          skip=CLOUD | {"MCP kz9_query", "kz9reader"}),
    # White space around an integer, or before a decimal, leaves a number
    # (after a decimal it makes text); "-0" is the integer 0. The text doors
    # answer each cell as written.
    Shape("numbers_with_white_space", b'k,v,w,d,e\na, 5,5 ," 1.5",1.5\nb,7,"7 ",2.5,7 \nc,-3 , 9,-0.5,2\n', True,
          equalities=[("k", "b"), ("v", " 5")]),
    Shape("minus_zero", b"k,v,d\na,-0,-0.0\nb,5,1.5\nc,-05,2\n", True, equalities=[("v", "-0")]),
    # A first row said to be the header is the header, also of no rows.
    # (The object service archives what it is given by its own guess.)
    Shape("first_row_header_only", b"a,b\n", True, args=["--first-row", "header"], skip=NOT_A_CLOUD_TABLE),
    Shape("first_row_header_auto", b"a,b\n", True, "auto", args=["--optimize", "query", "--first-row", "header"],
          skip=NOT_A_CLOUD_TABLE),
    # An archive in a folder below the root, as tiering leaves one.
    Shape("tiered_below", delimited(",", 40), True, doors={"lakehouse_gate"}, folder="y/z/"),
]


# ---- the original's readings ----------------------------------------------------

def run(args, **kw):
    r = subprocess.run(args, capture_output=True, timeout=300, env=ENV, **kw)
    if r.returncode != 0:
        raise RuntimeError("%s exited %d: %s" % (os.path.basename(args[0]), r.returncode,
                                                   (r.stderr or r.stdout).decode(errors="replace").strip()[-400:]))
    return r.stdout.decode(), r.stderr.decode()


def duckdb_reading(how, path):
    out, _ = run([os.path.join(TEST_BIN, "duckdb_reading"), how, path])
    return json.loads(out)


CODEC_IDS = {"columnar": 4, "qcolumnar": 7, "auto": 7}  # auto: optimized for query
GENERATED = re.compile(r"column0*(\d+)\Z")


def csv_records(text, delim, width=None):
    """Python's csv records of `text`, of a table of `width` columns (None:
    the widest record's). An empty line, which the csv module reads as a
    record of no field, is in a table of one column a record of one empty
    cell, as DuckDB's read_csv reads it, and no record in a wider one; a
    text of blank lines only is a table of one column."""
    records = list(csv.reader(io.StringIO(text, newline=""), delimiter=delim))
    if width is None:
        width = max((len(r) for r in records), default=0) or min(len(records), 1)
    return [r or [""] for r in records] if width == 1 else [r for r in records if r]


def python_reading(shape):
    """(names, rows): Python's csv reading of the original."""
    records = csv_records(shape.data.decode(), shape.delim or ",")
    width = len(records[0])
    if shape.parquet:
        return shape.names, records
    if shape.header:
        names = [n if n else "c%d" % i for i, n in enumerate(records[0])]
        return names, records[1:]
    return ["c%d" % i for i in range(width)], records


class Reading:
    """What a door gives: names, rows of cell texts (None: no value), for
    a typed door the DuckDB type name of each column, and where the door
    computes them the aggregates of its number columns (as DuckDB's
    reading gives them). A schema report gives types alone."""

    def __init__(self, names, rows, types=None, aggregates=None):
        self.names, self.rows, self.types, self.aggregates = names, rows, types, aggregates


KEPT_AS_TEXT = re.compile(r"[+]|0\d")
# What the typed doors make of DuckDB's types: a date, a time or a truth
# value arrives as its text.
AS_TEXT = {"DATE", "TIME", "TIMESTAMP", "BOOLEAN"}


def typed(duck_type):
    return "VARCHAR" if duck_type in AS_TEXT else duck_type


def same_value(type_, got, want, duck):
    """A typed door's value against the original's cell text and DuckDB's
    value (None: NULL, which an empty number cell is)."""
    if type_ == "VARCHAR":
        return got == want
    if duck is None or got is None:
        return duck is None and got is None
    if KEPT_AS_TEXT.match(want):
        return False
    try:
        return Decimal(got) == Decimal(want)
    except InvalidOperation:
        return False


def positional(width):
    return ["c%d" % i for i in range(width)]


def compare(shape, oracle, got):
    """None when the door's reading is the original's, else what differs.
    `oracle` is DuckDB's reading (its rows those of Python's) and Python's.
    An archive of a Parquet table is named by its sidecar where a door
    reads the sidecar, and by position where it reads the archive alone."""
    duck, (names, rows) = oracle
    want_types = [typed(t) for t in duck["types"]]
    # A column of no value (NULLs only) has no number to type it by: a door
    # that reads the archive's rows gives it as text, one that reads a
    # Parquet table's sidecar as the sidecar's type.
    no_value = {i for i in range(len(want_types)) if all(r[i] is None for r in duck["rows"])}
    if got.types is not None and (len(got.types) != len(want_types) or any(
            g != w and not (i in no_value and g == "VARCHAR") for i, (g, w) in enumerate(zip(got.types, want_types)))):
        return "types %r, DuckDB reads %r" % (got.types, duck["types"])
    if got.rows is None:
        return None  # a schema report
    if got.names != names and not (shape.parquet and got.names == positional(len(names))):
        return "names %r, expected %r" % (got.names, names)
    if len(got.rows) != len(rows):
        return "%d rows, expected %d" % (len(got.rows), len(rows))
    for n, (g, w, d) in enumerate(zip(got.rows, rows, duck["rows"])):
        if got.types is None:
            if g != w:
                return "row %d is %r, expected %r" % (n, g, w)
        elif len(g) != len(w) or not all(same_value(*c) for c in zip(got.types, g, w, d)):
            return "row %d is %r as %r, expected %r (DuckDB %r)" % (n, g, got.types, w, d)
    if got.aggregates is not None:
        typeless = {duck["names"][i] for i in no_value} | {got.names[i] for i in no_value if i < len(got.names)}
        if ({n: a for n, a in got.aggregates.items() if n not in typeless} !=
                {n: a for n, a in duck["aggregates"].items() if n not in typeless}):
            return "aggregates %r, DuckDB reads %r" % (got.aggregates, duck["aggregates"])
    return None


# ---- doors ------------------------------------------------------------------------
# Each takes the context, the shape and a text equality (name, value) or
# None, and returns a Reading of the rows the equality keeps (every row
# for None), or None when it cannot say an equality.

def sql_ref(name):
    return name if re.match(r"[A-Za-z_][\w.]*\Z", name) else '"%s"' % name


def sql_where(eq):
    return "" if eq is None else " WHERE %s = '%s'" % (sql_ref(eq[0]), eq[1])


def text_rows(out, shape):
    """The rows a program door prints, in the table's own delimiter (a row
    of one empty cell is an empty line)."""
    return csv_records(out, shape.delim or ",", len(python_reading(shape)[0]))


def cli_query(ctx, shape, eq):
    """Rows of a query by every name (each name must reach its column), the
    names being those the door writes above an extraction."""
    names = ctx.names_at(shape, "kz9 query")
    where = [] if eq is None else ["--eq", "%s:%s" % eq]
    out, _ = run([os.path.join(BIN, "kz9"), "query", ctx.archive(shape), "--select", ",".join(names),
                  "--limit", "100000", *where])
    return Reading(names, text_rows(out, shape))


def sql_door(program):
    def door(ctx, shape, eq):
        names = ctx.names_at(shape, "kz9 sql")
        query = "SELECT " + ", ".join(sql_ref(n) for n in names) + sql_where(eq)
        out, _ = run(program + [ctx.archive(shape), query])
        return Reading(names, text_rows(out, shape))
    return door


def mcp(ctx, shape, eq):
    names = ctx.names_at(shape, "kz9 sql")
    query = "SELECT " + ", ".join(sql_ref(n) for n in names) + sql_where(eq)
    messages = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
         "params": {"name": "kz9_query", "arguments": {"kz9_path": ctx.archive(shape), "sql": query}}},
    ]
    r = subprocess.run([os.path.join(BUILD, "mcp_server", "kz9_mcp"), "--root", ctx.tmp], cwd=ctx.tmp, env=ENV,
                       input="".join(json.dumps(m) + "\n" for m in messages).encode(), capture_output=True,
                       timeout=300)
    answer = next(json.loads(l) for l in r.stdout.decode().splitlines() if json.loads(l).get("id") == 2)
    result = answer["result"]
    text = result["content"][0]["text"]
    if result.get("isError"):
        raise RuntimeError(text)
    return Reading(names, text_rows("\n".join(l for l in text.splitlines() if not l.startswith("#")), shape))


def remote(ctx, shape, eq):
    """The rows of an equality on every value of every column (the reader
    shows ten rows at a time): each must match as many rows as the original
    holds, and those of the first column's values, put together, are the
    table."""
    names, rows = python_reading(shape)
    if shape.parquet:
        names = positional(len(names))  # kz9remote reads the archive alone, not its sidecar
    url = ctx.http.url + "/" + os.path.basename(ctx.archive(shape))

    def equal(name, value):
        out, _ = run([os.path.join(BIN, "kz9remote"), url, json.dumps({name: ["=", value]})])
        return int(re.search(r"\.\.\. (\d+) matched", out).group(1)), \
            [list(ast.literal_eval(l)) for l in out.splitlines() if l.startswith("[")]

    def counted(name, value):
        count, shown = equal(name, value)
        want = sum(1 for r in rows if r[names.index(name)] == value)
        if count != want:
            raise RuntimeError("%s = %r matched %d rows, expected %d" % (name, value, count, want))
        return shown if len(shown) == count else None

    if eq is not None:
        shown = counted(*eq)
        return None if shown is None else Reading(names, shown)
    got = []
    for i, name in enumerate(names):
        for value in sorted({r[i] for r in rows}):
            shown = counted(name, value)
            if i == 0:
                if shown is None:
                    raise RuntimeError("a shape's first column holds a value in more rows than kz9remote shows")
                got += shown
    # Each row shown takes the place of the next original row equal to it
    # not yet taken (a table may hold a row twice).
    places = {}
    for n, r in enumerate(rows):
        places.setdefault(tuple(r), []).append(n)
    placed = [(places[tuple(r)].pop(0) if places.get(tuple(r)) else -1, r) for r in got]
    return Reading(names, [r for _, r in sorted(placed, key=lambda p: p[0])])


def select_door(service):
    def door(ctx, shape, eq):
        base = getattr(ctx, service).url
        url = "%s/kz9/%s?select" % (base, shape.key if service == "s3_front" else shape.name + ".csv")
        where = {} if eq is None else {"where": {eq[0]: ["=", eq[1]]}}
        everything = post_json(url, {"limit": 100000, **where})
        by_name = post_json(url, {"select": everything["columns"], "limit": 100000, **where})
        if by_name["rows"] != everything["rows"]:
            raise RuntimeError("a select by the names answers other rows")
        return Reading(everything["columns"], everything["rows"])
    return door


def cloud_sql(ctx, shape, eq):
    everything = post_json(ctx.cloud.url + "/sql",
                           {"sql": "SELECT * FROM %s.csv%s LIMIT 100000" % (shape.name, sql_where(eq))})
    names = everything["columns"]
    by_name = post_json(ctx.cloud.url + "/sql", {"sql": "SELECT %s FROM %s.csv%s LIMIT 100000" % (
        ", ".join(sql_ref(n) for n in names), shape.name, sql_where(eq))})
    if by_name["rows"] != everything["rows"] or by_name["columns"] != names:
        raise RuntimeError("a statement naming the columns answers otherwise")
    return Reading(names, everything["rows"])


def aggregates_sql(names, types):
    """The aggregates duckdb_reading gives of each number column, as one
    JSON object."""
    fields = ["'%s': to_json([%s])" % (n.replace("'", "''"), ", ".join(
        "%s(%s)::VARCHAR" % (f, sql_ref(n)) for f in ("count", "min", "max", "sum", "avg")))
        for n, t in zip(names, types) if t in ("BIGINT", "DOUBLE")]
    return "SELECT to_json({%s}) FROM t" % ", ".join(fields) if fields else "SELECT '{}'"


def single_answer(out):
    """The one value of a kz9_duckdb answer of one row."""
    line = out.strip().splitlines()[-1]
    return json.loads(line[len("[("):-len(")]")])


DUCKDB_ALL = ("SELECT to_json({'names': (SELECT list(column_name) FROM (DESCRIBE t)), "
              "'types': (SELECT list(column_type) FROM (DESCRIBE t)), "
              "'rows': (SELECT list(s) FROM (SELECT COLUMNS(*)::VARCHAR FROM t%s) s)})")


def duckdb(ctx, shape, eq):
    where = "" if eq is None else ' WHERE "%s" = \'%s\'' % eq
    out, _ = run([os.path.join(BIN, "kz9_duckdb"), ctx.archive(shape), DUCKDB_ALL % where])
    got = single_answer(out)
    aggregates = None
    if eq is None:
        out, _ = run([os.path.join(BIN, "kz9_duckdb"), ctx.archive(shape), aggregates_sql(got["names"], got["types"])])
        aggregates = single_answer(out)
    return Reading(got["names"], [[r[n] for n in got["names"]] for r in got["rows"] or []], got["types"],
                   aggregates)


def arrow(ctx, shape, eq):
    if eq is not None:
        return None
    path = os.path.join(ctx.tmp, shape.name + ".arrow")
    run([os.path.join(BIN, "kz9_arrow"), ctx.archive(shape), "--to", "ipc", "--out", path])
    out, _ = run(["node", "-e", ARROW_READ, path], cwd=SOURCE)
    got = json.loads(out)[path]
    return Reading(got["names"], got["rows"], got["types"])


def parquet_door(service):
    def door(ctx, shape, eq):
        if eq is not None:
            return None
        base = getattr(ctx, service).url
        url = "%s/%s%s" % (base, "kz9/" if service == "s3_front" else "", shape.key)
        path = os.path.join(ctx.tmp, "%s.%s.parquet" % (shape.name, service))
        with urllib.request.urlopen(url, timeout=300) as r, open(path, "wb") as f:
            f.write(r.read())
        got = duckdb_reading("parquet", path)
        return Reading(got["names"], got["rows"], got["types"], got["aggregates"])
    return door


READER_TYPES = {"int": "BIGINT", "dec": "DOUBLE", "text": "VARCHAR"}


def reader_schema(ctx, shape, eq):
    """kz9reader's schema report: the column types alone."""
    if eq is not None:
        return None
    out, _ = run([os.path.join(BIN, "kz9reader"), ctx.archive(shape)])
    schema = ast.literal_eval(out.strip()[len("schema: "):])
    return Reading(None, None, [READER_TYPES[t] for t in schema["coltypes"]])


DOORS = [
    ("kz9 query", cli_query),
    ("kz9 sql", sql_door([os.path.join(BIN, "kz9"), "sql"])),
    ("kz9_sql", sql_door([os.path.join(BIN, "kz9_sql")])),
    ("MCP kz9_query", mcp),
    ("kz9remote", remote),
    ("s3_front select", select_door("s3_front")),
    ("kz9_cloud select", select_door("cloud")),
    ("kz9_cloud /sql", cloud_sql),
    ("kz9_duckdb", duckdb),
    ("kz9_arrow", arrow),
    ("lakehouse_gate", parquet_door("lakehouse")),
    ("s3_front", parquet_door("s3_front")),
    ("kz9reader", reader_schema),
]


# ---- the run --------------------------------------------------------------------

class Context:
    def __init__(self, tmp):
        self.tmp = tmp
        self.orig = os.path.join(tmp, "orig")
        self.served = os.path.join(tmp, "served")  # archives, named as the gateways serve them
        os.mkdir(self.orig)
        os.mkdir(self.served)
        for s in SHAPES:
            os.makedirs(os.path.dirname(self.archive(s)), exist_ok=True)
            if s.parquet:
                # The table, its archive and sidecar; the CSV the archive
                # holds is what Python's csv module reads.
                run([os.path.join(TEST_BIN, "duckdb_reading"), "write-parquet", s.parquet, self.original(s)])
                run([os.path.join(BIN, "parquet_bridge"), "to", self.original(s), self.archive(s)])
                rendered = os.path.join(tmp, s.name + ".rendered.csv")
                run([os.path.join(BIN, "kz9"), "decompress", self.archive(s), rendered])
                with open(rendered, "rb") as f:
                    s.data = f.read()
                with open(self.archive(s) + ".schema.json") as f:
                    s.names = [c["name"] for c in json.load(f)["columns"]]
            else:
                with open(self.original(s), "wb") as f:
                    f.write(s.data)
                args = ["compress", s.codec, self.original(s), self.archive(s), "--keep-queryable", *s.args]
                if s.delim and s.told:
                    args += ["--delim", s.delim]
                run([os.path.join(BIN, "kz9"), *args])
            with open(self.archive(s), "rb") as f:
                if f.read(5)[4] != CODEC_IDS[s.codec]:
                    raise RuntimeError("%s was not archived by the %s codec" % (s.name, s.codec))
        self.http = RangeServer(self.served)
        self.s3_front = Service.serve("s3_front", self.served, ENV, "--cache", os.path.join(tmp, "s3cache"))
        self.lakehouse = Service.serve("lakehouse_gate", self.served, ENV, "--cache", os.path.join(tmp, "lakecache"))
        self.cloud = Service.serve("kz9_cloud", os.path.join(tmp, "store"), ENV)
        for s in SHAPES:
            if not s.parquet:
                put_object("%s/kz9/%s.csv" % (self.cloud.url, s.name), s.data)

    def read_originals(self, pool):
        """Each shape's oracle, read once for all its doors (an error is
        that of every door of the shape)."""
        def read(shape):
            try:
                return oracle(shape, self.original(shape))
            except Exception as e:  # noqa: BLE001 -- raised again by each of its cells
                return e
        self.oracles = dict(zip((s.name for s in SHAPES), pool.map(read, SHAPES)))

    def oracle(self, shape):
        got = self.oracles[shape.name]
        if isinstance(got, Exception):
            raise got
        return got

    def original(self, shape):
        return os.path.join(self.orig, shape.name + (".parquet" if shape.parquet else ".csv"))

    def archive(self, shape):
        return os.path.join(self.served, shape.key + ".kz9")

    def names_at(self, shape, door):
        """The names a program door writes above the rows it extracts."""
        out = os.path.join(self.tmp, "%s.%s.kz9" % (shape.name, door.replace(" ", "_")))
        args = ["query", self.archive(shape), "--extract", out] if door == "kz9 query" else \
            ["sql", self.archive(shape), "SELECT *", "--extract", out]
        run([os.path.join(BIN, "kz9"), *args])
        run([os.path.join(BIN, "kz9"), "decompress", out, out + ".csv"])
        with open(out + ".csv", newline="") as f:
            return next(csv.reader(f))

    def stop(self):
        self.http.stop()
        for service in (self.s3_front, self.lakehouse, self.cloud):
            service.stop()


def oracle(shape, path):
    """DuckDB's reading of the original, with the names it makes up
    ("column<i>" for a column without one) as every door says them, and
    Python's; both must read the shape's header alike."""
    how = "parquet" if shape.parquet else "csv-data" if "data" in shape.args else "csv"
    duck = duckdb_reading(how, path)
    py = python_reading(shape)
    said = list(duck["names"])
    for i, n in enumerate(said):
        m = GENERATED.match(n)
        if m and int(m.group(1)) == i and i < len(py[0]) and py[0][i] == "c%d" % i:
            duck["names"][i] = py[0][i]
    duck["aggregates"] = {duck["names"][said.index(n)]: a for n, a in duck["aggregates"].items()}
    if duck["names"] != py[0] or len(duck["rows"]) != len(py[1]):
        raise RuntimeError("DuckDB reads %r (%d rows), Python %r (%d rows)" % (
            duck["names"], len(duck["rows"]), py[0], len(py[1])))
    return duck, py


def check(ctx, shape, door_name, door):
    """None when the door reads the whole table as the original's readings
    do and each of the shape's text equalities keeps the rows Python's
    reading holds, else what differs."""
    try:
        duck, py = ctx.oracle(shape)
        diff = compare(shape, (duck, py), door(ctx, shape, None))
        for name, value in shape.equalities:
            if diff:
                break
            got = door(ctx, shape, (name, value))
            if got is not None:
                at = py[0].index(name)
                kept = [n for n, r in enumerate(py[1]) if r[at] == value]
                diff = compare(shape, (dict(duck, rows=[duck["rows"][n] for n in kept]),
                                       (py[0], [py[1][n] for n in kept])), got)
                diff = diff and "%s = %r: %s" % (name, value, diff)
        return diff
    except Exception as e:  # noqa: BLE001 -- a failing door is a failing cell
        return "%s: %s" % (type(e).__name__, (str(e).splitlines() or [""])[0][:400])


def main():
    tmp = tempfile.mkdtemp(prefix="kz9shapes")
    ENV.update(os.environ)
    ENV["TMPDIR"] = tmp
    ctx = Context(tmp)
    try:
        cells = [(s, name, door) for s in SHAPES for name, door in DOORS
                 if (s.doors is None or name in s.doors) and name not in s.skip]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            ctx.read_originals(pool)
            results = list(pool.map(lambda c: check(ctx, *c), cells))
    finally:
        ctx.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    failed = 0
    for (shape, name, _), diff in zip(cells, results):
        print("%-20s %-18s %s" % (shape.name, name, "ok" if diff is None else "FAIL " + diff))
        failed += diff is not None
    print("%d passed, %d failed" % (len(cells) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
