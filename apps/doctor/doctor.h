// The savings scan: measure how well the verified compress pipeline does on
// a bounded, newline-cut sample of every eligible file below a directory,
// print a fixed-width table with totals extrapolated from the sample ratios
// and a yearly storage-cost estimate, and optionally write the same figures
// as one self-contained HTML page.
//
// Files are measured one after another: a preset-9 encoder reserves a large
// window, so several measurements at once would multiply the peak memory.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "container/proof_gate.h"
#include "core/bytes.h"

namespace kz9_doctor {

// What one file's measurement found. A measured record carries sample, out,
// ratio, codec and raw_fallback; a failed one carries error instead.
struct Record {
  std::string file;                  // the path as it was passed
  int64_t size = 0;                  // bytes of the whole file
  std::optional<int64_t> sample;     // bytes of the sample that was compressed
  std::optional<int64_t> out;        // bytes of the container made from it
  std::optional<double> ratio;       // sample / out; 0.0 when out is 0
  std::optional<std::string> codec;  // domain chosen by automatic selection
  std::optional<bool> raw_fallback;  // the raw container was kept
  std::optional<std::string> error;  // what stopped the measurement

  // A record is shown as failed when its error is present and not empty.
  bool failed() const { return error && !error->empty(); }
  bool operator==(const Record&) const = default;
};

inline constexpr int64_t kMiB = 1048576;

// Reads at most `sample_bytes` from the head of `path` (all of it when
// negative) and, when the file is longer than that, cuts after the last line
// feed at position 1 or later. Returns (sample, size of the whole file).
// File-system errors reach the caller.
std::pair<base::Bytes, int64_t> _sample(const std::string& path, int64_t sample_bytes);

// Measures `path` on its first `sample_mb` MiB: automatic selection, then the
// gated compress. A refused gate or a failing compress gives a failed record;
// file-system errors while sampling reach the caller. Leaves no file behind.
Record measure(const std::string& path, int64_t sample_mb = 8);
// The same with codec objects built by `factory` (tests).
Record measure_with(const kz9::CodecFactory& factory, const std::string& path, int64_t sample_mb = 8);

// Extensions (lower case, leading dot) of files that are never measured.
extern const std::set<std::string> SKIP_EXT;

// One file the walk chose, with the size it saw; `error` names the error
// kind when the entry could not be sized.
struct Candidate {
  std::string path;
  int64_t size = 0;
  std::optional<std::string> error;
};

// The walk below `root`: a directory's files in code-point name order before
// its subdirectories (listing order; links to directories are not entered),
// skipping SKIP_EXT extensions, non-regular files and empty files; stops as
// soon as `max_files` entries are taken (at least one when any exists).
std::vector<Candidate> walk(const std::string& root, int64_t max_files);
// The walk's paths alone.
std::vector<std::string> _candidates(const std::string& root, int64_t max_files);

// Totals over the records.
struct Totals {
  int64_t total = 0;       // bytes of every file, failed ones included
  double est_after = 0;    // projected bytes after compression
  double yearly = 0;       // dollars a year saved at the rate
};
Totals totals(const std::vector<Record>& rows, double rate_storage);

// Console forms.
std::string header_line();
std::string table_row(const std::string& root, const Record& r);
std::string summary_lines(size_t files, const Totals& t, double elapsed, int64_t sample_mb, double rate_storage);
// Whole dollars grouped by three ("12,346"); "inf" / "nan" as such.
std::string dollars(double yearly);

// Scans `root` and prints the table and summary on standard output; writes
// the report page when `report` is a non-empty path. Returns the records.
std::vector<Record> scan(const std::string& root, int64_t sample_mb = 8, int64_t max_files = 200,
                         double rate_storage = 0.023, const std::optional<std::string>& report = std::nullopt);
// The same with codec objects built by `factory` (tests).
std::vector<Record> scan_with(const kz9::CodecFactory& factory, const std::string& root, int64_t sample_mb,
                              int64_t max_files, double rate_storage, const std::optional<std::string>& report);

// The report page as text.
std::string render_html(const std::string& root, const std::vector<Record>& rows, int64_t total, double est_after,
                        double yearly, double rate, int64_t sample_mb);
// Writes the report page to `path` durably and atomically: a failure leaves
// no partial page and an existing file untouched.
void _write_html(const std::string& path, const std::string& root, const std::vector<Record>& rows, int64_t total,
                 double est_after, double yearly, double rate, int64_t sample_mb);

// The program: parses `argv` (without the program name), runs the scan and
// returns the exit status (0, 1 for an error, 2 for a usage error).
int run_program(const std::vector<std::string>& argv);

}  // namespace kz9_doctor
