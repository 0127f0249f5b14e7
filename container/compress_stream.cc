/*
 * Turns a file or an open byte stream into a framed container, holding one chunk of lines at a
 * time. The public entries funnel into compress_stream_result, where LineChunker pulls blocks from
 * a ByteSource and each chunk is hashed, encoded, packed and proven, then stored as that body or
 * as backend-compressed raw bytes. The end has a fixed order: check the input watch, write the
 * digest trailer, then rename or copy the temporary file to the target. A failed proof only marks
 * the run; the refusal is thrown after the output is in place.
 */
#include "container/compress_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <sstream>

#include "container/backends.h"
#include "container/framed.h"
#include "container/integrity.h"
#include "container/output_sink.h"
#include "container/pack.h"
#include "container/registry.h"
#include "core/files.h"
#include "core/input_watch.h"
#include "core/lines.h"
#include "core/resources.h"
#include "core/sha256.h"
#include "core/stop_point.h"
#include "core/text.h"

namespace kz9 {
namespace {

constexpr size_t READ_BLOCK = 1 << 20;

std::string streamable_list() {
  std::string s = "[";
  bool first = true;
  for (const auto& d : STREAMABLE) {  // an ordered set: code-point order
    s += (first ? "'" : ", '") + d + "'";
    first = false;
  }
  return s + "]";
}

// Copies the file at `path` to a target that is not a regular file ("-" is
// standard output); returns the bytes copied.
uint64_t copy_to_target(const std::string& path, const std::string& target);

}  // namespace

// ---- sources and chunking -------------------------------------------------

FileSource::FileSource(const std::string& path) : path_(path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program the process may start meanwhile.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) base::raise_errno(errno, path);
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

// A read cut short by a signal (EINTR) is retried, so callers see only data, the end (0) or an
// exception. A short count is passed on as it is and does not mean the end.
size_t FileSource::read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) base::raise_errno(errno, path_);
  }
}

