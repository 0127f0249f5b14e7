#include "bridges/parquet_bridge.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <unistd.h>

#include "bridges/duckdb_bridge.h"
#include "bridges/duckdb_session.h"
#include "bridges/schema_sidecar.h"
#include "codecs/csv/columnar_delimited.h"
#include "codecs/qcsv/queryable_columnar.h"
#include "container/compress.h"
#include "container/compress_run.h"
#include "container/decompress.h"
#include "container/framing.h"
#include "container/output_sink.h"
#include "container/pack.h"
#include "container/registry.h"
#include "container/report.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/input_watch.h"
#include "core/program.h"
#include "core/progress.h"
#include "core/text.h"
#include "readers/kz9_reader.h"

namespace kz9_bridges {
namespace {

namespace fs = std::filesystem;

const char* const CSV_DIALECT = "DELIMITER ',', QUOTE '\"', ESCAPE '\"'";


std::string extension(const std::string& path) { return base::ascii_lower(fs::path(path).extension().string()); }

std::string stem_path(const std::string& path) {
  fs::path p(path);
  return (p.parent_path() / p.stem()).string();
}

// Runs `read`, a statement of DuckDB's over the Parquet file `src`; its
// failure is told in the words of the file, not of the statement: DuckDB's
// message without its error class and without the statement it quotes
// ("LINE 1: SELECT ..."), as RuntimeError "cannot read '<src>' as a
// Parquet table: <what is wrong>"; or, when `src` changed under the read,
// as that change (base::InputChanged).
template <typename Read>
auto parquet_read(const base::InputWatch& watch, const std::string& src, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const base::RuntimeError& e) {
    watch.check();
    std::string what = e.what();
    const size_t line = what.find('\n');
    if (line != std::string::npos) what.resize(line);
    // "Invalid Input Error: File ... too small": the class is DuckDB's.
    const size_t colon = what.find(": ");
    if (colon != std::string::npos && what.compare(0, colon, "Error") != 0 && colon >= 5 &&
        what.compare(colon - 5, 5, "Error") == 0)
      what.erase(0, colon + 2);
    while (!what.empty() && (what.back() == ' ' || what.back() == '.')) what.pop_back();
    if (!what.empty() && std::isupper(static_cast<unsigned char>(what[0])) &&
        !(what.size() > 1 && std::isupper(static_cast<unsigned char>(what[1]))))
      what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    throw base::RuntimeError("cannot read '" + src + "' as a Parquet table: " +
                             (what.empty() ? std::string("DuckDB could not read it") : what));
  }
}

// Raises the failure DuckDB met writing a private staging file in the
// temporary folder (its message `what`) as the output `out`'s: "cannot
// write '<out>': <words> (in the temporary folder '<dir>')".
[[noreturn]] void staging_failed(const std::string& what, const std::string& out) {
  const std::string where = " (in the temporary folder '" + base::temp_dir() + "')";
  for (int err : {ENOSPC, EDQUOT, EFBIG, EIO, EROFS, EACCES})
    if (what.ends_with(std::strerror(err))) base::raise_errno_text(err, base::errno_message(err, out, "write") + where);
  throw base::OSError("cannot write '" + out + "': " + what.substr(what.rfind(": ") + 2) + where);
}

void deterministic(DuckSession& s) {
  s.exec("SET threads = 1");
  s.exec("SET preserve_insertion_order = true");
}

std::string list_form(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + base::text_literal(items[i]);
  return out + "]";
}

// Registers `t` on the session as a view named `name`; the returned stream
// must outlive every query on it.
struct Registered {
  ArrowArrayStream stream{};
  ~Registered() {
    if (stream.release) stream.release(&stream);
  }
};
void register_table(DuckSession& s, const Table& t, const std::string& name, Registered& reg) {
  t.export_stream(&reg.stream);
  if (duckdb_arrow_scan(s.con(), name.c_str(), reinterpret_cast<duckdb_arrow_stream>(&reg.stream)) != DuckDBSuccess)
    throw base::RuntimeError("DuckDB refused the Arrow scan of a table");
}

// Two tables to compare, as the session's temporary tables "ta" and "tb".
// Each scan of an Arrow stream is single-pass: both are materialised once,
// up front. Keep it alive no longer than the session.
struct ComparedPair {
  Registered ra, rb;
  ComparedPair(DuckSession& s, const Table& a, const Table& b) {
    register_table(s, a, "__kz9_a", ra);
    register_table(s, b, "__kz9_b", rb);
    s.exec("CREATE TEMP TABLE ta AS SELECT * FROM __kz9_a");
    s.exec("CREATE TEMP TABLE tb AS SELECT * FROM __kz9_b");
  }
};

}  // namespace

