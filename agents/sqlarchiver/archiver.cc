#include "agents/sqlarchiver/archiver.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "agents/ledger/ledger.h"
#include "bridges/schema_sidecar.h"
#include "codecs/qcsv/queryable_columnar.h"
#include "container/compress_run.h"
#include "container/constants.h"
#include "container/decompress.h"
#include "container/registry.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/text.h"
#include "readers/kz9_reader.h"

namespace fs = std::filesystem;

namespace sqlarchiver {
namespace {

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string sha1_hex(std::string_view s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return base::hex(base::BytesView(reinterpret_cast<const char*>(md), sizeof md));
}

// A CSV cell as the RFC 4180 writer renders it: quoted only when it holds
// the delimiter, a quote or a line break, inner quotes doubled.
void append_cell(std::string& out, std::string_view cell) {
  if (cell.find_first_of(",\"\n\r") == std::string_view::npos) {
    out += cell;
    return;
  }
  out += '"';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Rows of the export: written through the export file's descriptor in
// chunks, hashed and counted on the way.
class ExportWriter {
 public:
  explicit ExportWriter(base::TempFile& file) : file_(file) {}

  void row(const std::vector<SqlValue>& cells) {
    if (cells.size() == 1 && text_of(cells[0]).empty()) {
      buf_ += "\"\"\n";  // a lone empty cell must not be an empty line
    } else {
      for (size_t c = 0; c < cells.size(); ++c) {
        if (c) buf_ += ',';
        if (cells[c].kind == SqlValue::Kind::kText) {
          append_cell(buf_, cells[c].text);
        } else {
          append_text_form(buf_, cells[c]);  // numbers need no quotes
        }
      }
      buf_ += '\n';
    }
    if (buf_.size() >= kFlushBytes) flush();
  }

  void flush() {
    if (buf_.empty()) return;
    sha_.update(buf_);
    file_.write(buf_);
    bytes_ += buf_.size();
    buf_.clear();
  }

  uint64_t bytes() const { return bytes_; }
  std::string hex_digest() { return base::hex(sha_.digest()); }

 private:
  static std::string text_of(const SqlValue& v) { return text_form(v); }
  static constexpr size_t kFlushBytes = 1 << 20;

  base::TempFile& file_;
  std::string buf_;      // rows not yet written
  base::Sha256 sha_;     // of every byte written
  uint64_t bytes_ = 0;   // bytes written
};

std::string file_sha256(const std::string& path) { return base::sha256_file(path, O_NOFOLLOW); }

// The process's file-creation mask, narrowed for one scope: the check
// file holds the same rows as the database and must not be readable by
// others while it exists.
class PrivateFiles {
 public:
  PrivateFiles() : old_(::umask(077)) {}
  ~PrivateFiles() { ::umask(old_); }

 private:
  mode_t old_;
};

// Rolls the run's transaction back unless it was committed.
class Transaction {
 public:
  explicit Transaction(Connection& c) : conn_(c) { conn_.begin(); }
  ~Transaction() {
    if (open_) try {
        conn_.rollback();
      } catch (...) {
      }
  }
  void commit() {
    conn_.commit();
    open_ = false;
  }

 private:
  Connection& conn_;
  bool open_ = true;
};

void print_line(const std::string& line) { std::cout << line << "\n" << std::flush; }

// "wm > low AND wm < before" (or "wm < before"); its values in order.
void add_range(Statement& st, const std::string& watermark, bool has_low) {
  if (has_low) st.name(watermark).sql(" > ").value().sql(" AND ");
  st.name(watermark).sql(" < ").value();
}

bool is_archive_name(std::string_view name, std::string_view table) {
  if (name.size() != table.size() + 2 + 12 + 4) return false;
  if (name.substr(0, table.size()) != table || name.substr(table.size(), 2) != "__") return false;
  if (name.substr(name.size() - 4) != ".kz9") return false;
  for (char c : name.substr(table.size() + 2, 12))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

base::Json stat_or_null(const base::Stats& s, const std::string& key) {
  if (!s.contains(key)) return nullptr;
  const base::Value& v = s.at(key);
  if (v.is_int()) return v.as_int();
  if (v.is_double()) return v.as_double();
  return nullptr;
}

}  // namespace

std::string _ledger_path(const std::string& out_dir) { return join(out_dir, LEDGER); }

std::optional<base::Json> last_watermark(const std::string& out_dir, const std::string& table,
                                         const std::string& watermark) {
  std::optional<base::Json> best;
  auto equals = [](const base::Json& rec, const char* key, const std::string& want) {
    auto it = rec.find(key);
    return it != rec.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  kz9_ledger::for_each_record(_ledger_path(out_dir), [&](const base::Json& rec) {
    if (!equals(rec, "table", table) || !equals(rec, "watermark", watermark) ||
        !equals(rec, "action", std::string("archived")))
      return;
    auto it = rec.find("wm_high");
    if (it == rec.end()) throw base::KeyError("wm_high");
    best = *it;
  });
  return best;
}

void _append_ledger(const std::string& out_dir, const base::Json& rec) {
  kz9_ledger::append_records(_ledger_path(out_dir), {rec}, /*durable=*/true);
}

void check_table_name(const std::string& table) {
  if (table.find('/') != std::string::npos || table.find('\0') != std::string::npos || table == "." ||
      table == "..")
    throw base::ValueError("table name cannot name an archive file: " + base::text_literal(table));
}

base::Json archive(Connection& conn, const std::string& table, const std::string& watermark,
                   const SqlValue& before, const std::string& out_dir, const ArchiveOptions& options) {
  auto log = options.log ? options.log : print_line;
  auto at = [&](std::string_view point) {
    if (options.at_point) options.at_point(point);
  };
  check_table_name(table);
  if (!out_dir.empty()) {
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (ec) base::raise_errno(ec.value(), out_dir);
  }
  const std::string dir = out_dir.empty() ? "." : out_dir;
  const Dialect& dialect = conn.dialect();
  dialect.ident(table);
  dialect.ident(watermark);
  std::optional<base::Json> low = last_watermark(out_dir, table, watermark);
  std::vector<SqlValue> params;
  if (low) params.push_back(from_json(*low));
  params.push_back(before);

  Transaction tx(conn);
  Statement select;
  select.sql("SELECT * FROM ").name(table).sql(" WHERE ");
  add_range(select, watermark, low.has_value());
  select.sql(" ORDER BY ").name(watermark);
  if (options.delete_rows && conn.lock_rows_for_delete()) select.sql(" FOR UPDATE");
  conn.execute(select, params);
  std::vector<std::string> cols = conn.column_names();
  size_t wcol = 0;
  while (wcol < cols.size() && cols[wcol] != watermark) ++wcol;
  if (wcol == cols.size()) throw base::ValueError(base::text_literal(watermark) + " is not in list");

  // Export: rows stream into a private file beside the archive.
  base::TempFile export_file(dir, ".csv");
  ExportWriter writer(export_file);
  SqlValue wm_lo, wm_hi;
  int64_t n = 0;
  std::vector<SqlValue> row;
  int64_t batch = std::max<int64_t>(options.batch, 1);
  while (conn.fetch(row)) {
    writer.row(row);
    if (n == 0) wm_lo = row[wcol];
    wm_hi = row[wcol];
    ++n;
    if (n % batch == 0) writer.flush();
  }
  if (n == 0) {
    log("  nothing cold to archive for " + table + " (< " + text_form(before) + ")");
    base::Json r = base::Json::object();
    r["table"] = table;
    r["action"] = "noop";
    r["rows"] = 0;
    return r;
  }
  writer.flush();
  export_file.close();
  const uint64_t csv_bytes = writer.bytes();
  const std::string csv_sha = writer.hex_digest();

  const std::string stamp = sha1_hex(table + ":" + text_form(wm_lo) + ":" + text_form(wm_hi)).substr(0, 12);
  const std::string kz9_name = table + "__" + stamp + ".kz9";
  const std::string kz9_path = join(out_dir, kz9_name);
  const std::string sidecar = kz9_bridges::sidecar_path(kz9_path);

  // The export has no header row: its first row is always data.
  kz9::CodecFactory factory = [&](const std::string& domain, const kz9::MakeCodecOptions& mo) {
    at("compress");
    kz9::MakeCodecOptions o = mo;
    o.quote_aware = true;
    kz9::CodecPtr codec = kz9::make_codec(domain, o);
    if (auto* t = dynamic_cast<qcsv_codec::QueryableColumnar*>(codec.get())) t->guess_header = false;
    return codec;
  };
  kz9::CompressOptions co;
  co.stream = true;  // the table codec's bounded-memory pipeline
  co.preset = 9;
  co.delimiter = ",";
  co.backend = kz9::B_XZ;
  co.row_group = options.row_group;
  co.quiet = true;
  kz9::CompressInput in;
  in.path = export_file.path();
  const uint64_t kz9_bytes = kz9::run_compress(factory, "qcolumnar", std::move(in), kz9_path, co).written;

  base::TempFile check(dir, ".chk");
  check.close();
  {
    PrivateFiles private_files;
    kz9::decompress(kz9_path, check.path());
  }
  if (file_sha256(check.path()) != csv_sha) {
    ::unlink(kz9_path.c_str());
    throw base::RuntimeError("archive failed byte-exact verification; source left intact");
  }
  check.remove();
  export_file.remove();

  base::Json side = base::Json::object();
  side["columns"] = base::Json::array();
  for (const auto& c : cols) side["columns"].push_back(base::Json{{"name", c}});
  side["rows"] = n;
  side["header"] = false;
  base::write_file_atomic(sidecar, base::dump_json(side, base::kSpacedJson), base::Durability::kDurable);
  // Archive, sidecar and their directory reach the disk before any row
  // leaves the source.
  base::flush_to_disk(kz9_path);
  base::flush_to_disk(dir);

  int64_t deleted = 0;
  if (options.delete_rows) {
    Statement del;
    del.sql("DELETE FROM ").name(table).sql(" WHERE ");
    add_range(del, watermark, low.has_value());
    conn.execute(del, params);
    deleted = conn.row_count();
    if (deleted != n)
      throw base::RuntimeError("DELETE matched " + std::to_string(deleted) + " rows where " + std::to_string(n) +
                               " were archived; rolled back, source left intact");
    at("deleted");
  }

  base::Json rec = base::Json::object();
  rec["table"] = table;
  rec["watermark"] = watermark;
  rec["action"] = "archived";
  rec["rows"] = n;
  rec["wm_low"] = to_json(wm_lo);
  rec["wm_high"] = to_json(wm_hi);
  rec["before"] = to_json(before);
  rec["csv_bytes"] = csv_bytes;
  rec["kz9_bytes"] = kz9_bytes;
  rec["ratio"] = base::round_decimals(static_cast<double>(csv_bytes) / static_cast<double>(std::max<uint64_t>(kz9_bytes, 1)), 3);
  rec["kz9"] = kz9_name;
  rec["deleted_from_source"] = deleted;
  rec["sha256"] = csv_sha;
  rec["ts"] = static_cast<int64_t>(std::time(nullptr));
  // The record is on the disk before the commit: a crash between the two
  // leaves the rows in the table and in a recorded archive.
  _append_ledger(out_dir, rec);
  at("ledger");
  tx.commit();

  std::string line = "  archived " + base::group(n) + " rows of " + table + " [" + text_form(wm_lo) + ".." +
                     text_form(wm_hi) + "] -> " + kz9_name + " (" + base::float_repr(rec["ratio"].get<double>()) +
                     "x)";
  if (options.delete_rows) line += "  [deleted " + std::to_string(deleted) + " from source]";
  log(line);
  return rec;
}

std::vector<std::string> list_archives(const std::string& out_dir, const std::string& table) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(out_dir.empty() ? "." : out_dir, ec);
  if (ec) return {};
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    if (is_archive_name(name, table)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());  // byte order of UTF-8 is code-point order
  std::vector<std::string> paths;
  for (const auto& n : names) paths.push_back(join(out_dir, n));
  return paths;
}

QueryOutput query(const std::string& out_dir, const std::string& table, const NamedPredicates& where,
                  const std::optional<std::vector<std::string>>& select, int64_t limit) {
  QueryOutput out;
  const bool project = select && !select->empty();
  for (const std::string& path : list_archives(out_dir, table)) {
    kz9_readers::KZ9Reader reader(path);
    std::optional<base::Json> side = kz9_bridges::load_schema(path);
    std::vector<std::string> names;
    if (side && side->is_object() && !side->empty() && side->contains("header") && (*side)["header"].is_boolean() &&
        !(*side)["header"].get<bool>()) {
      auto cols = side->find("columns");
      if (cols == side->end()) throw base::KeyError("columns");
      for (const auto& c : *cols) {
        auto name = c.is_object() ? c.find("name") : c.end();
        if (!c.is_object() || name == c.end()) throw base::KeyError("name");
        names.push_back(name->is_string() ? name->get<std::string>() : base::dump_json(*name, base::kSpacedJson));
      }
    } else {
      names = reader.column_names().value_or(std::vector<std::string>{});
    }
    if (out.columns.empty()) out.columns = names;
    std::map<std::string, int64_t> pos;
    for (size_t i = 0; i < names.size(); ++i) pos[names[i]] = static_cast<int64_t>(i);
    auto position = [&](const std::string& name) {
      auto it = pos.find(name);
      if (it == pos.end()) throw base::KeyError(name);
      return it->second;
    };
    kz9::Predicates preds;
    for (const auto& [name, p] : where) preds.emplace_back(position(name), p);
    kz9::Projection proj;
    if (project) {
      proj.emplace();
      for (const auto& name : *select) proj->push_back(position(name));
    }
    // An archive whose rows all span lines (cells with line breaks) holds
    // them verbatim and has no columns to scan: it matches nothing.
    kz9::QueryResult r;
    if (reader.kind() == "qcolumnar" && reader.meta().ncols == 0) {
      r.stats.set("matched", 0);
      r.stats.set("bytes_read", 0);
      r.stats.set("total_block_bytes", 0);
    } else {
      r = reader.scan(preds, proj);
    }
    base::Json stats = base::Json::object();
    stats["file"] = base::base_name(path);
    stats["matched"] = stat_or_null(r.stats, "matched");
    stats["bytes_read"] = stat_or_null(r.stats, "bytes_read");
    stats["total_block_bytes"] = stat_or_null(r.stats, "total_block_bytes");
    out.files.push_back(stats);
    for (auto& row : r.rows) {
      out.rows.push_back(std::move(row));
      if (static_cast<int64_t>(out.rows.size()) >= limit) {
        if (project) {
          std::vector<std::string> cols;
          for (int64_t p : *proj) {
            if (p >= static_cast<int64_t>(out.columns.size())) throw base::IndexError("list index out of range");
            cols.push_back(out.columns[static_cast<size_t>(p)]);
          }
          out.columns = cols;
        }
        return out;
      }
    }
  }
  if (project) out.columns = *select;
  return out;
}

}  // namespace sqlarchiver
