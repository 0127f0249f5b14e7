#include "table/live.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "agents/ledger/run_dir.h"
#include "core/program.h"
#include "core/args/args.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace kz9_live {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBlock = size_t{1} << 20;  // bytes asked of standard input per read

// Interrupt state shared with the signal handler.
volatile sig_atomic_t g_interrupted = 0;  // the reading loop is to end
volatile sig_atomic_t g_final = 0;        // past the loop: an interrupt ends the program now
int g_wake[2] = {-1, -1};                 // self-pipe: the handler makes it readable
char g_batch_path[4096];                  // the batch file of the seal in progress ("" when none)
char g_run_dir[4096];                     // the run's folder of batch files ("" when none)

extern "C" void on_interrupt(int sig) {
  int saved = errno;
  if (g_final) {
    // Outside the loop the interrupt is not caught: leave no batch file
    // behind and end as the signal would. A compress child still running
    // writes only its private ".part" file, which the next writer removes.
    if (g_batch_path[0]) ::unlink(g_batch_path);
    if (g_run_dir[0]) ::rmdir(g_run_dir);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  g_interrupted = 1;
  char one = 1;
  ssize_t r = ::write(g_wake[1], &one, 1);
  (void)r;
  errno = saved;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Written before the handler may read it; a path too long is simply not
// removed by an interrupt that ends the program.
template <size_t N>
void set_path(char (&into)[N], const std::string& p) {
  if (p.size() < N) {
    std::memcpy(into, p.c_str(), p.size() + 1);
  } else {
    into[0] = '\0';
  }
}
void set_batch_path(const std::string& p) { set_path(g_batch_path, p); }

// Writes `text` to `out`. A line that did not reach it ends the reading
// loop as an interrupt does: what was read is still sealed, and the program
// then fails, saying why the output was lost.
void write_out(std::FILE* out, const std::string& text, bool flush) {
  std::fwrite(text.data(), 1, text.size(), out);
  if (flush) std::fflush(out);
  if (std::ferror(out)) g_interrupted = 1;
}

// One run's state: the open batch and the totals.
class Ingest {
 public:
  Ingest(kz9_table::AppendableTable& table, const LiveOptions& o, std::FILE* out)
      : table_(table), o_(o), out_(out), run_dir_(std::filesystem::temp_directory_path().string(), std::string(base::kLiveRunHead)) {
    set_path(g_run_dir, run_dir_.path());
  }
  ~Ingest() { g_run_dir[0] = '\0'; }

  // Adds one line (with its "\n", if any).
  void add(const char* p, size_t n) {
    batch_.append(p, n);
    ++lines_;
  }
  bool due() const {
    if (lines_ == 0) return false;
    if (lines_ >= o_.batch_lines) return true;
    return seconds_since(t_batch_) >= o_.batch_secs;
  }
  void seal();
  const LiveTotals& totals() const { return totals_; }

 private:
  kz9_table::AppendableTable& table_;
  const LiveOptions& o_;
  std::FILE* out_;
  // Where batch files are written: a folder of this run in the system
  // temporary folder. A run killed outright leaves it, with the batch it
  // was sealing; the next run removes the folders of runs that are gone.
  kz9_agents::RunDir run_dir_;
  std::string batch_;                // the open batch, bytes as read
  int64_t lines_ = 0;                // lines in batch_
  LiveTotals totals_;
  Clock::time_point t0_ = Clock::now();       // start of the run
  Clock::time_point t_batch_ = t0_;           // end of the last seal, or t0_
};

void Ingest::seal() {
  if (lines_ == 0) return;
  base::Json rec;
  {
    // The batch file is the run's own: a failure to write it (no room in
    // the temporary folder) is said of the table it is for.
    base::TempFile file(run_dir_.path(), ".batch", table_.dir());
    set_batch_path(file.path());
    try {
      file.write(batch_);
      file.close();
      // Only the stream's first lines may begin with a header row (a
      // table that has its header takes it only when it is that header):
      // every later batch starts in the middle of the stream, so its first
      // row is data, whatever it holds.
      rec = table_.append_csv(file.path(), totals_.rows > 0 ? std::optional<bool>(false) : std::nullopt);
    } catch (...) {
      g_batch_path[0] = '\0';
      throw;  // the TempFile goes with the unwinding
    }
    g_batch_path[0] = '\0';
  }
  totals_.rows += rec.at("rows").get<int64_t>();
  totals_.bytes_in += static_cast<int64_t>(batch_.size());
  totals_.bytes_out += rec.at("bytes").get<int64_t>();
  // The batch is in the table: start the next one before anything else,
  // so nothing can append it twice.
  batch_.clear();
  if (batch_.capacity() > 4 * kReadBlock && o_.batch_lines > 1) batch_.shrink_to_fit();
  lines_ = 0;
  if (!o_.quiet) write_out(out_, status_line(rec.at("id").get<int64_t>(), totals_, seconds_since(t0_)), true);
  t_batch_ = Clock::now();
}

// Fills the batch from `in_fd` until the end of the stream or an
// interrupt. Complete lines already read are kept when an interrupt ends
// the loop; a partial last line is kept only at the end of the stream.
void read_loop(int in_fd, Ingest& ingest) {
  std::string buf(kReadBlock, '\0');
  std::string partial;  // a line whose "\n" has not arrived yet
  while (!g_interrupted) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    int pr = ::poll(fds, 2, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      base::raise_errno(errno, "<stdin>");
    }
    if (g_interrupted) break;
    ssize_t n = ::read(in_fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      base::raise_errno(errno, "<stdin>");
    }
    if (n == 0) {
      if (!partial.empty()) {
        ingest.add(partial.data(), partial.size());
        partial.clear();
        if (ingest.due()) ingest.seal();
      }
      return;
    }
    const char* p = buf.data();
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!nl) {
        partial.append(p, static_cast<size_t>(end - p));
        break;
      }
      const size_t len = static_cast<size_t>(nl + 1 - p);
      if (partial.empty()) {
        ingest.add(p, len);
      } else {
        partial.append(p, len);
        ingest.add(partial.data(), partial.size());
        partial.clear();
      }
      p = nl + 1;
      // After an interrupt the lines of this block are still kept, for
      // the final seal.
      if (!g_interrupted && ingest.due()) ingest.seal();
    }
  }
}