ToKz9Result to_kz9(const std::string& src, const std::optional<std::string>& out_opt,
                   std::optional<uint64_t> row_group, const std::optional<std::vector<std::string>>& cluster_by) {
  if (extension(src) == ".orc") throw base::ValueError("ORC input is not supported in this build");
  std::string out = out_opt.value_or(stem_path(src) + ".kz9");
  // Before any work: neither the archive nor its sidecar replaces the
  // table, and the archive's folder takes new files.
  base::refuse_same_file(src, out);
  base::refuse_same_file(src, sidecar_path(out));
  base::check_output_folder(out);
  // The table is read several times (its schema, its rows counted, its
  // rows): the archive refuses a file that changed from the first read to
  // the last.
  const base::InputWatch watch(src);
  DuckSession s(1);
  deterministic(s);
  // The source is read as the one file it names, with its own columns.
  const std::string file = s.literal_file(src);
  // `scan` is left open: ")" closes it, or further options go before it.
  const std::string scan = std::string("read_parquet($1, ") + LITERAL_READ;
  Table schema_only = parquet_read(watch, src, [&] { return s.table("SELECT * FROM " + scan + ") LIMIT 0", {file}); });
  std::vector<std::string> names = schema_only.column_names();
  std::string order;
  if (cluster_by && !cluster_by->empty()) {
    std::vector<std::string> missing;
    for (const auto& c : *cluster_by)
      if (std::find(names.begin(), names.end(), c) == names.end()) missing.push_back(c);
    if (!missing.empty()) throw base::ValueError("cluster_by columns not in table: " + list_form(missing));
    for (const auto& c : *cluster_by) order += quote_ident(c) + " ASC NULLS LAST, ";
  }
  const int64_t rows = parquet_read(watch, src, [&] {
    return std::stoll(s.rows("SELECT count(*) FROM " + scan + ")", {file}).at(0).at(0).value_or("0"));
  });
  const uint64_t source_bytes = base::file_size(file);

  base::TempFile csv(base::temp_dir(), ".parqcsv");  // the database writes it by its path
  std::string select = "SELECT * FROM " + scan + ")";
  if (!order.empty()) {
    // The file's own row order breaks ties, so equal keys keep their order.
    std::string cols;
    for (size_t i = 0; i < names.size(); ++i) cols += (i ? ", " : "") + quote_ident(names[i]);
    select = "SELECT " + cols + " FROM " + scan + ", file_row_number = true) ORDER BY " + order + "file_row_number";
  }
  parquet_read(watch, src, [&] {
    try {
      // Straight into the private file: no file of DuckDB's own beside it
      // to rename over it (a rename that would fail where there is no
      // room left, in words that blame the table).
      s.exec("COPY (" + select + ") TO $2 (FORMAT csv, HEADER false, USE_TMP_FILE false, " + CSV_DIALECT + ")",
             {file, csv.path()});
    } catch (const base::RuntimeError& e) {
      // The rendering goes to a private file of ours: a failure to write
      // it is the output's, not the table's.
      if (std::string(e.what()).find(base::dir_name(csv.path()) + "/") != std::string::npos)
        staging_failed(e.what(), out);
      throw;
    }
    return 0;
  });
  watch.check();
  // The compress that follows codes the table's bytes about one and a half
  // times over: its row blocks and the raw alternative (measured).
  base::progress_expect(base::file_size(csv.path()) * 3 / 2);

  // The archive is compressed beside OUT; it and its sidecar are published
  // as one (below). Standard output ("-") takes the archive alone, once it
  // is proven.
  std::optional<base::TempFile> archive;
  if (out != "-") {
    archive.emplace(base::temp_dir_for(out), ".kz9tmp", out);
    archive->close();
  }
  kz9::CompressOptions o;
  o.preset = 9;
  o.row_group = row_group;
  o.keep_queryable = true;
  o.quote_aware = true;
  o.shown_output = out;
  // The rendered CSV has no header row: the first row is always data, even
  // when its cells look like labels.
  kz9::CodecFactory no_header = [](const std::string& domain, const kz9::MakeCodecOptions& mo) {
    kz9::CodecPtr codec = kz9::make_codec(domain, mo);
    if (auto* table = dynamic_cast<qcsv_codec::QueryableColumnar*>(codec.get())) table->guess_header = false;
    return codec;
  };
  // The report names the table the user gave, not the rendered CSV.
  kz9::CompressInput in;
  in.path = csv.path();
  in.name = base::base_name(src);
  const kz9::CompressResult report = kz9::run_compress(no_header, "qcolumnar", std::move(in), archive ? archive->path() : out, o);
  csv.remove();

  std::vector<std::pair<std::string, std::string>> columns;
  for (const Field& f : schema_only.fields()) columns.emplace_back(f.name, type_text(f.format));
  // A device, pipe or standard output takes the archive's bytes and has
  // no folder of its own to keep a sidecar in: none is made beside it (no
  // "/dev/null.schema.json").
  std::string sidecar;
  if (base::is_regular_target(out)) {
    sidecar = sidecar_path(out);
    // The archive and its sidecar are one: both are written in full before
    // either is published, the sidecar goes first, and a failure to
    // publish the archive takes the sidecar back (the old one, or none),
    // so that a failure leaves the old pair as it stood. A kill between the
    // two renames leaves the new sidecar beside the archive that stood,
    // whose contents it does not name (every reader refuses the pair), or
    // beside no archive at all (a sidecar alone is no table to any
    // reader); never an archive without its sidecar, which every reader
    // would take for an untyped table. The next run of the same command
    // publishes the new pair whole.
    base::TempFile side(base::dir_name(sidecar), ".part", sidecar);
    side.write(sidecar_text(columns, rows, cluster_by, archive->path()));
    side.close();
    side.commit_undoable(sidecar);
    try {
      archive->commit(out);
    } catch (...) {
      side.take_back();
      throw;
    }
  } else if (archive) {
    archive->commit(out);
  }
  // The report only once the archive is wholly where it goes: a device
  // that refuses it ("/dev/full") gets no line saying it was written.
  kz9::print_compress_result(kz9::progress_stream(out), report);

  ToKz9Result r;
  r.rows = rows;
  r.cols = static_cast<int64_t>(names.size());
  r.source_bytes = source_bytes;
  r.kz9 = report.written;
  r.ratio = r.kz9 ? static_cast<double>(r.source_bytes) / static_cast<double>(r.kz9) : 0;
  r.out = out;
  r.schema_path = sidecar;
  return r;
}

