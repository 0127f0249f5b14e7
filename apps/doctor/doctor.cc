#include "apps/doctor/doctor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "container/auto_select.h"
#include "container/compress_run.h"
#include "container/constants.h"
#include "core/args/args.h"
#include "core/errors.h"
#include "core/program.h"
#include "core/files.h"
#include "core/refusal.h"
#include "core/text.h"

namespace kz9_doctor {

namespace {

using Fd = base::UniqueFd;

// Reads up to `n` bytes at `offset`, retrying short reads; fewer only at the
// end of the file. The buffer starts at `expect` bytes and grows only while
// the file does, so a large `n` costs nothing on a small file.
base::Bytes read_at(int fd, uint64_t n, off_t offset, const std::string& path, uint64_t expect) {
  base::Bytes buf(static_cast<size_t>(std::min(n, expect)), '\0');
  size_t got = 0;
  for (;;) {
    if (got == buf.size()) {
      if (got >= n) break;
      buf.resize(static_cast<size_t>(std::min<uint64_t>(n, std::max<uint64_t>(2 * got, 1 << 20))));
    }
    ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      base::raise_errno(errno, path);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  return buf;
}

// The error kind an errno stands for ("FileNotFoundError", ...).
std::string os_kind(int err) {
  try {
    base::raise_os_error(err);
  } catch (const base::Error& e) {
    return e.kind();
  }
  return "OSError";
}

// Code points in valid UTF-8 text (continuation bytes are not counted).
size_t width(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string pad_left(std::string s, size_t w) {
  size_t n = width(s);
  if (n < w) s.append(w - n, ' ');
  return s;
}

std::string pad_right(const std::string& s, size_t w) {
  size_t n = width(s);
  return n < w ? std::string(w - n, ' ') + s : s;
}

// The first `n` code points of valid UTF-8 text.
std::string first_code_points(const std::string& s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((s[i] & 0xC0) != 0x80) {
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

// The path below `root` for display: undecodable bytes as \xNN.
std::string shown_path(const std::string& file, const std::string& root) {
  return base::display_name(base::relpath(file, root));
}


const char* const kHelpRate = "$/GB-month (default 0.023 = S3 standard)";
const char* const kHelpReport = "write a self-contained HTML report here";

}  // namespace

const std::set<std::string> SKIP_EXT = {".gz",  ".zst", ".xz",  ".zip", ".bz2", ".7z",  ".kz9",   ".png",
                                        ".jpg", ".jpeg", ".mp4", ".pdf", ".gif", ".woff", ".woff2"};

std::pair<base::Bytes, int64_t> _sample(const std::string& path, int64_t sample_bytes) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) base::raise_errno(errno, path);
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) base::raise_errno(errno, path);
  int64_t size = st.st_size;
  // A negative count reads the whole file, however long it has become.
  uint64_t want = sample_bytes < 0 ? UINT64_MAX : static_cast<uint64_t>(sample_bytes);
  base::Bytes data = read_at(f.get(), want, 0, path, static_cast<uint64_t>(size) + 1);
  if (size > static_cast<int64_t>(data.size())) {
    size_t lf = data.rfind('\n');
    if (lf != base::Bytes::npos && lf >= 1) data.resize(lf + 1);
  }
  return {std::move(data), size};
}

Record measure(const std::string& path, int64_t sample_mb) {
  return measure_with(kz9::registry_codec_factory(), path, sample_mb);
}

Record measure_with(const kz9::CodecFactory& factory, const std::string& path, int64_t sample_mb) {
  // A count beyond the 64-bit range reads everything, as a huge one would.
  int64_t bytes = sample_mb > INT64_MAX / kMiB ? INT64_MAX : sample_mb < INT64_MIN / kMiB ? -1 : sample_mb * kMiB;
  auto [sample, size] = _sample(path, bytes);
  // The sample is measured from memory, as `compress auto` measures a
  // whole input: the raw alternative starts before the trials and serves as
  // their raw trial, and the winning trial's encode (when the trial could
  // take the whole sample) is the compress's own; the compress still proves
  // what it keeps by decoding it. The container is written to a private
  // file, removed when it goes out of scope, on every path.
  base::TempFile out_file(base::temp_dir(), ".kz9");
  out_file.close();

  kz9::CompressOptions o;
  o.quiet = true;
  kz9::RawAlternative raw_alt = kz9::start_raw_alternative(sample, o, kz9::auto_trial_memory());
  std::optional<kz9::PriorEncode> prior;
  std::string domain = "log";
  try {
    kz9::Selection sel = kz9::auto_select_input_with(factory, sample, "size", {&raw_alt, &prior});
    domain = sel.domain;
    if (sel.delimiter && !sel.delimiter->empty()) o.delimiter = *sel.delimiter;
  } catch (const base::Error&) {
    // Selection failing leaves the generic log codec; the record shows "log".
  }

  Record r;
  r.file = path;
  r.size = size;
  kz9::CompressResult kept;
  try {
    kz9::CompressInput in;
    in.bytes = sample;
    in.name = base::base_name(path);
    in.raw = std::move(raw_alt);
    in.prior = std::move(prior);
    kept = kz9::run_compress(factory, domain, std::move(in), out_file.path(), o);
  } catch (const base::ProofRefused& refused) {
    base::print_refusal(refused);
    r.error = "did not verify (gate refused)";
    return r;
  } catch (const base::Error& e) {
    r.error = e.kind();
    return r;
  }

  const int64_t out = static_cast<int64_t>(kept.written);
  const bool raw = kept.codec_id == kz9::RAW_ID;
  r.sample = static_cast<int64_t>(sample.size());
  r.out = out;
  r.ratio = out != 0 ? static_cast<double>(sample.size()) / static_cast<double>(out) : 0.0;
  r.codec = domain;
  r.raw_fallback = raw;
  return r;
}

namespace {

// Walks one directory; returns false once the cap is reached.
bool walk_dir(const std::string& dir, int64_t max_files, std::vector<Candidate>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return true;  // an unlistable directory contributes nothing
  std::vector<std::string> files, subdirs;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    bool is_dir = e->d_type == DT_DIR;
    bool is_link = e->d_type == DT_LNK;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat ls, st;
      if (e->d_type == DT_UNKNOWN && ::lstat(path.c_str(), &ls) == 0) is_link = S_ISLNK(ls.st_mode);
      is_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) {
      files.push_back(std::move(name));
    } else if (!is_link && !base::is_temp_folder_name(name)) {
      // A writer's folder holds its temporaries, not the user's files.
      subdirs.push_back(std::move(path));
    }
  }
  ::closedir(d);
  std::sort(files.begin(), files.end(), base::code_point_less);
  for (const std::string& name : files) {
    if (SKIP_EXT.count(base::ascii_lower(base::extension(name)))) continue;
    std::string path = dir + "/" + name;
    struct stat st;
    Candidate c{path, 0, std::nullopt};
    if (::stat(path.c_str(), &st) != 0) {
      // A broken link is no regular file; anything else that stops the
      // sizing is shown as a failed row rather than aborting the scan.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      c.error = os_kind(errno);
    } else {
      if (!S_ISREG(st.st_mode) || st.st_size == 0) continue;
      c.size = st.st_size;
    }
    out.push_back(std::move(c));
    if (static_cast<int64_t>(out.size()) >= max_files) return false;
  }
  for (const std::string& sub : subdirs)
    if (!walk_dir(sub, max_files, out)) return false;
  return true;
}

}  // namespace

