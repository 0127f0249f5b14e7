// kz9 compress DOMAIN INPUT OUTPUT: whole-file, streaming or bounded-memory
// compress, with automatic codec selection for the domain "auto".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "cli/subcommand.h"
#include "container/auto_select.h"
#include "container/compress.h"
#include "container/compress_run.h"
#include "container/output_sink.h"
#include "container/proof_gate.h"
#include "container/registry.h"
#include "container/sniff.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/input_watch.h"
#include "core/progress.h"
#include "core/text.h"

namespace kz9_cli {
namespace {

// True for an input that can be read only once: "-" (standard input), a
// pipe, a FIFO, a character device.
bool read_once(const std::string& input) {
  if (input == "-") return true;
  struct stat st {};
  return ::stat(input.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// Reads `in` to its end in 1 MiB pieces, handing each to `take` (which
// returns false to stop); returns the errno of a failed read, or 0.
template <typename Take>
int read_pieces(int in, Take&& take) {
  std::vector<char> buf(size_t{1} << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0 || !take(buf.data(), static_cast<size_t>(n))) return 0;
  }
}

// Copies a read-once input into a private directory (0700, removed on
// every way out, fatal signals included) under its own file name, so the
// report names it as given; returns the copy's path.
std::string spool(const std::string& input, const base::TempDir& dir) {
  const std::string path = dir.path() + "/" + (input == "-" ? std::string("stdin") : base::base_name(input));
  const int in = input == "-" ? STDIN_FILENO : ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) base::raise_errno(errno, input);
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const int e = errno;
    if (in != STDIN_FILENO) ::close(in);
    base::raise_errno(e, path);
  }
  int write_err = 0;
  int err = read_pieces(in, [&](const char* p, size_t n) {
    for (size_t off = 0; off < n;) {
      ssize_t w = ::write(out, p + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        write_err = errno;
        return false;
      }
      off += static_cast<size_t>(w);
    }
    return true;
  });
  std::string where = input;
  if (write_err) {
    err = write_err;
    where = path;
  }
  if (in != STDIN_FILENO) ::close(in);
  if (::close(out) != 0 && !err) {
    err = errno;
    where = path;
  }
  if (err) base::raise_errno(err, where);
  return path;
}

// Reads a read-once input whole into memory, naming `input` in its errors.
base::Bytes read_once_input(const std::string& input) {
  const int in = input == "-" ? STDIN_FILENO : ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) base::raise_errno(errno, input);
  base::Bytes data;
  const int err = read_pieces(in, [&](const char* p, size_t n) {
    data.append(p, n);
    return true;
  });
  if (in != STDIN_FILENO) ::close(in);
  if (err) base::raise_errno(err, input);
  return data;
}