namespace {

// True for an archive of codec id `id` of a table codec: a queryable one
// (what the table readers read) or the columnar codec (which the typed
// read takes too).
bool holds_table(std::optional<int> id) {
  const kz9::CodecRow* row = id ? kz9::find_codec(*id) : nullptr;
  return row && (row->queryable || row->domain == "columnar");
}

// Refuses a CSV at `target` that would replace the archive or the schema
// sidecar that names its columns (an absent sidecar included: a CSV there
// would later be read as one).
void refuse_replacing_archive(const std::string& kz9_path, const std::string& target) {
  base::refuse_same_file(kz9_path, target);
  base::refuse_same_file(sidecar_path(kz9_path), target);
}

}  // namespace

std::string from_kz9(const std::string& kz9_path, const std::optional<std::string>& out) {
  std::string target = out.value_or(kz9_path + ".csv");
  refuse_replacing_archive(kz9_path, target);
  // The CSV has no header: its sidecar names and types its columns. An
  // archive beside another table's sidecar is refused before a row is
  // written, as every typed reader refuses the pair; a cut or damaged
  // archive is named as such first, and an archive that holds no table
  // (a document, a log, bytes kept as they are) next, in the words of the
  // table readers: its bytes are no table's CSV.
  kz9::check_file_framing(kz9_path);
  if (const std::optional<int> id = kz9::kz9_codec_id(kz9_path); !holds_table(id))
    std::rethrow_exception(kz9_readers::not_queryable_container(base::text_literal(kz9_path), id.value_or(-1)));
  load_schema(kz9_path);
  kz9::decompress(kz9_path, target);
  return target;
}

