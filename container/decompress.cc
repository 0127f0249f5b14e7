#include "container/decompress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <typeinfo>
#include <vector>

#include "container/backends.h"
#include "container/decode_into.h"
#include "container/framed.h"
#include "container/framing.h"
#include "container/integrity.h"
#include "container/output_sink.h"
#include "container/pack.h"
#include "container/registry.h"
#include "container/report.h"
#include "core/byte_source.h"
#include "core/errors.h"
#include "core/sha256.h"
#include "core/files.h"
#include "core/resources.h"
#include "core/text.h"

namespace kz9 {
namespace {

// Below this size the digest is taken before writing: a thread costs more.
constexpr size_t kOverlapDigestMin = 1 << 20;

BundleExtractor& bundle_extractor() {
  static BundleExtractor extractor;
  return extractor;
}

// Checks the opening of a core: length, then the two magics. Returns true
// for a framed container, which must have had its trailer: its frames have
// no end mark, so a file cut at a frame boundary is told from a whole one
// only by the trailer (our writers always write it).
bool check_opening(BytesView core, const std::optional<Bytes>& expected) {
  if (core.size() < 5) throw NotAContainer("not a KZ-9 file (only " + std::to_string(core.size()) + " bytes)");
  BytesView magic = core.substr(0, 4);
  if (is_framed_magic(magic)) {
    // An unknown codec id is named first: it is the more telling error.
    const int id = base::byte_at(core, 4);
    if (!ID_DOMAIN.count(id)) throw KZ9Error("unknown codec id " + std::to_string(id));
    if (!expected) throw KZ9Error(FRAMED_NO_TRAILER_TEXT);
    return true;
  }
  if (is_media_head(core)) throw MediaContainer();
  // The words the framing check gives such a file (never its bytes).
  if (!is_whole_magic(magic)) throw NotAContainer("not a KZ-9 file");
  return false;
}

struct Decoded {
  std::string label;  // "raw" or the domain
  Bytes data;
};

// Decodes a whole-file or raw-fallback core (MAGIC checked, not a bundle).
Decoded decode_whole(BytesView core) {
  const int id = base::byte_at(core, 4);
  if (id == RAW_ID) {
    if (core.size() < 6) throw KZ9Error("truncated raw container");
    return {"raw", _backend_decompress(core.substr(6), base::byte_at(core, 5))};
  }
  auto it = ID_DOMAIN.find(id);
  if (it == ID_DOMAIN.end()) throw KZ9Error("unknown codec id " + std::to_string(id));
  // The container outlives the decode: a codec that reads lent streams
  // gets the stored ones without a copy. A codec missing from this build
  // fails after the stream set has been read, as it always has.
  CodecPtr codec;
  std::exception_ptr no_codec;
  try {
    codec = make_codec(it->second);
  } catch (...) {
    no_codec = std::current_exception();
  }
  const bool checked = is_checked_magic(core.substr(0, 4));
  StreamSet streams = codec && codec->reads_lent_streams() ? unpack_lent_to_end(core, 5, checked)
                                                            : unpack_to_end(core, 5, checked);
  if (no_codec) std::rethrow_exception(no_codec);
  return {it->second, base::decoding(codec_damage_text(it->second), [&] { return codec->decode(streams); })};
}

// How a core is decoded piece by piece: its label and (none for the raw
// form) its codec.
struct Piecewise {
  std::string label;
  CodecPtr codec;
};

// Whole-file codecs that decode in pieces (or whose streams can arrive in
// pieces) and the raw form are decoded straight to the digest and the
// writer, piece by piece.
std::optional<Piecewise> piecewise(BytesView core) {
  const int id = base::byte_at(core, 4);
  if (id == RAW_ID) {
    if (core.size() < 6) return std::nullopt;
    return Piecewise{"raw", nullptr};
  }
  auto it = ID_DOMAIN.find(id);
  if (it == ID_DOMAIN.end()) return std::nullopt;
  // A codec that cannot be made here fails on the whole path, after the
  // streams' own faults.
  CodecPtr codec;
  try {
    codec = make_codec(it->second);
  } catch (const base::Error&) {
    return std::nullopt;
  }
  if (codec->arriving_streams().empty() && !codec->decodes_in_pieces()) return std::nullopt;
  return Piecewise{it->second, std::move(codec)};
}

// Decodes a whole-file or raw-fallback core (MAGIC checked, not a bundle)
// to `sink` in pieces, by the path decompress takes.
void decode_piecewise(BytesView core, const Piecewise& how, const Codec::DecodeSink& sink) {
  if (!how.codec) {
    raw_decode_into(core.substr(6), base::byte_at(core, 5), sink);
    return;
  }
  unpack_decode_into(core, 5, is_checked_magic(core.substr(0, 4)), how.label, *how.codec, sink);
}

// The decoded pieces as they come: digested, and written to the output
// sink, which is opened with the first piece. A failure to open or write
// the target is held back while the decode goes on: a fault of the
// container is the error to raise, as when the output was written only
// after decoding. Once the output passes kOverlapDigestMin (and the
// resource policy allows a second thread), the digest and the writes move
// to a thread beside the decoder, a few copied pieces behind it, so they
// no longer add to the decode's own time.
class PieceWriter {
 public:
  PieceWriter(const std::string& target, bool digest, const std::string& shown)
      : target_(target), shown_(shown) {
    if (digest) digest_.emplace();
  }
  ~PieceWriter() { stop_beside(); }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  void take(BytesView piece) {
    size_ += piece.size();
    if (!beside_.joinable() && size_ >= kOverlapDigestMin && base::encode_workers(2) > 1)
      beside_ = std::thread([this] { consume_queued(); });
    if (!beside_.joinable()) {
      consume(piece);
      return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [this] { return queued_.size() < kQueued; });
    Bytes copy;
    if (!spare_.empty()) {
      copy = std::move(spare_.back());
      spare_.pop_back();
    }
    copy.assign(piece);
    queued_.push_back(std::move(copy));
    lock.unlock();
    ready_.notify_one();
  }
  // After the last piece: raises a held failure (opening the target when
  // no piece came).
  void finish() {
    stop_beside();
    if (!failed_ && !sink_) {
      try {
        sink_.emplace(target_);
      } catch (...) {
        failed_ = std::current_exception();
      }
    }
    if (failed_) std::rethrow_exception(failed_);
  }
  uint64_t size() const { return size_; }
  bool matches(const std::optional<Bytes>& expected) { return !expected || (digest_ && digest_->digest() == *expected); }
  void commit(base::Durability durability) { sink_->commit(durability); }

