/*
 * Runs SQL on one in-memory DuckDB connection and hands results back as rows of text, as a table
 * or as a stream of batches. Callers' statements go through run(), which returns a result the
 * caller must destroy or throws with a message that shown() has reworded. rows() reads plain types
 * straight from the result and sends the others back through DuckDB to be cast to text; table()
 * and stream() both read chunks through ResultBatches. Descriptors opened by literal_file() stay
 * in the session, since later statements and shown() both depend on their numbers.
 */
#include "bridges/duckdb_session.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>

#include "core/errors.h"

namespace kz9_bridges {
namespace {

[[noreturn]] void fail(const std::string& what) { throw base::RuntimeError(what); }

// Turns DuckDB's error object into an exception; null counts as success. The message belongs to
// the object, so it is copied before the object is destroyed, and only then thrown.
void check(duckdb_error_data e) {
  if (e == nullptr) return;
  bool bad = duckdb_error_data_has_error(e);
  std::string msg = bad ? duckdb_error_data_message(e) : "";
  duckdb_destroy_error_data(&e);
  if (bad) fail(msg);
}

// Types whose values the result's own text reading prints; the others
// (lists, structs, maps, unions, enums, UUIDs, blobs, zoned times, the
// NULL type, ...) have no text there.
bool has_value_text(duckdb_type t) {
  switch (t) {
    case DUCKDB_TYPE_BOOLEAN:
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT:
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE:
    case DUCKDB_TYPE_DATE:
    case DUCKDB_TYPE_TIME:
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_HUGEINT:
    case DUCKDB_TYPE_UHUGEINT:
    case DUCKDB_TYPE_DECIMAL:
    case DUCKDB_TYPE_INTERVAL:
    case DUCKDB_TYPE_VARCHAR:
      return true;
    default:
      return false;
  }
}

// Every value of a result whose columns all have value text (absent for NULL).
std::vector<std::vector<std::optional<std::string>>> value_texts(duckdb_result& res) {
  idx_t cols = duckdb_column_count(&res), n = duckdb_row_count(&res);
  std::vector<std::vector<std::optional<std::string>>> out(n, std::vector<std::optional<std::string>>(cols));
  for (idx_t r = 0; r < n; ++r)
    for (idx_t c = 0; c < cols; ++c) {
      if (duckdb_value_is_null(&res, c, r)) continue;
      duckdb_string v = duckdb_value_string(&res, c, r);
      if (v.data == nullptr) fail("DuckDB gave no text for a value of column " + std::to_string(c));
      out[r][c] = std::string(v.data, v.size);
      // DuckDB allocated this text, so its own duckdb_free must release it once copied.
      duckdb_free(v.data);
    }
  return out;
}

// A result handed to DuckDB's Arrow scan chunk by chunk, its columns named
// c0, c1, ... (a result may repeat a name; a table may not).
struct ResultStream {
  duckdb_result* res;
  duckdb_arrow_options opts = nullptr;
  std::vector<duckdb_logical_type> types;
  std::vector<std::string> names;
  std::string error;