std::vector<Candidate> walk(const std::string& root, int64_t max_files) {
  std::vector<Candidate> out;
  // The root's own path is kept as given; joining adds one separator.
  std::string dir = root;
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  walk_dir(dir, max_files, out);
  return out;
}

std::vector<std::string> _candidates(const std::string& root, int64_t max_files) {
  std::vector<std::string> paths;
  for (Candidate& c : walk(root, max_files)) paths.push_back(std::move(c.path));
  return paths;
}

Totals totals(const std::vector<Record>& rows, double rate_storage) {
  Totals t;
  int64_t unmeasured = 0;
  for (const Record& r : rows) {
    t.total += r.size;
    if (!r.failed() && r.ratio && *r.ratio != 0.0) {
      t.est_after += static_cast<double>(r.size) / *r.ratio;
    } else {
      unmeasured += r.size;
    }
  }
  t.est_after += static_cast<double>(unmeasured);
  double diff = static_cast<double>(t.total) - t.est_after;
  double saved = diff > 0 ? diff : 0.0;
  t.yearly = saved / 1e9 * rate_storage * 12;
  return t;
}

std::string dollars(double yearly) {
  if (std::isnan(yearly)) return "nan";
  if (std::isinf(yearly)) return yearly < 0 ? "-inf" : "inf";
  // Grouped from the %.0f text: the value may not fit a 64-bit integer.
  std::string digits = base::fixed(yearly, 0);
  std::string sign;
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return sign + out;
}