int run(Args& a, const CommonSetup& common) {
  CommonSetup setup = common;
  std::string domain = a.text("domain");
  std::string input = a.text("input");
  const std::string output = a.text("output");
  // An archive is no text for a terminal: refused before anything is
  // read, as the usual compressors refuse it.
  if (base::is_terminal_output(output))
    command_usage_error("compress", base::terminal_refusal("the archive", "kz9 compress ... - > out.kz9"));
  // The streaming pipelines archive every line they read: a line limit
  // there would be dropped without a word, so the pair is refused.
  if (a.flag("stream") && a.integer("max_lines"))
    command_usage_error("compress", "--max-lines cannot be combined with --stream: a streaming run archives the "
                                    "whole input; leave out --stream to archive only the first lines");
  // Before any work: the archive never replaces its own input (standard
  // input included), and its folder takes a new file.
  base::refuse_same_file(input, output);
  base::check_output_folder(output);
  std::ostream& report = kz9::progress_stream(output);
  // Every input is read exactly once. Whole-file compress holds it in
  // memory (auto's trials, the encode and the proof all read that copy);
  // framed streaming reads it as it comes; the other streaming runs (after
  // auto's trial, the bounded codecs' second pass) work from a private
  // copy of a read-once input.
  const kz9::CodecRow* known = kz9::find_codec(domain);
  const bool whole_file = !a.flag("stream");
  const bool framed = a.flag("stream") && domain != "auto" && !(known && known->bounded_encode);
  const std::string name = input == "-" ? std::string("stdin") : base::base_name(input);
  std::optional<base::Bytes> data;
  // The raw alternative of a whole input auto compresses: the same
  // whichever codec wins, so it starts before the trials (when memory
  // holds it beside them) and the chosen codec's compress takes it. It
  // reads `data`, which is declared first so that it outlives it.
  kz9::RawAlternative raw;
  // The trials' encode of the winner, when they could try the whole input.
  std::optional<kz9::PriorEncode> prior;
  std::unique_ptr<base::TempDir> spool_dir;
  if (read_once(input)) {
    if (whole_file) {
      data = read_once_input(input);
    } else if (framed) {
      if (input == "-") input = "/dev/stdin";
    } else {
      spool_dir = std::make_unique<base::TempDir>("kz9-input");
      input = spool(input, *spool_dir);
    }
  }
  // A progress line on a terminal for runs past a few seconds: the trials,
  // then the compress itself (each counts the bytes it compresses).
  std::error_code size_err;
  const uint64_t input_bytes = data                                                       ? data->size()
                               : std::filesystem::is_regular_file(input, size_err) ? base::file_size(input)
                                                                                        : 0;
  // The line tells the share and the time left from a model of the
  // compress's steps, which the pipelines keep informed (it outlives the
  // line). Without a size the line shows the bytes coded, each about twice:
  // in the streams and in the raw alternative (or raw frame).
  kz9::CompressProgress work(input_bytes, domain, setup.backend == kz9::B_XZ);
  base::ProgressLine progress("compress " + name, input_bytes, 2.0);
  // The table codec guesses whether the first row names the columns,
  // unless told: a caller appending a stream's later lines says "data".
  // Auto's trials build their table codec the same way, so the encode a
  // trial hands on is the one the compress would make.
  const std::string first_row = a.text("first_row", "guess");
  kz9::CodecFactory factory = kz9::registry_codec_factory();
  if (first_row != "guess") factory = kz9::table_header_factory(std::move(factory), first_row == "header");
  progress.use_model(&work);
  if (domain == "auto") {
    const std::string policy = a.text("optimize", "size");
    if (whole_file && !data) data = base::read_input(input);
    // The trials compress the slice once for each candidate and once raw.
    progress.expect(2 * input_bytes + 3 * std::min<uint64_t>(input_bytes, kz9::AUTO_SLICE));
    if (data && !a.integer("max_lines")) {
      kz9::CompressOptions ro;
      ro.preset = preset_of(a);
      ro.backend = setup.backend;
      ro.progress = &work;
      raw = kz9::start_raw_alternative(*data, ro, kz9::auto_trial_memory());
    }
    kz9::Selection sel = data ? kz9::auto_select_input_with(factory, *data, policy, {&raw, &prior, &work})
                              : kz9::auto_select_with(factory, input, policy);
    progress.print_above([&] {
      report << "[auto] selected codec: " << sel.domain;
      if (sel.delimiter && !sel.delimiter->empty())
        report << "  (delimiter=" << base::text_literal(*sel.delimiter) << ")";
      report << "  [--optimize " << policy << "]\n";
      report.flush();
    });
    domain = sel.domain;
    a.fields["domain"] = domain;
    if (sel.delimiter && !sel.delimiter->empty()) setup.delimiter = *sel.delimiter;
    // A first line said to be the header that cannot be one is refused
    // whichever codec won, as the table codec refuses it: cut by the
    // delimiter the table codec would have taken.
    if (first_row == "header" && domain != "qcolumnar") {
      std::string delimiter = setup.delimiter;
      if (!(sel.delimiter && !sel.delimiter->empty()) && !setup.delimiter_given) {
        const base::Bytes head = data ? base::Bytes(base::BytesView(*data).substr(0, kz9::SNIFF_HEAD))
                                      : kz9::_read_head(input, kz9::SNIFF_HEAD);
        delimiter = kz9::table_delimiter(head).value_or(delimiter);
      }
      kz9::check_table_header_row(data ? std::optional<base::BytesView>(*data) : std::nullopt, input, delimiter);
    }
  } else if (domain == "qcolumnar" && !setup.delimiter_given) {
    // The queryable table codec told no delimiter reads the input's own, as
    // auto does (a TSV is cut at its tabs, not kept one column wide).
    const base::Bytes head =
        data ? base::Bytes(base::BytesView(*data).substr(0, kz9::SNIFF_HEAD)) : kz9::_read_head(input, kz9::SNIFF_HEAD);
    if (std::optional<std::string> delimiter = kz9::table_delimiter(head)) setup.delimiter = *delimiter;
  }
  try {
    kz9::CompressOptions o;
    o.preset = preset_of(a);
    o.template_csv = a.opt_text("templates");
    o.max_lines = positive_count(a.integer("max_lines"));
    o.delimiter = setup.delimiter;
    o.quote_aware = setup.quote_aware;
    o.backend = setup.backend;
    o.row_group = positive_count(a.integer("row_group"));
    o.bloom = a.flag("bloom");
    o.keep_queryable = a.flag("keep_queryable");
    o.block_backend = a.text("block_backend", "auto");
    o.stream = a.flag("stream");
    o.chunk_lines = a.integer("chunk_lines").value_or(500000);
    o.progress = &work;
    kz9::CompressInput in;
    in.path = input;
    if (data) {
      in.bytes = *data;
      in.name = name;
      in.raw = std::move(raw);
      in.prior = std::move(prior);
    }
    const kz9::CompressResult r = kz9::run_compress(factory, domain, std::move(in), output, o);
    progress.complete();
    // A streaming run's report goes where it goes once the output is in
    // place (a new file may now stand at a path standard output named).
    kz9::print_compress_result(o.stream ? kz9::progress_stream(output) : report, r);
  } catch (const base::KZ9Error& e) {
    base::progress_end();
    std::cerr << "error: " << e.display() << "\n";
    return 4;
  }
  return 0;
}