  explicit ResultStream(duckdb_result* r) : res(r), opts(duckdb_result_get_arrow_options(r)) {
    for (idx_t c = 0; c < duckdb_column_count(r); ++c) {
      types.push_back(duckdb_column_logical_type(r, c));
      names.push_back("c" + std::to_string(c));
    }
  }
  ~ResultStream() {
    for (auto& t : types) duckdb_destroy_logical_type(&t);
    if (opts) duckdb_destroy_arrow_options(&opts);
  }
  // 0, or an errno value with the message kept for get_last_error.
  int failed(duckdb_error_data e) {
    // Destroys e in both cases, so the message is copied into error first; last_error() then hands
    // out a pointer into that copy.
    if (e == nullptr) return 0;
    const bool bad = duckdb_error_data_has_error(e);
    if (bad) error = duckdb_error_data_message(e);
    duckdb_destroy_error_data(&e);
    return bad ? EIO : 0;
  }
  static ResultStream* of(ArrowArrayStream* s) { return static_cast<ResultStream*>(s->private_data); }
  static int get_schema(ArrowArrayStream* s, ArrowSchema* out) {
    ResultStream* r = of(s);
    std::vector<const char*> n;
    for (const auto& name : r->names) n.push_back(name.c_str());
    return r->failed(duckdb_to_arrow_schema(r->opts, r->types.data(), n.data(), n.size(), out));
  }
  static int get_next(ArrowArrayStream* s, ArrowArray* out) {
    ResultStream* r = of(s);
    duckdb_data_chunk chunk = duckdb_fetch_chunk(*r->res);
    if (chunk == nullptr) {
      std::memset(out, 0, sizeof *out);  // released array: the end of the stream
      return 0;
    }
    duckdb_error_data e = duckdb_data_chunk_to_arrow(r->opts, chunk, out);
    duckdb_destroy_data_chunk(&chunk);
    return r->failed(e);
  }
  static const char* last_error(ArrowArrayStream* s) { return of(s)->error.c_str(); }
  // The stream and its ResultStream are locals of rows(), so nothing is freed here; a null release
  // pointer is how the Arrow C interface marks a released struct.
  static void release(ArrowArrayStream* s) { s->release = nullptr; }
};

}  // namespace

// Doubling keeps a quote inside the name from ending the identifier: a"b becomes "a""b".
std::string quote_ident(const std::string& name) {
  std::string q = "\"";
  for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

std::string quote_literal(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

// The destructor does not run when a constructor throws, so each failure below closes by hand
// whatever is already open.
DuckSession::DuckSession(int threads) {
  duckdb_config config = nullptr;
  if (duckdb_create_config(&config) != DuckDBSuccess) fail("cannot create a DuckDB configuration");
  duckdb_set_config(config, "autoinstall_known_extensions", "false");
  duckdb_set_config(config, "autoload_known_extensions", "false");
  if (threads > 0) duckdb_set_config(config, "threads", std::to_string(threads).c_str());
  char* err = nullptr;
  duckdb_state st = duckdb_open_ext(nullptr, &db_, config, &err);
  duckdb_destroy_config(&config);
  if (st != DuckDBSuccess) {
    std::string msg = err ? err : "cannot open DuckDB";
    duckdb_free(err);
    fail(msg);
  }
  if (duckdb_connect(db_, &con_) != DuckDBSuccess) {
    duckdb_close(&db_);
    fail("cannot connect to DuckDB");
  }
  try {
    // Times with a zone then print the same on every machine, whatever its local zone.
    exec("SET TimeZone = 'UTC'");
  } catch (...) {
    duckdb_disconnect(&con_);
    duckdb_close(&db_);
    throw;
  }
}

DuckSession::~DuckSession() {
  duckdb_disconnect(&con_);
  duckdb_close(&db_);
}

// Without parameters or streaming the text is run directly; otherwise it is prepared, bound and
// executed. On success the caller owns the result and must destroy it; on failure it is destroyed
// here, after its message has been copied, because the message lives inside it.
duckdb_result DuckSession::run(const std::string& sql, const std::vector<std::string>& params, bool streaming) {
  duckdb_result res;
  if (params.empty() && !streaming) {
    if (duckdb_query(con_, sql.c_str(), &res) != DuckDBSuccess) {
      std::string msg = duckdb_result_error(&res) ? duckdb_result_error(&res) : "query failed";
      duckdb_destroy_result(&res);
      fail(shown(msg));
    }
    return res;
  }
  duckdb_prepared_statement stmt = nullptr;
  if (duckdb_prepare(con_, sql.c_str(), &stmt) != DuckDBSuccess) {
    // A failed prepare still leaves a statement object that holds the error text, so it is read
    // first and destroyed after.
    std::string msg = duckdb_prepare_error(stmt) ? duckdb_prepare_error(stmt) : "prepare failed";
    duckdb_destroy_prepare(&stmt);
    fail(shown(msg));
  }
  for (size_t i = 0; i < params.size(); ++i) duckdb_bind_varchar(stmt, i + 1, params[i].c_str());
  duckdb_state st = streaming ? duckdb_execute_prepared_streaming(stmt, &res) : duckdb_execute_prepared(stmt, &res);
  // The result does not need the statement any more, so one destroy here serves success and
  // failure alike.
  duckdb_destroy_prepare(&stmt);
  if (st != DuckDBSuccess) {
    std::string msg = duckdb_result_error(&res) ? duckdb_result_error(&res) : "query failed";
    duckdb_destroy_result(&res);
    fail(shown(msg));
  }
  return res;
}

// The checks use fstat() on the open descriptor, not the path, so they describe the very file
// DuckDB will read even if the path is replaced meanwhile.
std::string DuckSession::literal_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer before it is refused.
  base::UniqueFd fd = base::open_fd(path, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) base::raise_errno(errno, path);
  // open() with O_RDONLY succeeds on a directory, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) base::raise_errno(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw base::OSError("not a regular file: '" + path + "'");
  // Built before fd is moved away on the next line; descriptor 7 gives /proc/self/fd/7.
  std::string via = "/proc/self/fd/" + std::to_string(fd.get());
  literal_.emplace_back(std::move(fd), path);
  return via;
}

// Replaces the descriptor names of all open files, one file at a time. For descriptor 5,
// "/proc/self/fd/5" is replaced but "/proc/self/fd/52" is left, because a digit follows the match.
std::string DuckSession::shown(std::string message) const {
  for (const auto& [fd, path] : literal_) {
    const std::string via = "/proc/self/fd/" + std::to_string(fd.get());
    for (size_t at = message.find(via); at != std::string::npos; at = message.find(via, at)) {
      const size_t end = at + via.size();
      if (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end]))) {
        at = end;  // another descriptor whose number starts with this one's
        continue;
      }
      message.replace(at, via.size(), path);
      // Continues after the inserted path, so a path that itself contains the descriptor name is
      // not replaced again without end.
      at += path.size();
    }
  }
  return message;
}