std::string header_line() {
  return pad_left("file", 50) + " " + pad_right("size", 10) + " " + pad_right("codec", 9) + " " +
         pad_right("sample ratio", 12) + "  note";
}

std::string table_row(const std::string& root, const Record& r) {
  std::string line = pad_left(first_code_points(shown_path(r.file, root), 50), 50) + " " +
                     pad_right(base::group(r.size), 10) + " ";
  if (r.failed()) {
    line += pad_right("-", 9) + " " + pad_right("-", 12) + "  " + *r.error;
  } else {
    line += pad_right(r.codec.value_or(""), 9) + " " + pad_right(base::fixed(r.ratio.value_or(0.0), 2), 11) + "x" +
            "  " + (r.raw_fallback.value_or(false) ? "ties xz -- no structural win" : "measured");
  }
  return line;
}

std::string summary_lines(size_t files, const Totals& t, double elapsed, int64_t sample_mb, double rate_storage) {
  return "scanned " + std::to_string(files) + " file(s), " + base::fixed(static_cast<double>(t.total) / 1e9, 3) +
         " GB in " + base::fixed(elapsed, 0) + "s (sample=" + std::to_string(sample_mb) +
         " MB/file -- ratios measured, totals extrapolated)\n" + "projected after KZ-9: " +
         base::fixed(t.est_after / 1e9, 3) + " GB  -> ~$" + dollars(t.yearly) + "/yr storage at $" +
         base::float_repr(rate_storage) + "/GB-mo (assumption)\n";
}

std::vector<Record> scan(const std::string& root, int64_t sample_mb, int64_t max_files, double rate_storage,
                         const std::optional<std::string>& report) {
  return scan_with(kz9::registry_codec_factory(), root, sample_mb, max_files, rate_storage, report);
}

std::vector<Record> scan_with(const kz9::CodecFactory& factory, const std::string& root, int64_t sample_mb,
                              int64_t max_files, double rate_storage, const std::optional<std::string>& report) {
  std::vector<Candidate> cands = walk(root, max_files);
  auto start = std::chrono::steady_clock::now();
  // One self-overwriting progress line, only for a person watching.
  bool progress = ::isatty(STDERR_FILENO) != 0;
  std::vector<Record> rows;
  rows.reserve(cands.size());
  for (size_t i = 0; i < cands.size(); ++i) {
    const Candidate& c = cands[i];
    if (progress) {
      std::cerr << "\r\033[Kmeasuring " << (i + 1) << "/" << cands.size() << ": " << shown_path(c.path, root)
                << std::flush;
    }
    if (c.error) {
      rows.push_back(Record{c.path, c.size, {}, {}, {}, {}, {}, c.error});
      continue;
    }
    try {
      rows.push_back(measure_with(factory, c.path, sample_mb));
    } catch (const base::OSError& e) {
      // The file vanished or became unreadable since the walk saw it.
      rows.push_back(Record{c.path, c.size, {}, {}, {}, {}, {}, std::string(e.kind())});
    }
  }
  if (progress) std::cerr << "\r\033[K" << std::flush;

  Totals t = totals(rows, rate_storage);
  std::string out = header_line() + "\n";
  for (const Record& r : rows) out += table_row(root, r) + "\n";
  std::cout << out;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "\n" << summary_lines(rows.size(), t, elapsed, sample_mb, rate_storage) << std::flush;
  if (report && !report->empty()) {
    _write_html(*report, root, rows, t.total, t.est_after, t.yearly, rate_storage, sample_mb);
    std::cout << "report written: " << *report << "\n" << std::flush;
  }
  return rows;
}