// A whole-file compress holds its input in memory: one that the memory
// left cannot hold says what compresses it in bounded memory. Nothing is
// left behind (the unwinding took every temporary).
int run_or_say_stream(Args& a, const CommonSetup& common) {
  try {
    return run(a, common);
  } catch (const std::bad_alloc&) {
    if (a.flag("stream")) throw;
    base::progress_end();
    std::cout.flush();
    std::cerr << "error: out of memory: a whole-file compress holds the input in memory; --stream compresses it "
                 "in bounded memory\n";
    return 1;
  }
}

}  // namespace

CommandRow compress_command() {
  Subcommand c{"compress",
               std::string("compress a file (or - for standard input) into a verified .kz9; OUTPUT - writes it to "
                           "standard output and the report to standard error"),
               {}};
  c.args.push_back(choice_pos("domain", domain_choices(true),
                              "codec, or 'auto' to pick one by structural fingerprint + verified bake-off"));
  c.args.push_back(pos("input"));
  c.args.push_back(pos("output"));
  add_common(c.args);
  for (ArgSpec& arg : c.args)
    if (arg.name == "--max-lines")
      arg.help = "archive only the first N lines of the input (the rest of the file is left out; the report "
                  "says how many of its lines were kept)";
  c.args.push_back(choice("--optimize", {"size", "query"}, "size",
                          "auto-select policy: 'size' picks the smallest codec, 'query' prefers the "
                          "block-addressable (queryable) codec"));
  c.args.push_back(flag("--stream",
                        "compress while reading, never holding the whole input: the line codecs (ssh, json, log, "
                        "columnar, vcf) one chunk of --chunk-lines lines at a time, so peak memory follows the "
                        "chunk's size in bytes, not the input's: about two copies of a chunk plus the xz coders, "
                        "which run as many at once as fit in what 256 MiB leaves beside those copies (at least "
                        "one, ~95 MiB at preset 9); qcolumnar and qjson one row group at a time"));
  c.args.push_back(within(integer("--chunk-lines", int64_t{500000}), 1));
  c.args.push_back(flag("--bloom", "qcolumnar: add per-block bloom filters for text columns (fast point lookups)"));
  // 0 leaves the size to the codec, as no --row-group does.
  c.args.push_back(within(integer("--row-group", ArgValue{},
                                  "rows per row-group for the queryable codec (qcolumnar); smaller = finer query "
                                  "skipping, larger = better ratio"),
                          0));
  c.args.push_back(flag("--keep-queryable",
                        "queryable codecs: keep the queryable encoding even when the RAW fallback would be "
                        "smaller (a RAW flip silently loses query-in-place)"));
  c.args.push_back(choice("--first-row", {"guess", "header", "data"}, "guess",
                          "qcolumnar: whether the first row names the columns ('guess': a row of labels "
                          "over the rows below is a header)"));
  c.args.push_back(choice("--block-backend", {"auto", "zstd"}, "auto",
                          "queryable block compression: 'auto' = per-block best-of(xz,zstd); 'zstd' = "
                          "fast-decode profile (~12x faster decode, WASM-decodable; costs a few %% of ratio "
                          "where xz would have won)"));
  return {c, run_or_say_stream};
}

}  // namespace kz9_cli