// What makes `o` unusable, checked before the table is opened or a byte
// is read: a value refused only at the first seal would lose the lines read
// until then.
std::optional<std::string> option_problem(const LiveOptions& o) {
  if (o.row_group && *o.row_group < 0)
    return "argument --row-group: must not be negative, got " + std::to_string(*o.row_group);
  return std::nullopt;
}

}  // namespace

std::string status_line(int64_t id, const LiveTotals& t, double elapsed_secs) {
  const double ratio = static_cast<double>(t.bytes_in) / static_cast<double>(std::max<int64_t>(t.bytes_out, 1));
  const double rate = std::nearbyint(static_cast<double>(t.rows) / std::max(elapsed_secs, 1e-9));
  return "\r  sealed seg " + std::to_string(id) + ": " + base::group(t.rows) + " rows total, " +
         base::group(t.bytes_in) + " -> " + base::group(t.bytes_out) + " B (" + base::fixed(ratio, 1) + "x), " +
         base::group(static_cast<int64_t>(rate)) + " rows/s, queryable NOW\n";
}

std::string closing_line(int64_t rows, int64_t segments, bool chain_ok) {
  return "\nstream ended: " + base::group(rows) + " rows in " + std::to_string(segments) +
         " segment(s); chain verified: " + (chain_ok ? "True" : "False") + "\n";
}

void install_interrupt_handler() {
  if (g_wake[0] >= 0) return;
  if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) base::raise_errno(errno, "pipe");
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocked call returns and the loop looks at the flag
  ::sigaction(SIGINT, &sa, nullptr);
}

std::unique_ptr<kz9_table::AppendableTable> run(const LiveOptions& options, int in_fd, std::FILE* out) {
  if (auto problem = option_problem(options)) throw base::ValueError(*problem);
  auto table = std::make_unique<kz9_table::AppendableTable>(options.table_dir, options.row_group);
  // One writer per table: a second kz9_live is refused before it reads a
  // line, and so is a table whose segment list is not its history's.
  table->lock_writer();
  table->require_chain();
  // Nor is a line read for a table no batch could be appended to: its
  // next segment id is read now, as every seal reads it.
  table->next_free_id();
  g_final = 0;
  g_interrupted = 0;
  install_interrupt_handler();
  Ingest ingest(*table, options, out);
  read_loop(in_fd, ingest);
  g_final = 1;
  ingest.seal();
  if (!options.quiet && !std::ferror(out)) {
    const int64_t segments = static_cast<int64_t>(table->manifest().at("segments").size());
    write_out(out, closing_line(ingest.totals().rows, segments, table->verify_chain()), false);
  }
  return table;
}

int run_program(const std::vector<std::string>& argv) {
  using kz9_args::ArgKind;
  kz9_args::Grammar g;
  g.prog = "kz9_live";
  g.args = {
      {"table_dir", ArgKind::Positional, std::monostate{}, {}, "the table's folder (made when missing)"},
      {.name = "--batch-lines",
       .kind = ArgKind::Int,
       .def = int64_t{50000},
       .help = "seal the batch once it holds this many lines (default 50000)",
       .min = 1},
      // 0 seals every line as it comes; the open batch lives only in
      // memory, so a window beyond a day is no durability at all.
      {.name = "--batch-secs",
       .kind = ArgKind::Real,
       .def = 30.0,
       .help = "seal the batch when a line arrives this many seconds or more after the last seal; 0 seals every "
               "line as it comes (default 30, at most 86400)",
       .min = 0,
       .max = 86400},
      // 0 leaves the size to the codec, as no --row-group does.
      {.name = "--row-group",
       .kind = ArgKind::Int,
       .def = std::monostate{},
       .help = "rows per row group of each segment (default, and 0: the codec's own size)",
       .min = 0},
  };
  return base::run_program([&]() -> int {
    kz9_args::Args a = kz9_args::parse_args(g, argv);
    LiveOptions o;
    o.table_dir = a.text("table_dir");
    o.batch_lines = *a.integer("batch_lines");
    o.batch_secs = *a.real("batch_secs");
    o.row_group = a.integer("row_group");
    run(o);
    return 0;
  });
}

}  // namespace kz9_live