void DuckSession::exec(const std::string& sql, const std::vector<std::string>& params) {
  duckdb_result res = run(sql, params);
  duckdb_destroy_result(&res);
}

std::vector<std::vector<std::optional<std::string>>> DuckSession::rows(const std::string& sql,
                                                                       const std::vector<std::string>& params) {
  duckdb_result res = run(sql, params);
  struct ResultGuard {
    duckdb_result* r;
    ~ResultGuard() { duckdb_destroy_result(r); }
  } guard{&res};
  // One column without value text is enough to send the whole result through the cast below.
  bool direct = true;
  for (idx_t c = 0; c < duckdb_column_count(&res); ++c) direct = direct && has_value_text(duckdb_column_type(&res, c));
  if (direct) return value_texts(res);

  // DuckDB's own cast to VARCHAR prints every other type: the result goes
  // back in as an Arrow scan and comes out as text.
  static std::atomic<uint64_t> serial{0};
  // The counter is shared by all sessions of the process, so no two calls use the same view name.
  const std::string view = "__kz9_print_" + std::to_string(serial++);
  // Locals are destroyed in reverse order, and the code relies on it: the text result goes first,
  // then the view is dropped, then the source it reads from, and last the original result.
  ResultStream source(&res);
  ArrowArrayStream stream{ResultStream::get_schema, ResultStream::get_next, ResultStream::last_error,
                          ResultStream::release, &source};
  struct ViewGuard {
    DuckSession* s;
    std::string view;
    ~ViewGuard() {
      // Queried directly instead of through exec(), which throws on failure; an exception leaving
      // a destructor would end the program.
      duckdb_result r;
      duckdb_query(s->con(), ("DROP VIEW IF EXISTS " + quote_ident(view)).c_str(), &r);
      duckdb_destroy_result(&r);
    }
  } drop{this, view};
  if (duckdb_arrow_scan(con_, view.c_str(), reinterpret_cast<duckdb_arrow_stream>(&stream)) != DuckDBSuccess)
    fail(source.error.empty() ? "DuckDB refused to print the result" : source.error);
  // COLUMNS(*) applies the cast to every column, so the second result is all VARCHAR and
  // value_texts() can read it.
  duckdb_result text = run("SELECT CAST(COLUMNS(*) AS VARCHAR) FROM " + quote_ident(view), {});
  ResultGuard text_guard{&text};
  return value_texts(text);
}