// Hands out the smallest of the room, the bytes left and max_read_: 5 bytes with max_read_ 3 come
// as 3, 2, then 0. data_ is only a view, so the caller's bytes must outlive the source.
size_t MemorySource::read(char* buf, size_t n) {
  size_t k = std::min({n, data_.size(), max_read_});
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

LineChunker::LineChunker(ByteSource& src, int64_t chunk_lines)
    : src_(src), per_chunk_(chunk_lines <= 1 ? 1 : static_cast<uint64_t>(chunk_lines)) {}

// Overwrites buf_ from its start, so it may run only once pos_ has reached end_. eof_ is
// remembered so that a source that has reported its end is not read again.
bool LineChunker::refill() {
  if (eof_) return false;
  if (buf_.empty()) buf_.resize(READ_BLOCK);
  pos_ = 0;
  end_ = src_.read(buf_.data(), buf_.size());
  if (end_ == 0) eof_ = true;
  return end_ > 0;
}

// Line counting carries on across blocks, so a chunk or a single line may span several. With two
// lines per chunk, "a\nb\nc" gives "a\nb\n" (the second newline ends at offset 4), then "c" when
// the source runs dry, then false.
bool LineChunker::next(base::Bytes& chunk) {
  chunk.clear();
  uint64_t lines = 0;
  for (;;) {
    // At the end of the input, whatever has been gathered is the last chunk; with nothing gathered
    // the answer is false, which is why an input ending exactly on a chunk boundary yields no
    // empty chunk.
    if (pos_ == end_ && !refill()) return !chunk.empty();
    const char* base = buf_.data();
    size_t scan = pos_;
    while (scan < end_) {
      const void* nl = std::memchr(base + scan, '\n', end_ - scan);
      if (!nl) {
        scan = end_;
        break;
      }
      scan = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
      if (++lines == per_chunk_) {
        chunk.append(base + pos_, scan - pos_);
        pos_ = scan;
        return true;
      }
    }
    // The block's tail must be copied out before the next refill overwrites it.
    chunk.append(base + pos_, end_ - pos_);
    pos_ = end_;
  }
}

// ---- the pipeline -----------------------------------------------------------

uint64_t compress_stream(const std::string& domain, const std::string& input_path, const std::string& output_path,
                         const StreamOptions& options) {
  return compress_stream_with(registry_codec_factory(), domain, input_path, nullptr, output_path, options);
}

uint64_t compress_stream(const std::string& domain, ByteSource& input, const std::string& output_path,
                         const StreamOptions& options) {
  return compress_stream_with(registry_codec_factory(), domain, std::nullopt, &input, output_path, options);
}

// A refusal leaves as an exception from the call below, so the report is printed here only for a
// run whose chunks all proved exact.
uint64_t compress_stream_with(const CodecFactory& factory, const std::string& domain,
                              const std::optional<std::string>& input_path, ByteSource* input,
                              const std::string& output_path, const StreamOptions& options) {
  const CompressResult r = compress_stream_result(factory, domain, input_path, input, output_path, options);
  if (!options.quiet) print_compress_result(progress_stream(output_path), r);
  return r.written;
}

CompressResult compress_stream_result(const CodecFactory& factory, const std::string& domain,
                                      const std::optional<std::string>& input_path, ByteSource* input,
                                      const std::string& output_path, const StreamOptions& o) {
  if (!STREAMABLE.count(domain))
    throw base::ValueError("domain '" + domain + "' does not support streaming (use " + streamable_list() + ")");
  if (o.chunk_lines < 0) throw base::ValueError("chunk_lines must not be negative: " + std::to_string(o.chunk_lines));
  if (input_path) base::refuse_same_file(*input_path, output_path);
  base::check_output_folder(output_path);

  MakeCodecOptions enc_options;
  enc_options.delimiter = o.delimiter;
  enc_options.quote_aware = o.quote_aware;
  CodecPtr encoder = factory(domain, enc_options);
  ProofGate gate(factory, domain);
  const auto t0 = std::chrono::steady_clock::now();
  base::Sha256 digest;

  // A regular target gets the container by rename; standard output ("-"),
  // a pipe or a device gets it copied from a private file once complete.
  const bool regular_target = base::is_regular_target(output_path);
  // The temporary sits in the output's own folder because a rename cannot cross file systems.
  base::TempFile tmp(regular_target ? base::dir_name(output_path) : base::temp_dir(), ".kz9part",
                     o.shown_output.value_or(output_path));
  // The header keeps chunk_lines as given: 0 is written as 0, although LineChunker then cuts one
  // line per chunk.
  tmp.write(framed_header(CODEC_ID.at(domain), static_cast<uint64_t>(o.chunk_lines)));

  // A file is watched from its open to its end: the archive must hold the
  // file the user named, not a mix of its versions.
  std::optional<base::InputWatch> watch;
  // Set up before the file is opened, so that the watch already covers the moment between the two.
  if (input_path) watch.emplace(*input_path, o.input_identity);
  std::optional<FileSource> file;
  if (input_path) file.emplace(*input_path);
  ByteSource& src = input_path ? static_cast<ByteSource&>(*file) : *input;
  LineChunker chunker(src, o.chunk_lines);

  const bool concurrent_raw = extra_encode_threads() > 0;
  // A chunk of `bytes` as a unit of the progress line's model: its coders
  // (raw alternative and streams together) share what the stream's memory
  // bound leaves beside the chunk's copies.
  const uint64_t outer_budget = base::coder_budget();
  // An outer budget of UINT64_MAX counts as none, leaving the chunk's own; otherwise the larger of
  // the two sets how many coders fit.
  auto chunk_unit = [&](uint64_t bytes) {
    const uint64_t own = base::stream_coder_budget(bytes);
    CompressProgress::Unit unit;
    unit.domain = domain;
    unit.bytes = bytes;
    unit.coders = base::coders_within(outer_budget == UINT64_MAX ? own : std::max(own, outer_budget),
                                      base::encoder_memory(o.backend, o.preset, bytes), SIZE_MAX);
    unit.raw_runs = concurrent_raw ? CompressProgress::Unit::Raw::kBeside : CompressProgress::Unit::Raw::kAfter;
    unit.raw_workers = raw_alternative_workers(bytes, o.backend, o.preset);
    unit.windowed = o.backend == B_XZ;
    return unit;
  };
  if (o.progress) o.progress->later_units(chunk_unit);
  uint64_t total = 0, frames = 0, n_raw = 0;
  bool lossless = true;
  base::Bytes chunk;
  while (chunker.next(chunk)) {
    digest.update(chunk);
    base::CoderBudget budget(base::stream_coder_budget(chunk.size()));
    // Shared with the progress unit, which may still read the tally after this turn of the loop
    // has ended.
    const auto raw_tally = std::make_shared<base::WorkTally>();
    auto raw_payload = [&chunk, &o, tally = raw_tally.get()] {
      return _backend_compress(chunk, o.backend, o.preset, tally);
    };
    // The task reads `chunk` by reference, so the chunk must stay untouched until get(). If a step
    // below throws, the destructor of a std::async future waits for the task, and being declared
    // last it does so while the tally is still alive.
    std::future<Bytes> raw_future;
    if (concurrent_raw) raw_future = std::async(std::launch::async, base::carry_stop(raw_payload));
    // Each chunk is a unit of the progress line's model.
    if (o.progress) {
      CompressProgress::Unit unit = chunk_unit(chunk.size());
      unit.raw = raw_tally;
      o.progress->unit(std::move(unit));
    }
    auto step = [&o](CompressProgress::Step s, PackInput in = {}) {
      if (o.progress) o.progress->step(s, in.bytes, in.weighted, std::move(in.parts));
    };

    base::SplitLines split = base::split_lines(chunk);
    LinesResult encoded = encoder->encode_lines(split.lines, split.trailing_nl);
    // Swapping with an empty vector gives the memory back, which clear() would not. At 16 bytes a
    // view, the default 500000 lines take 8 MB that would otherwise stay held through packing and
    // proof.
    decltype(split.lines)().swap(split.lines);  // its room too: one view per line
    step(CompressProgress::Step::kPack, pack_input(encoded.streams, o.preset, o.backend, {}, nullptr));
    Bytes body = pack(encoded.streams, o.preset, o.backend).blob;
    // The streams are dropped once packed, so they do not add to the memory the proof needs.
    encoded.streams = StreamSet();
    step(CompressProgress::Step::kProof);
    const bool proven = gate.proves(body, 0, chunk);
    // Never set back to true: one failed chunk refuses the whole run, yet the loop goes on so that
    // the output is complete.
    if (!proven) lossless = false;

    step(CompressProgress::Step::kRaw);
    // get() also rethrows an error from the raw task. Without a task the raw form is made here,
    // after the proof.
    Bytes raw = raw_future.valid() ? raw_future.get() : raw_payload();
    step(CompressProgress::Step::kWrite);
    // A chunk whose structured form did not prove exact goes in raw, so
    // the container still decodes to the input.
    if (!proven || raw.size() + 1 < body.size()) {
      // A raw frame has two bytes before its payload (kind and backend), a structured one only its
      // kind byte, hence the 1 in the comparison. Raw 98 against body 100 is 100 to 101 and raw
      // wins; raw 99 is a tie, which keeps the structured form.
      tmp.write(raw_frame(o.backend, raw));
      ++n_raw;
    } else {
      tmp.write(structured_frame(body));
    }
    total += chunk.size();
    ++frames;
  }
  file.reset();
  if (o.progress) o.progress->unit_done();
  // Throws before the trailer and the commit, so an input that changed under the run never
  // replaces the output.
  if (watch) watch->check(total);

  tmp.write(integrity_trailer(digest.digest()));
  uint64_t written = 0;
  if (regular_target) {
    tmp.commit(output_path, output_durability(o.shown_output));
    written = base::file_size(output_path);
  } else {
    written = copy_to_target(tmp.path(), output_path);
  }
  CompressResult r;
  r.form = CompressForm::kFramed;
  r.domain = domain;
  // Names the domain's codec even if every frame went in raw; raw_frames tells how many did.
  r.codec_id = CODEC_ID.at(domain);
  if (o.label && !o.label->empty()) {
    r.name = *o.label;
  } else {
    r.name = input_path ? base::base_name(*input_path) : "stream";
  }
  r.original = total;
  r.written = written;
  r.frames = frames;
  r.raw_frames = n_raw;
  r.chunk_lines = o.chunk_lines;
  r.proven = lossless;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!lossless) {
    // The output stands (every frame decodes exactly), but the run is
    // refused: its report, then the refusal line.
    std::ostringstream text;
    if (!o.quiet) print_compress_result(text, r);
    text << REFUSAL_STREAM_LINE << "\n";
    throw refusal(text.str(), output_path);
  }
  return r;
}

namespace {

// Opened without O_CREAT or O_TRUNC, as the target is an existing pipe or device. The container is
// complete before the first byte is sent, so a failure while encoding sends nothing.
uint64_t copy_to_target(const std::string& path, const std::string& target) {
  FileSource src(path);
  const bool to_stdout = target == "-";
  const int fd = to_stdout ? STDOUT_FILENO : ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) base::raise_errno(errno, target);
  std::vector<char> buf(READ_BLOCK);
  uint64_t total = 0;
  try {
    for (size_t got; (got = src.read(buf.data(), buf.size())) > 0;) {
      base::write_all(fd, base::BytesView(buf.data(), got), target);
      total += got;
    }
  } catch (...) {
    // Standard output belongs to the process and stays open; only a descriptor opened here is
    // closed.
    if (!to_stdout) ::close(fd);
    throw;
  }
  // The close is checked too, since some targets report a failed write only then.
  if (!to_stdout && ::close(fd) != 0) base::raise_errno(errno, target);
  return total;
}

}  // namespace

}  // namespace kz9