std::string render_html(const std::string& root, const std::vector<Record>& rows, int64_t total, double est_after,
                        double yearly, double rate, int64_t sample_mb) {
  std::string body;
  for (const Record& r : rows) {
    body += "<tr><td>" + base::html_escape(shown_path(r.file, root)) + "</td><td>" + base::group(r.size) + "</td>";
    if (r.failed()) {
      body += "<td>-</td><td>-</td><td>" + base::html_escape(*r.error) + "</td>";
    } else {
      if (!r.codec) throw base::KeyError("codec");
      if (!r.ratio) throw base::KeyError("ratio");
      if (!r.raw_fallback) throw base::KeyError("raw_fallback");
      if (!r.sample) throw base::KeyError("sample");
      std::string provenance = *r.raw_fallback ? "ties xz \u2014 no structural win"
                                               : "measured on first " + std::to_string(std::min(*r.sample, r.size)) +
                                                     " bytes";
      body += "<td>" + base::html_escape(*r.codec) + "</td><td>" + base::fixed(*r.ratio, 2) + "x</td><td>" + provenance +
              "</td>";
    }
    body += "</tr>";
  }
  std::string abs = base::abspath(root);
  std::string root_name = abs.substr(abs.rfind('/') + 1);
  std::string page;
  page += "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>KZ-9 savings scan</title>\n";
  page += "<style>body{font:14px/1.5 system-ui,sans-serif;max-width:900px;margin:2rem auto;color:#1b2733}\n";
  page +=
      "table{border-collapse:collapse;width:100%;font-size:13px}td,th{border:1px solid #d4dde5;padding:.3rem "
      ".5rem;text-align:left}\n";
  page +=
      ".tot{background:#f2f7fb;border:1px solid #d4dde5;border-radius:8px;padding:1rem;margin:1rem "
      "0}</style></head><body>\n";
  page += "<h1>KZ-9 savings scan \u2014 " + base::html_escape(base::display_name(root_name)) + "</h1>\n";
  page += "<p>Every ratio below was <b>measured</b>: the first " + std::to_string(sample_mb) +
          " MB of each file was compressed\n";
  page += "through KZ-9's verified pipeline (byte-exact gate). File-level totals are\n";
  page +=
      "<b>extrapolated</b> from the measured sample ratio. Files where KZ-9 only ties xz are shown, not "
      "hidden.</p>\n";
  page += "<div class=\"tot\"><b>" + base::fixed(static_cast<double>(total) / 1e9, 3) +
          " GB scanned</b> \u2192 projected <b>" + base::fixed(est_after / 1e9, 3) + " GB</b> after KZ-9\n";
  page += "\u2192 <b>~$" + dollars(yearly) + "/yr</b> storage saved at $" + base::float_repr(rate) +
          "/GB-month (<i>rate is an assumption \u2014 your bill may differ</i>)</div>\n";
  page +=
      "<table><tr><th>file</th><th>bytes</th><th>codec</th><th>sample ratio</th><th>provenance</th></tr>" + body +
      "</table>\n";
  page += "</body></html>";
  return page;
}

void _write_html(const std::string& path, const std::string& root, const std::vector<Record>& rows, int64_t total,
                 double est_after, double yearly, double rate, int64_t sample_mb) {
  std::string page = render_html(root, rows, total, est_after, yearly, rate, sample_mb);
  // "-" is a file of that name here, not standard output.
  std::string target = path == "-" ? "./-" : path;
  base::write_file_atomic(target, page, base::Durability::kDurable);
}

int run_program(const std::vector<std::string>& argv) {
  using kz9_args::ArgKind;
  kz9_args::Grammar g;
  g.prog = "kz9_doctor";
  g.command_dest = "cmd";
  g.commands.push_back(kz9_args::Subcommand{
      "scan",
      std::nullopt,
      {
          {"path", ArgKind::Positional, std::monostate{}},
          // An empty sample measures nothing: at least 1 MB.
          {.name = "--sample-mb", .kind = ArgKind::Int, .def = int64_t{8}, .min = 1},
          {.name = "--max-files", .kind = ArgKind::Int, .def = int64_t{200}, .min = 1},
          // 0 is a price too (the saving is then 0); a negative one is none.
          {.name = "--rate-storage", .kind = ArgKind::Real, .def = 0.023, .help = kHelpRate, .min = 0},
          {"--report", ArgKind::Text, std::monostate{}, {}, kHelpReport},
      }});
  return base::run_program([&] {
    kz9_args::Args a = kz9_args::parse_args(g, argv);
    scan(a.text("path"), *a.integer("sample_mb"), *a.integer("max_files"), *a.real("rate_storage"),
         a.opt_text("report"));
    return 0;
  });
}

}  // namespace kz9_doctor
