// Live ingestion: a line stream on standard input lands in an appendable
// table as sealed, queryable segments.
//
// Lines are collected in memory, byte for byte as read (no decoding, no
// newline translation), and sealed when the batch holds `batch_lines` lines
// or when a line arrives `batch_secs` or more after the last seal. A seal
// writes the batch to a temporary ".batch" file, in a folder of the run that
// the next run removes if this one is killed, and appends it to the table
// (one verified `kz9 compress` child per seal), then prints one status line.
// A line is acknowledged once that status line is out: the table's append
// has then published the segment and its manifest durably. The open batch
// lives only in memory and is lost if the process dies.
//
// An interrupt (SIGINT) ends the reading loop: a seal in progress finishes
// first (its child runs in a process group of its own, so a Ctrl-C at the
// terminal never reaches it), then the open batch is sealed and the closing
// line printed. A second interrupt during that final seal ends the program
// at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "table/table.h"

namespace kz9_live {

struct LiveOptions {
  std::string table_dir;              // created if missing
  int64_t batch_lines = 50000;        // seal at this many lines (<= 1: every line)
  double batch_secs = 30.0;           // seal when a line arrives this long after the last seal
  std::optional<int64_t> row_group;   // rows per row group of each segment; 0 or none: the default; never negative
  bool quiet = false;                 // print nothing at all
};

// Totals of one run (this run's batches only).
struct LiveTotals {
  int64_t rows = 0;       // rows sealed
  int64_t bytes_in = 0;   // batch bytes sealed
  int64_t bytes_out = 0;  // segment bytes written
};

// "\r  sealed seg <id>: <rows> rows total, <in> -> <out> B (<ratio>x), <rate> rows/s, queryable NOW\n"
std::string status_line(int64_t id, const LiveTotals& t, double elapsed_secs);
// "\nstream ended: <rows> rows in <segments> segment(s); chain verified: True|False\n"
std::string closing_line(int64_t rows, int64_t segments, bool chain_ok);

// Installs the interrupt handler that ends the reading loop (idempotent).
// run() installs it once the table is open and locked.
void install_interrupt_handler();

// Opens (and locks) the table and refuses one whose chain check fails
// (RuntimeError naming the failure; nothing read or written); then
// ingests `in_fd` until end of stream or an interrupt, seals what is left
// and prints the closing line to `out`; returns the table. A status line
// that does not reach `out` ends the reading as an interrupt does, and no
// closing line follows. Options no seal
// could use (a negative row group) raise ValueError before the table is
// opened or anything is read. Errors propagate; the open batch is then
// lost, every sealed one stays.
std::unique_ptr<kz9_table::AppendableTable> run(const LiveOptions& options, int in_fd = 0,
                                                std::FILE* out = stdout);

// The command line: kz9_live table_dir [--batch-lines N] [--batch-secs S]
// [--row-group N]. Returns the exit status (2 for a refused command line,
// a negative row group among them, before anything is read).
int run_program(const std::vector<std::string>& argv);

}  // namespace kz9_live
