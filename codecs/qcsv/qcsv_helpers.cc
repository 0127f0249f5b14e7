/*
 * Gives the queryable CSV codec its low-level parts, from reading lines to writing blocks. Cells
 * are classed as canonical 64-bit integers, finite decimals or text; a column takes the narrowest
 * type that fits all its cells, and the zone map writer relies on that type when it stores the
 * column's minimum and maximum. Payloads become self-describing blocks, compressed inline or on a
 * BlockPool whose workers share one mutex-guarded batch, and decompression checks each compressed
 * block against the length in its header. LineStream hands out a file piece by piece through one
 * buffer that it reuses.
 */
#include "codecs/qcsv/qcsv_helpers.h"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>

#include "codecs/sshlog/varint.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/varint.h"

namespace qcsv_codec {

namespace {

// ASCII only and independent of the locale, unlike std::isdigit, which is also undefined for
// negative char values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---- cell grammar -----------------------------------------------------------

bool _is_canonical_int(BytesView cell) {
  // Accepts just the spelling that printing the int64 value would give, so the number alone can
  // restore the cell. "-5" passes; "+5", "05", "-0" and the empty cell do not.
  size_t i = 0;
  bool neg = false;
  if (!cell.empty() && cell[0] == '-') {
    neg = true;
    i = 1;
  }
  size_t ndig = cell.size() - i;
  if (ndig == 0 || ndig > 19) return false;
  if (cell[i] == '0') return ndig == 1 && !neg;  // "0" only; no "-0", no "01"
  for (size_t k = i; k < cell.size(); ++k)
    if (!is_digit(cell[k])) return false;
  if (ndig < 19) return true;
  // 19 digits: compare with the limits' digit strings.
  BytesView digits = cell.substr(i);
  // With equal length and no leading zero, text order is numeric order. The negative limit is one
  // larger, so 9223372036854775808 passes only with its minus sign.
  return digits <= (neg ? BytesView("9223372036854775808") : BytesView("9223372036854775807"));
}

int64_t _int_value(BytesView cell) {
  int64_t v = 0;
  // The result code is ignored, so the cell must have passed _is_canonical_int first. Other text
  // would give 0 or the value of its leading digits.
  std::from_chars(cell.data(), cell.data() + cell.size(), v);
  return v;
}

// Checks the grammar by hand before converting, because from_chars would also take "inf" and
// "nan". Returns nothing unless the whole cell is one finite number.
std::optional<double> _parse_decimal(BytesView cell) {
  size_t i = 0, n = cell.size();
  if (i < n && (cell[i] == '+' || cell[i] == '-')) ++i;
  size_t body = i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(cell[i])) ++i, ++int_digits;
  if (i < n && cell[i] == '.') {
    ++i;
    while (i < n && is_digit(cell[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, while ".", "-" and the
  // empty cell stop here.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < n && (cell[i] == 'e' || cell[i] == 'E')) {
    ++i;
    if (i < n && (cell[i] == '+' || cell[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && is_digit(cell[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  double v = 0;
  // from_chars takes no leading "+"; the sign is applied here.
  auto r = std::from_chars(cell.data() + body, cell.data() + n, v, std::chars_format::general);
  // Reached with valid grammar but a value outside the range of double, such as 1e999.
  if (r.ec != std::errc() || r.ptr != cell.data() + n) return std::nullopt;
  if (!(v <= std::numeric_limits<double>::max())) return std::nullopt;  // inf
  return (body > 0 && cell[0] == '-') ? -v : v;
}

double _as_float(BytesView cell) {
  auto v = _parse_decimal(cell);
  if (!v) throw base::ValueError("not a decimal: '" + std::string(cell) + "'");
  return *v;
}

// The flags only ever fall. Decimals are first tried at the cell that breaks the integer run; the
// cells before it need no second look, because a canonical integer is also a valid decimal. So
// "7", "1.5" gives T_DEC, and a later "x" or empty cell turns the column into T_TEXT.
void ColTypeTracker::add(BytesView cell) {
  any = true;
  if (int_ok && !_is_canonical_int(cell)) int_ok = false;
  if (!int_ok && dec_ok && !_parse_decimal(cell)) dec_ok = false;
}

uint8_t ColTypeTracker::type() const {
  if (!any) return T_TEXT;
  if (int_ok) return T_INT;
  if (dec_ok) return T_DEC;
  return T_TEXT;
}

uint8_t _col_type(const std::vector<BytesView>& cells) {
  ColTypeTracker t;
  for (BytesView c : cells) t.add(c);
  return t.type();
}

// ---- worker pool -------------------------------------------------------------

struct BlockPool::State {
  // Guards every other field here. The job itself runs outside the lock.
  std::mutex m;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  // Borrowed from the caller of run(), and valid only until that call returns.
  const std::function<void(size_t)>* job = nullptr;  // current batch
  size_t n = 0;         // jobs in the batch
  size_t next = 0;      // next job index to hand out
  size_t finished = 0;  // jobs ended
  bool stop = false;
  std::exception_ptr err;  // first failure of the batch
};

BlockPool::BlockPool(unsigned workers) : state_(std::make_unique<State>()) {
  // With no worker at all, run() would wait forever.
  if (workers == 0) workers = 1;
  for (unsigned w = 0; w < workers; ++w) {
    // The raw pointer stays valid because the destructor joins the threads before the state is
    // released.
    threads_.emplace_back([st = state_.get()] {
      std::unique_lock<std::mutex> lk(st->m);
      for (;;) {
        // The test next < n keeps a worker asleep once all indices are handed out, even while
        // others are still busy with the batch.
        st->work_cv.wait(lk, [st] { return st->stop || (st->job && st->next < st->n); });
        // Work is looked at before the stop flag, so indices not yet handed out are still
        // processed after a stop.
        if (!(st->job && st->next < st->n)) return;  // stopping, nothing left
        size_t i = st->next++;
        const auto* job = st->job;
        lk.unlock();
        std::exception_ptr e;
        // An exception leaving a thread function would end the process. It is carried to run()
        // instead; the first one is kept and the remaining jobs still run.
        try {
          (*job)(i);
        } catch (...) {
          e = std::current_exception();
        }
        lk.lock();
        if (e && !st->err) st->err = e;
        // Failed jobs count too, otherwise run() would never wake after an error.
        if (++st->finished == st->n) st->done_cv.notify_all();
      }
    });
  }
}

BlockPool::~BlockPool() { shutdown(); }

// Hands out indices 0 to n - 1 and blocks until all have ended, then rethrows the first failure.
// The state describes a single batch, so calls must not overlap, neither from two threads nor from
// inside a job, and they must come before shutdown().
void BlockPool::run(size_t n, const std::function<void(size_t)>& job) {
  if (n == 0) return;
  std::unique_lock<std::mutex> lk(state_->m);
  state_->job = &job;
  state_->n = n;
  state_->next = 0;
  state_->finished = 0;
  state_->err = nullptr;
  state_->work_cv.notify_all();
  // Waiting for finished rather than next ensures that no worker still uses the caller's job when
  // this returns.
  state_->done_cv.wait(lk, [this] { return state_->finished == state_->n; });
  state_->job = nullptr;
  std::exception_ptr e = state_->err;
  state_->err = nullptr;
  lk.unlock();
  if (e) std::rethrow_exception(e);
}

// Calling it again is harmless, as the destructor does after an explicit call: the thread list is
// empty by then.
void BlockPool::shutdown() {
  {
    // Setting the flag under the lock closes the gap between a worker's test of its condition and
    // its going to sleep; a wake-up sent in that gap would be lost.
    std::lock_guard<std::mutex> lk(state_->m);
    state_->stop = true;
  }
  state_->work_cv.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

unsigned encode_workers() {
  if (const char* env = std::getenv("KZ9_ENCODE_WORKERS")) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    // Text after the number is ignored, so "8x" means 8. Zero, negative or non-numeric values fall
    // through to the hardware count.
    if (end != env && v > 0) return static_cast<unsigned>(std::min<long>(v, 256));
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

std::unique_ptr<BlockPool> _make_pool(uint64_t n_blocks) {
  unsigned w = encode_workers();
  // A null pool tells _compress_many to work in the calling thread. Otherwise there are never more
  // threads than blocks: 8 workers for 3 blocks become 3.
  if (n_blocks <= 1 || w <= 1) return nullptr;
  return std::make_unique<BlockPool>(static_cast<unsigned>(std::min<uint64_t>(w, n_blocks)));
}

// ---- block compression -------------------------------------------------------

namespace {

constexpr uint32_t kMinDict = 4096;
constexpr uint32_t kMaxDict = 64u << 20;  // dictionary of the largest preset

// Dictionary size for a payload of `len` bytes: the smallest power of two
// that holds it, at least 4 KiB, at most `cap`.
uint32_t dict_for(uint64_t len, uint32_t cap) {
  // A length of 100 gives 4096 and 5000 gives 8192. The loop also stops at the cap, and the final
  // minimum handles a cap that is not a power of two.
  uint64_t d = kMinDict;
  while (d < len && d < cap) d <<= 1;
  return static_cast<uint32_t>(std::min<uint64_t>(d, cap));
}

Bytes lzma2_block(BytesView payload, int preset) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, static_cast<uint32_t>(std::clamp(preset, 0, 9))))
    throw base::LZMAError("lzma preset");
  // The preset's dictionary is often far larger than the payload. Shrinking it to fit costs no
  // compression and saves memory when decoding.
  opt.dict_size = dict_for(payload.size(), std::max<uint32_t>(opt.dict_size, kMinDict));
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes out(1, static_cast<char>(BLOCK_LZMA2));
  // A raw LZMA2 stream records neither its dictionary size nor the payload length. The decoder
  // derives the first from this length and checks its output against it.
  kz9_core::append_varint(out, payload.size());
  size_t head = out.size();
  size_t bound = lzma_stream_buffer_bound(payload.size());
  out.resize(head + bound);
  size_t out_pos = 0;
  lzma_ret r = lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(payload.data()),
                                      payload.size(), reinterpret_cast<uint8_t*>(out.data() + head), &out_pos,
                                      bound);
  if (r != LZMA_OK) throw base::LZMAError("lzma2 block encode failed (" + std::to_string(r) + ")");
  out.resize(head + out_pos);
  return out;
}

Bytes zstd_block(BytesView payload, int preset) {
  // Maps the xz-style presets onto zstd levels: 0 gives 1, 5 gives 16, and 6 or more gives the cap
  // of 19.
  int level = std::clamp(preset * 3 + 1, 1, 19);
  Bytes out(1, static_cast<char>(BLOCK_ZSTD));
  kz9_core::append_varint(out, payload.size());
  size_t head = out.size();
  size_t bound = ZSTD_compressBound(payload.size());
  out.resize(head + bound);
  size_t n = ZSTD_compress(out.data() + head, bound, payload.data(), payload.size(), level);
  if (ZSTD_isError(n)) throw base::ZstdError(ZSTD_getErrorName(n));
  out.resize(head + n);
  return out;
}

[[noreturn]] void corrupt(const std::string& why) { throw base::ValueError("corrupt block: " + why); }

// Output grows with what the decoder produces, never beyond `want`.
void grow(Bytes& out, size_t used, uint64_t want) {
  // For a wanted 200000 bytes the sizes are 65536, 131072, 200000. The wanted length comes from
  // the block header, so a damaged header cannot force a huge allocation at the outset.
  size_t next = std::max<size_t>(used * 2, 64 * 1024);
  out.resize(static_cast<size_t>(std::min<uint64_t>(next, want)));
}

Bytes lzma2_unblock(BytesView body, uint64_t want) {
  lzma_options_lzma opt;
  // The preset merely fills the structure. For raw LZMA2 decoding the dictionary size is what
  // matters, since the stream carries the other settings.
  lzma_lzma_preset(&opt, 6);
  // The encoder's cap is its preset's dictionary, at most 64 MiB, so the size chosen here is never
  // smaller than the one it used. A larger dictionary decodes the same data.
  opt.dict_size = dict_for(want, kMaxDict);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&strm, filters) != LZMA_OK) corrupt("lzma2 decoder");
  Bytes out;
  size_t used = 0;
  strm.next_in = reinterpret_cast<const uint8_t*>(body.data());
  strm.avail_in = body.size();
  lzma_ret r = LZMA_OK;
  for (;;) {
    // A wanted length of 0 goes straight to the probe, because the empty buffer already counts as
    // full.
    if (used == out.size()) {
      if (out.size() >= want) {
        // Full: the stream must end here without more output.
        uint8_t probe;
        strm.next_out = &probe;
        strm.avail_out = 1;
        r = lzma_code(&strm, LZMA_FINISH);
        if (strm.avail_out == 0) r = LZMA_DATA_ERROR;
        break;
      }
      grow(out, used, want);
    }
    strm.next_out = reinterpret_cast<uint8_t*>(out.data() + used);
    strm.avail_out = out.size() - used;
    // All input is present from the start, so FINISH is right. On a truncated body liblzma reports
    // a buffer error once it can make no progress, which ends the loop.
    r = lzma_code(&strm, LZMA_FINISH);
    used = out.size() - strm.avail_out;
    if (r != LZMA_OK) break;
  }
  // Must come before the checks below, which throw and would otherwise leak the decoder's memory.
  lzma_end(&strm);
  if (r != LZMA_STREAM_END) corrupt("lzma2 data");
  if (used != want) corrupt("length mismatch");
  out.resize(used);
  return out;
}

Bytes zstd_unblock(BytesView body, uint64_t want) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (!dctx) throw base::ZstdError("out of memory");
  Bytes out;
  size_t used = 0;
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  // zstd returns 0 when a frame is complete; any other start value just lets the loop begin.
  size_t ret = 1;
  bool bad = false;
  while (ret != 0) {
    if (used == out.size()) {
      if (out.size() >= want) {
        char probe;
        ZSTD_outBuffer o{&probe, 1, 0};
        ret = ZSTD_decompressStream(dctx, &o, &in);
        if (ZSTD_isError(ret) || o.pos != 0) bad = true;
        break;
      }
      grow(out, used, want);
    }
    ZSTD_outBuffer o{out.data(), out.size(), used};
    ret = ZSTD_decompressStream(dctx, &o, &in);
    used = o.pos;
    if (ZSTD_isError(ret)) {
      bad = true;
      break;
    }
    if (ret != 0 && in.pos == in.size && used < out.size()) {  // input ran out mid-frame
      bad = true;
      break;
    }
  }
  ZSTD_freeDCtx(dctx);
  if (bad || ret != 0) corrupt("zstd data");
  // Exactly one frame is allowed, so a second frame or stray bytes after it are refused.
  if (in.pos != in.size) corrupt("trailing bytes");
  if (used != want) corrupt("length mismatch");
  out.resize(used);
  return out;
}

}  // namespace

Bytes _block_compress(BytesView payload, int preset, const std::string& backend) {
  // This backend has no stored fallback, so a tiny payload may come out larger than it went in.
  // The LZMA2 path below keeps the stored form on a tie, and an empty payload becomes the single
  // method byte.
  if (backend == "zstd") return zstd_block(payload, preset);
  Bytes stored;
  stored.reserve(payload.size() + 1);
  stored += static_cast<char>(BLOCK_STORED);
  stored.append(payload);
  if (payload.size() < 16) return stored;  // nothing to gain below this
  Bytes packed = lzma2_block(payload, preset);
  return packed.size() < stored.size() ? packed : stored;
}

std::vector<Bytes> _compress_many(const std::vector<Bytes>& payloads, int preset, BlockPool* pool,
                                  const std::string& backend) {
  // Sized up front so that workers can fill separate elements without a lock.
  std::vector<Bytes> out(payloads.size());
  if (!pool || payloads.size() <= 1) {
    for (size_t i = 0; i < payloads.size(); ++i) out[i] = _block_compress(payloads[i], preset, backend);
    return out;
  }
  // Largest payloads first keeps the workers evenly busy; each result lands
  // at its own position, so the order of completion does not matter.
  std::vector<size_t> order(payloads.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return payloads[a].size() > payloads[b].size(); });
  pool->run(order.size(), [&](size_t k) {
    size_t i = order[k];
    out[i] = _block_compress(payloads[i], preset, backend);
  });
  return out;
}

Bytes _block_decompress(BytesView block) {
  if (block.empty()) corrupt("empty block");
  uint8_t method = static_cast<uint8_t>(block[0]);
  // A stored block carries no length, so whatever follows the method byte is the payload, possibly
  // nothing.
  if (method == BLOCK_STORED) return Bytes(block.substr(1));
  if (method != BLOCK_LZMA2 && method != BLOCK_ZSTD) corrupt("unknown method " + std::to_string(method));
  size_t pos = 1;
  // The bound is applied before any decompression starts, and pos moves on to the first byte of
  // the compressed body.
  uint64_t want = sshlog_codec::decode_varint_bounded(block, pos, MAX_BLOCK_PAYLOAD, "corrupt block: payload too large");
  BytesView body = block.substr(pos);
  return method == BLOCK_LZMA2 ? lzma2_unblock(body, want) : zstd_unblock(body, want);
}

// ---- zone maps ----------------------------------------------------------------

void _encode_zonemap(uint8_t type, const std::vector<BytesView>& cells, Bytes& buf) {
  // Writes the minimum, then the maximum, and nothing at all for text. Cells must match the type:
  // "7" and "-2" as integers store -2, then 7. With no cells the starting values remain, giving a
  // minimum above the maximum.
  if (type == T_INT) {
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
    for (BytesView c : cells) {
      int64_t v = _int_value(c);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    kz9_core::append_signed_varint(buf, lo);
    kz9_core::append_signed_varint(buf, hi);
  } else if (type == T_DEC) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (BytesView c : cells) {
      double v = _as_float(c);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    // The bit pattern goes out low byte first whatever the host's byte order, so 1.0 ends in f0
    // 3f.
    for (double d : {lo, hi}) {
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      for (int k = 0; k < 8; ++k) buf += static_cast<char>((bits >> (8 * k)) & 0xFF);
    }
  }
}

// ---- line reader --------------------------------------------------------------

LineStream::LineStream(const std::string& path) : in_(path, std::ios::binary), path_(path) {
  if (!in_) {
    if (errno == ENOENT) throw base::FileNotFoundError("No such file or directory: '" + path + "'");
    throw base::OSError("cannot open '" + path + "'");
  }
}

bool LineStream::fill() {
  if (eof_) return false;
  // Dropping the consumed part moves the buffer, so a piece handed out by next() is valid only
  // until the following call.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  constexpr size_t kChunk = 1 << 20;
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  in_.read(buf_.data() + old, kChunk);
  size_t got = static_cast<size_t>(in_.gcount());
  buf_.resize(old + got);
  if (in_.bad()) throw base::OSError("read error on '" + path_ + "'");
  // A file that ends exactly on a chunk boundary is noticed one call later, when nothing is read.
  if (got < kChunk) eof_ = true;
  return got > 0;
}

// Yields the text between newlines, without the newline but with any carriage return. Whatever
// follows the last newline is a piece too, even when empty: "a\nb\n" gives "a", "b" and "", and an
// empty file gives one empty piece.
bool LineStream::next(BytesView& piece) {
  if (done_) return false;
  size_t scan_from = pos_;
  for (;;) {
    size_t nl = buf_.find('\n', scan_from);
    if (nl != Bytes::npos) {
      piece = BytesView(buf_).substr(pos_, nl - pos_);
      pos_ = nl + 1;
      return true;
    }
    // Kept relative to pos_, which fill() resets to 0. The search then resumes behind the bytes
    // already scanned, so a line spanning many chunks is not searched again from its start.
    size_t seen = buf_.size() - pos_;
    if (!fill() && eof_) {
      piece = BytesView(buf_).substr(pos_);
      pos_ = buf_.size();
      done_ = true;
      return true;
    }
    scan_from = pos_ + seen;
  }
}

std::unique_ptr<LineStream> _stream_lines(const std::string& path) { return std::make_unique<LineStream>(path); }

void _append_meta_head(Bytes& meta, uint64_t nlines, bool trailing, uint64_t ncols, uint64_t rg, uint64_t n_struct,
                       uint64_t nrg, const std::vector<uint8_t>& coltypes) {
  // The order of the fields is the format. The type bytes at the end have no count of their own;
  // ncols is the only column count written here.
  kz9_core::append_varint(meta, nlines);
  meta += static_cast<char>(trailing ? 1 : 0);
  kz9_core::append_varint(meta, ncols);
  kz9_core::append_varint(meta, rg);
  kz9_core::append_varint(meta, n_struct);
  kz9_core::append_varint(meta, nrg);
  for (uint8_t t : coltypes) meta += static_cast<char>(t);
}

FileEnd _probe_file_end(const std::string& path) {
  FileEnd end;
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  // Called just for the exception it throws; its result is dropped.
  if (!f) base::read_file(path);  // raises the file system's error
  std::streamoff size = f.tellg();
  // An empty file keeps the default FileEnd. For others one byte is read, so the cost does not
  // depend on the file's size.
  if (size > 0) {
    end.size = static_cast<uint64_t>(size);
    f.seekg(size - 1);
    end.trailing = f.get() == '\n';
  }
  return end;
}

// ---- quoting -----------------------------------------------------------------

std::string _unquote(BytesView cell) {
  // A cell not wrapped in quotes on both sides comes back unchanged, including a lone quote
  // character.
  if (cell.size() < 2 || cell.front() != '"' || cell.back() != '"') return std::string(cell);
  BytesView in = cell.substr(1, cell.size() - 2);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    out += in[i];
    // Skips the second quote of a doubled pair, so "a""b" in quotes becomes a"b. A single inner
    // quote is kept as it is, which means that different cells can give the same text.
    if (in[i] == '"' && i + 1 < in.size() && in[i + 1] == '"') ++i;
  }
  return out;
}

}  // namespace qcsv_codec