namespace {

// A result's chunks as Arrow record batches, one per chunk, fetched as
// they are asked for.
class ResultBatches final : public BatchSource {
 public:
  // Takes over `res`; `shown` words DuckDB's messages as the session does.
  ResultBatches(duckdb_result res, std::function<std::string(std::string)> shown)
      : res_(res), opts_(duckdb_result_get_arrow_options(&res_)), shown_(std::move(shown)) {
    // The destructor is not run if this constructor throws, so the catch frees what was taken
    // over, including the result.
    try {
      const idx_t cols = duckdb_column_count(&res_);
      std::vector<const char*> names;
      for (idx_t c = 0; c < cols; ++c) {
        types_.push_back(duckdb_column_logical_type(&res_, c));
        names.push_back(duckdb_column_name(&res_, c));
      }
      ArrowSchema schema;
      check(duckdb_to_arrow_schema(opts_, types_.data(), names.data(), cols, &schema));
      fields_ = std::make_shared<const std::vector<Field>>(import_fields(schema));
      schema.release(&schema);
    } catch (...) {
      release();
      throw;
    }
  }
  ~ResultBatches() override { release(); }
  ResultBatches(const ResultBatches&) = delete;
  ResultBatches& operator=(const ResultBatches&) = delete;

  std::shared_ptr<const std::vector<Field>> fields() const override { return fields_; }
  std::optional<RecordBatch> next() override {
    duckdb_data_chunk chunk = duckdb_fetch_chunk(res_);
    if (chunk == nullptr) {
      // The end, or a failure met while the result was being computed.
      if (const char* err = duckdb_result_error(&res_)) fail(shown_(err));
      return std::nullopt;
    }
    ArrowArray arr;
    duckdb_error_data e = duckdb_data_chunk_to_arrow(opts_, chunk, &arr);
    duckdb_destroy_data_chunk(&chunk);
    check(e);
    SharedArray shared = adopt_array(&arr);
    // Read before shared is moved into the batch; within one call the order of the arguments is
    // not fixed.
    const int64_t len = shared->length;
    return RecordBatch(fields_, std::move(shared), 0, len);
  }

 private:
  // Runs once per object: from the constructor's catch or from the destructor, never both.
  void release() {
    for (auto& t : types_) duckdb_destroy_logical_type(&t);
    if (opts_) duckdb_destroy_arrow_options(&opts_);
    duckdb_destroy_result(&res_);
  }

  // Must stay declared before opts_, whose initializer already reads it.
  duckdb_result res_;
  duckdb_arrow_options opts_ = nullptr;
  std::function<std::string(std::string)> shown_;
  std::vector<duckdb_logical_type> types_;
  std::shared_ptr<const std::vector<Field>> fields_;
};

}  // namespace

Table DuckSession::table(const std::string& sql, const std::vector<std::string>& params) {
  ResultBatches result(run(sql, params), [this](std::string m) { return shown(std::move(m)); });
  return collect(result);
}

// The lambda keeps a pointer to this session, which next() uses to word errors after this call has
// returned.
std::unique_ptr<BatchSource> DuckSession::stream(const std::string& sql, const std::vector<std::string>& params) {
  return std::make_unique<ResultBatches>(run(sql, params, true), [this](std::string m) { return shown(std::move(m)); });
}

}  // namespace kz9_bridges