namespace {

// A sidecar that restores types: one whose every column names its type
// (the database archiver's names columns only).
bool typed_sidecar(const std::optional<base::Json>& side) {
  if (!side || !side->is_object() || side->empty()) return false;
  auto cols = side->find("columns");
  if (cols == side->end() || !cols->is_array()) return true;  // the typed read refuses it in its own words
  return std::all_of(cols->begin(), cols->end(), [](const base::Json& c) { return !c.is_object() || c.contains("type"); });
}

// The delimiter a columnar archive's table was cut by (its meta records
// it); absent for an archive of any other codec.
std::optional<std::string> columnar_delimiter(const std::string& kz9_path) {
  const kz9::CodecRow* row = kz9::find_codec("columnar");
  if (!row || kz9::kz9_codec_id(kz9_path) != std::optional<int>(row->id)) return std::nullopt;
  // The whole decode has checked the container and its digest already.
  const base::Bytes blob = base::read_file(kz9_path);
  const bool checked = kz9::is_checked_magic(base::BytesView(blob).substr(0, 4));
  return csv_codec::ColumnarDelimited::stored_delimiter(kz9::unpack(blob, 5, checked));
}

bool queryable(const std::string& kz9_path) {
  const std::optional<int> id = kz9::kz9_codec_id(kz9_path);
  const kz9::CodecRow* row = id ? kz9::find_codec(*id) : nullptr;
  return row && row->queryable;
}

}  // namespace