 private:
  static constexpr size_t kQueued = 2;  // pieces copied ahead of the writer at most

  void consume(BytesView piece) {
    if (digest_) digest_->update(piece);
    if (failed_) return;
    try {
      if (!sink_) sink_.emplace(target_, OutputSink::kHeldBytes, shown_);
      sink_->write(piece);
    } catch (...) {
      failed_ = std::current_exception();
    }
  }
  // The thread beside the decoder: the queued pieces in order, until the
  // decoder is done and the queue empty.
  void consume_queued() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ready_.wait(lock, [this] { return done_ || !queued_.empty(); });
      if (queued_.empty()) return;
      Bytes piece = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      room_.notify_one();
      consume(piece);
      lock.lock();
      spare_.push_back(std::move(piece));
    }
  }
  // Lets the thread write what is queued, then waits for it.
  void stop_beside() {
    if (!beside_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    ready_.notify_one();
    beside_.join();
  }

  std::string target_;
  std::string shown_;
  std::optional<base::Sha256> digest_;
  std::optional<OutputSink> sink_;
  std::exception_ptr failed_;
  uint64_t size_ = 0;
  std::mutex mu_;
  std::condition_variable ready_;  // a piece is queued, or the decoder is done
  std::condition_variable room_;   // the queue has room
  std::deque<Bytes> queued_;
  std::vector<Bytes> spare_;  // copies written, kept for the next pieces
  bool done_ = false;
  std::thread beside_;
};

// Reads a container ("-": standard input), checking its magic on the first
// bytes before reading on, so a stream that is no container (a device such
// as /dev/zero, a wrong file) fails at once. Input no longer than a bare
// integrity trailer is left to the opening check, which names it better.
Bytes read_container(const std::string& path) {
  const bool from_stdin = path == "-";
  const int fd = from_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) base::raise_errno(errno, path);
  Bytes out;
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  if (stated && S_ISDIR(st.st_mode)) {
    if (!from_stdin) ::close(fd);
    base::raise_folder_not_archive(path);
  }
  if (stated && S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  std::vector<char> buf(size_t{1} << 16);
  bool checked = false, bad_magic = false;
  for (;;) {
    const size_t want = checked ? buf.size() : INTEG_LEN + 1 - out.size();
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      if (!from_stdin) ::close(fd);
      base::raise_errno(e, path);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    if (!checked && out.size() >= 4) {
      const BytesView magic = BytesView(out).substr(0, 4);
      // Another version byte after the magic's first bytes is read on,
      // to be named by the framing check.
      bad_magic = !is_magic(magic) && (magic.substr(0, 3) != MAGIC.substr(0, 3) || is_media_head(out) ||
                                       magic[3] == 'V');
      checked = !bad_magic;
    }
    if (bad_magic && out.size() > INTEG_LEN) {
      if (!from_stdin) ::close(fd);
      if (is_media_head(out)) throw MediaContainer();
      throw base::NotKZ9File();  // as the framing check words it
    }
  }
  if (!from_stdin) ::close(fd);
  return out;
}

// A decoded file never goes to a directory: refused before anything is
// decoded or reported.
void refuse_directory_target(const std::string& output_path) {
  struct stat st {};
  if (output_path != "-" && ::stat(output_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    base::raise_errno(EISDIR, output_path);
}

[[noreturn]] void no_bundles() {
  throw base::NotImplementedError("bundles are not available in this build");
}

}  // namespace

void set_bundle_extractor(BundleExtractor extractor) { bundle_extractor() = std::move(extractor); }

void decompress(const std::string& input_path, const std::string& output_path,
                const std::optional<std::string>& shown_output, const std::optional<std::string>& written_as) {
  base::refuse_same_file(input_path, output_path);
  const Bytes file = read_container(input_path);
  check_framing(base::MemorySource(file));  // a cut or damaged frame, before anything else is said
  auto [core, expected] = _split_integrity(file);
  const bool bundle = core.size() > 4 && is_whole_magic(core.substr(0, 4)) && base::byte_at(core, 4) == BUNDLE_ID;
  if (bundle && (input_path == "-" || output_path == "-"))
    throw BundleNeedsPaths(std::string("a bundle is extracted from its file into a directory: '-' (standard ") +
                           (output_path == "-" ? "output" : "input") + ") cannot be used for one");
  if (!bundle) {
    // Before the decode: a file, not a directory, in a folder that takes
    // it (a bundle makes its directory).
    refuse_directory_target(output_path);
    base::check_output_folder(output_path);
  }
  if (check_opening(core, expected)) {
    decompress_stream(core, output_path, expected, shown_output, written_as);
    return;
  }
  std::ostream& out = progress_stream(output_path);
  DecompressResult r;
  r.output = shown_output.value_or(output_path);
  r.has_digest = expected.has_value();
  if (base::byte_at(core, 4) == BUNDLE_ID) {
    const BundleExtractor& extract = bundle_extractor();
    if (!extract) no_bundles();
    r.form = DecompressForm::kBundle;
    r.label = "bundle";
    try {
      r.entries = extract(input_path, output_path);
    } catch (const KZ9Error& e) {
      // What is wrong inside a bundle (an unsafe entry path, a damaged entry
      // or manifest) is damage to the file: worded as the bundle program
      // words it, "'b.kz9' is damaged: ...".
      if (typeid(e) == typeid(KZ9Error)) throw base::FramingDamage(e.what());
      throw;
    }
    print_decompressed(out, r);
    return;
  }
  if (std::optional<Piecewise> how = piecewise(core)) {
    PieceWriter writer(output_path, expected.has_value(), written_as.value_or(""));
    decode_piecewise(core, *how, [&writer](BytesView piece) { writer.take(piece); });
    writer.finish();
    r.label = how->label;
    r.size = writer.size();
    if (!writer.matches(expected)) throw KZ9Error(INTEGRITY_FAILED_TEXT);  // the sink removes its temporary file
    writer.commit(output_durability(shown_output));
    print_decompressed(out, r);  // only once the output is whole at its target
    print_integrity(out, r);
    return;
  }
  Decoded decoded = decode_whole(core);
  // The digest is taken on a second thread while the bytes are written;
  // they stay unpublished until it has matched.
  std::future<bool> digest;
  const std::optional<Bytes>& want = expected;  // clang does not capture structured bindings
  if (want && decoded.data.size() >= kOverlapDigestMin)
    digest = std::async(std::launch::async, [&decoded, &want] { return integrity_matches(decoded.data, want); });
  const bool early_ok = digest.valid() || integrity_matches(decoded.data, expected);
  OutputSink sink(output_path, OutputSink::kHeldBytes, written_as.value_or(""));
  sink.write(decoded.data);
  const bool ok = digest.valid() ? digest.get() : early_ok;
  r.label = decoded.label;
  r.size = decoded.data.size();
  if (!ok) throw KZ9Error(INTEGRITY_FAILED_TEXT);  // the sink removes its temporary file
  sink.commit(output_durability(shown_output));
  print_decompressed(out, r);  // only once the output is whole at its target
  print_integrity(out, r);
}

void decompress_into(BytesView file, const std::function<void(BytesView)>& sink) {
  auto [core, expected] = _split_integrity(file);
  if (check_opening(core, expected)) {
    // Frame by frame: a framed container is never decoded whole.
    base::Sha256 digest;
    decode_framed_into(core, [&](BytesView chunk) {
      digest.update(chunk);
      sink(chunk);
    });
    if (expected && digest.digest() != *expected) throw KZ9Error(STREAM_INTEGRITY_FAILED_TEXT);
    return;
  }
  if (base::byte_at(core, 4) == BUNDLE_ID) no_bundles();
  std::optional<Piecewise> how = piecewise(core);
  if (!how) {
    Decoded decoded = decode_whole(core);
    if (!integrity_matches(decoded.data, expected)) throw KZ9Error(INTEGRITY_FAILED_TEXT);
    sink(decoded.data);
    return;
  }
  base::Sha256 digest;
  decode_piecewise(core, *how, [&](BytesView piece) {
    digest.update(piece);
    sink(piece);
  });
  if (expected && digest.digest() != *expected) throw KZ9Error(INTEGRITY_FAILED_TEXT);
}

Bytes decompress_bytes(BytesView file) {
  auto [core, expected] = _split_integrity(file);
  if (check_opening(core, expected)) {
    Bytes data = decode_framed(core);
    if (!integrity_matches(data, expected)) throw KZ9Error(STREAM_INTEGRITY_FAILED_TEXT);
    return data;
  }
  if (base::byte_at(core, 4) == BUNDLE_ID) no_bundles();
  Decoded decoded = decode_whole(core);
  if (!integrity_matches(decoded.data, expected)) throw KZ9Error(INTEGRITY_FAILED_TEXT);
  return std::move(decoded.data);
}

}  // namespace kz9