namespace {

// The archive decoded whole into a CSV (`out`, else a private temporary
// file), which checks its integrity before any value is taken from it;
// its lines name `out`, or else "table of " + `shown` (default: the
// archive).
struct DecodedTable {
  std::optional<base::TempFile> tmp;
  std::string csv;
  std::optional<base::Json> side;
};
void decode_table(const std::string& kz9_path, const std::optional<std::string>& out,
                  const std::optional<std::string>& shown, DecodedTable& d) {
  if (out) {
    refuse_replacing_archive(kz9_path, *out);
    d.csv = *out;
  } else {
    d.tmp.emplace(base::temp_dir(), ".kz9csv");  // the decompress renames its output over it
    d.csv = d.tmp->path();
  }
  // A private CSV is never named: the lines name the table's archive.
  const std::optional<std::string> named =
      out ? std::nullopt : std::optional<std::string>("table of " + shown.value_or(kz9_path));
  kz9::decompress(kz9_path, d.csv, named);
  d.side = load_schema(kz9_path);
}

// The statement that reads the decoded CSV of a table with a typed
// sidecar `side` (the file `file`, a name of session `s`).
std::string typed_csv_select(DuckSession& s, const std::string& csv, const base::Json& side, std::string& file) {
  file = s.literal_file(csv);
  std::string opts = std::string("delim = ',', quote = '\"', escape = '\"', new_line = '\\n', allow_quoted_nulls = false, ") +
                     "compression = 'none', " + LITERAL_READ + ", max_line_size = " +
                     std::to_string(base::file_size(file) + 1);
  const base::Json& cols = side.at("columns");
  bool header = !(side.contains("header") && side.at("header") == false);
  std::string columns;
  for (const auto& c : cols) {
    std::string type = duckdb_type_for(c.at("type").get<std::string>()).value_or("VARCHAR");
    columns += (columns.empty() ? "" : ", ") + quote_literal(c.at("name").get<std::string>()) + ": '" + type + "'";
  }
  return "SELECT * FROM read_csv($1, " + opts + ", header = " + (header ? "true" : "false") +
         ", auto_detect = false, columns = {" + columns + "})";
}

// A table archive that answers no query (the columnar codec) is read by
// the queryable table's rules too: its text stored once more as a private
// queryable archive, cut by the archive's own delimiter. `names` receives
// the names a sidecar of names gives its columns there.
void stage_queryable(const std::string& kz9_path, const std::string& csv, base::TempFile& staged,
                     std::vector<std::string>& names) {
  kz9::CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  if (std::optional<std::string> delim = columnar_delimiter(kz9_path)) o.delimiter = *delim;
  kz9::compress("qcolumnar", csv, staged.path(), o);
  const uint64_t ncols = kz9_readers::KZ9Reader(staged.path()).meta().ncols;
  if (std::optional<std::vector<std::string>> given = sidecar_names(kz9_path, ncols))
    names = kz9_readers::unique_column_names(given, ncols);
}

}  // namespace

Table from_kz9_table(const std::string& kz9_path, const std::optional<std::string>& out,
                     const std::optional<std::string>& shown) {
  DecodedTable d;
  decode_table(kz9_path, out, shown, d);
  // A queryable table without a typed sidecar is the table its reader
  // gives, as kz9 query, kz9 sql, DuckDB and Arrow read it: its own rows,
  // cells, names and column types, whatever its line ends or row shapes.
  if (!typed_sidecar(d.side) && queryable(kz9_path)) return read_kz9(kz9_path).table;
  if (typed_sidecar(d.side)) {
    DuckSession s(1);
    deterministic(s);
    std::string file;
    const std::string select = typed_csv_select(s, d.csv, *d.side, file);
    return s.table(select, {file});
  }
  base::TempFile staged(base::temp_dir(), ".kz9");  // the compress renames its container over it
  ReadOptions named_by;
  stage_queryable(kz9_path, d.csv, staged, named_by.names);
  return read_kz9(staged.path(), named_by).table;
}

namespace {

// COPY of the view `view` to `path` with the fixed Parquet settings,
// through a temporary file beside it.
void copy_parquet(DuckSession& s, const std::string& view, const std::string& path) {
  base::TempFile tmp(base::temp_dir_for(path), ".parquettmp", path);
  tmp.close();
  s.exec("COPY (SELECT * FROM " + view + ") TO $1 (FORMAT parquet, COMPRESSION zstd, ROW_GROUP_SIZE 122880)",
         {tmp.path()});
  tmp.commit(path);
}

}  // namespace

void write_parquet(const Table& table, const std::string& path) {
  DuckSession s(1);
  deterministic(s);
  Registered reg;
  register_table(s, table, "__kz9_parquet_src", reg);
  copy_parquet(s, "__kz9_parquet_src", path);
}

void write_parquet(BatchSource& source, const std::string& path) {
  DuckSession s(1);
  deterministic(s);
  Registered reg;
  std::exception_ptr failure;
  export_source(source, &reg.stream, &failure);
  if (duckdb_arrow_scan(s.con(), "__kz9_parquet_src", reinterpret_cast<duckdb_arrow_stream>(&reg.stream)) !=
      DuckDBSuccess) {
    if (failure) std::rethrow_exception(failure);
    throw base::RuntimeError("DuckDB refused the Arrow scan of a table");
  }
  try {
    copy_parquet(s, "__kz9_parquet_src", path);
  } catch (...) {
    // The source's own error, not DuckDB's words for it.
    if (failure) std::rethrow_exception(failure);
    throw;
  }
}

void kz9_to_parquet(const std::string& kz9_path, const std::string& out, const std::optional<std::string>& shown,
                    const std::function<void(const std::vector<Field>&)>& check) {
  DecodedTable d;
  decode_table(kz9_path, std::nullopt, shown, d);
  if (typed_sidecar(d.side)) {
    DuckSession s(1);
    deterministic(s);
    std::string file;
    const std::string select = typed_csv_select(s, d.csv, *d.side, file);
    std::unique_ptr<BatchSource> rows = s.stream(select, {file});
    if (check) check(*rows->fields());
    return write_parquet(*rows, out);
  }
  std::string path = kz9_path;
  std::optional<base::TempFile> staged;
  std::vector<std::string> names;
  if (!queryable(kz9_path)) {
    staged.emplace(base::temp_dir(), ".kz9");  // the compress renames its container over it
    stage_queryable(kz9_path, d.csv, *staged, names);
    path = staged->path();
  }
  d.tmp.reset();  // the rows come from the archive now
  std::vector<size_t> as_text;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<BatchSource> rows = kz9_batches(path, names, as_text);
    if (check) check(*rows->fields());
    try {
      return write_parquet(*rows, out);
    } catch (const ColumnsRetyped&) {
      // A number column holds a cell only text reads, past rows already
      // written: every such column is found, and the table written again.
      if (attempt > 0) throw;
    }
    as_text = text_columns(path, names);
  }
}

Table read_parquet(const std::string& path) {
  DuckSession s(1);
  deterministic(s);
  return s.table(std::string("SELECT * FROM read_parquet($1, ") + LITERAL_READ + ")", {s.literal_file(path)});
}

bool tables_equal(const Table& a, const Table& b) {
  if (a.fields() != b.fields() || a.num_rows() != b.num_rows()) return false;
  DuckSession s;
  ComparedPair pair(s, a, b);
  auto n = s.rows("SELECT (SELECT count(*) FROM (SELECT * FROM ta EXCEPT ALL SELECT * FROM tb)) + "
                  "(SELECT count(*) FROM (SELECT * FROM tb EXCEPT ALL SELECT * FROM ta))");
  return n.at(0).at(0) == std::optional<std::string>("0");
}

std::optional<ColumnDifference> first_difference(const Table& a, const Table& b) {
  const auto& fa = a.fields();
  const auto& fb = b.fields();
  for (size_t i = 0; i < std::max(fa.size(), fb.size()); ++i) {
    if (i < fa.size() && i < fb.size() && fa[i] == fb[i]) continue;
    ColumnDifference d;
    d.column = i < fa.size() ? fa[i].name : fb[i].name;
    d.type_a = i < fa.size() ? type_text(fa[i].format) : "";
    d.type_b = i < fb.size() ? type_text(fb[i].format) : "";
    return d;
  }
  if (a.num_rows() != b.num_rows()) {
    if (fa.empty()) return ColumnDifference{};
    return ColumnDifference{fa[0].name, type_text(fa[0].format), type_text(fb[0].format)};
  }
  DuckSession s;
  ComparedPair pair(s, a, b);
  for (const Field& f : fa) {
    const std::string c = quote_ident(f.name);
    auto n = s.rows("SELECT (SELECT count(*) FROM (SELECT " + c + " FROM ta EXCEPT ALL SELECT " + c +
                    " FROM tb)) + (SELECT count(*) FROM (SELECT " + c + " FROM tb EXCEPT ALL SELECT " + c +
                    " FROM ta))");
    if (n.at(0).at(0) != std::optional<std::string>("0"))
      return ColumnDifference{f.name, type_text(f.format), type_text(f.format)};
  }
  return std::nullopt;
}

int parquet_bridge_main(std::vector<std::string> argv) {
  const char* usage =
      "usage: parquet_bridge to SRC.parquet [OUT.kz9] [--cluster-by COL,COL] | from SRC.kz9 [OUT.csv]\n\n"
      "Parquet tables <-> queryable KZ-9 archives.\n"
      "The archive keeps the table's values, not the Parquet file's bytes: the table is\n"
      "rendered to a deterministic CSV that the archive reproduces byte for byte, and the\n"
      "Arrow schema is stored beside the archive (ARCHIVE.schema.json) so the table can be\n"
      "rebuilt with the column types it had.\n\n"
      "  parquet_bridge to   table.parquet table.kz9 [--cluster-by COL,COL]\n"
      "  parquet_bridge from table.kz9 table.csv      (value-exact table CSV)\n\n"
      "--cluster-by may stand anywhere after SRC; arguments after OUT are ignored.\n";
  // -h or --help in place of the direction or of its first word.
  const bool help = (argv.size() > 1 && base::is_help_option(argv[1])) ||
                    (argv.size() > 2 && (argv[1] == "to" || argv[1] == "from") && base::is_help_option(argv[2]));
  // The direction and the source are words; "--cluster-by" comes after them.
  for (size_t i = 1; i < argv.size() && i < 3 && !help; ++i)
    if (base::is_option_word(argv[i])) return base::refuse_option(usage, argv[i], std::cerr);
  if (argv.size() < 3 || help) {
    std::cout << usage;
    return help ? 0 : 2;
  }
  std::string dir = argv[1], src = argv[2];
  std::optional<std::vector<std::string>> cluster;
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "--cluster-by") {
      cluster.emplace();
      std::string v = argv[i + 1];
      size_t start = 0;
      for (size_t c; (c = v.find(',', start)) != std::string::npos; start = c + 1) cluster->push_back(v.substr(start, c - start));
      cluster->push_back(v.substr(start));
      argv.erase(argv.begin() + i, argv.begin() + i + 2);
      break;
    }
  std::optional<std::string> out;
  if (argv.size() > 3) out = argv[3];
  // A progress line on a terminal for runs past a few seconds, in bytes
  // of the file given.
  std::error_code err;
  const uint64_t src_bytes = std::filesystem::is_regular_file(src, err) ? base::file_size(src) : 0;
  base::ProgressLine progress("parquet_bridge " + dir + " " + base::base_name(src), src_bytes);
  // With "-" as OUT the archive or CSV is standard output: the lines go
  // to standard error.
  std::ostream& report = out == "-" ? std::cerr : std::cout;
  if (dir == "to") {
    // An archive is no text for a terminal: refused before anything is
    // read, as compress refuses it.
    if (out && base::is_terminal_output(*out)) {
      std::cerr << "error: " << base::terminal_refusal("the archive", "parquet_bridge to SRC - > out.kz9") << "\n";
      return 2;
    }
    ToKz9Result r = to_kz9(src, out, std::nullopt, cluster);
    report << src << " -> " << r.out << ": " << base::group(r.rows) << " rows x " << r.cols << " cols  parquet "
              << base::group_u(r.source_bytes) << " -> kz9 " << base::group_u(r.kz9) << "  ("
              << base::fixed(r.ratio, 2) << "x)\n";
    return 0;
  }
  if (dir == "from") {
    const std::string csv = from_kz9(src, out);  // its line only once the CSV is written
    report << src << " -> " << csv << " (value-exact table CSV)\n";
    return 0;
  }
  std::cout << usage;
  return 2;
}

}  // namespace kz9_bridges
