#include "core/entropy.h"

#include <lzma.h>
#include <malloc.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/cell_block.h"
#include "core/decode_buffer.h"
#include "core/errors.h"
#include "core/progress.h"
#include "core/resources.h"
#include "core/stop_point.h"
#include "core/varint.h"

namespace base {

// ---- container payloads ------------------------------------------------------

namespace {

std::atomic<uint64_t> g_xz_memlimit{UINT64_MAX};

[[noreturn]] void corrupt(const char* kind) {
  throw base::KZ9Error(std::string("corrupt backend stream (") + kind + ")");
}

// The next output size while growing towards `limit`: doubles, starting
// from a guess proportional to the input, so a hostile payload never makes
// us reserve the whole limit up front.
size_t grow(size_t current, size_t input_size, uint64_t limit) {
  uint64_t next = current == 0 ? std::max<uint64_t>(uint64_t{64} << 10, uint64_t{4} * input_size) : uint64_t{2} * current;
  return static_cast<size_t>(std::min<uint64_t>(next, limit));
}

// Gives a decode buffer room for `n` bytes, moving it to room whose pages
// are huge pages where the kernel has them.
void reserve_output(Bytes& out, size_t n) {
  if (n <= out.capacity()) return;
  Bytes room;
  room.reserve(n);
  advise_huge_pages(room.data(), room.capacity());
  room.append(out);
  out.swap(room);
}

// Sets a decode buffer's size to `n` (the new bytes zeroed): the decoder
// fills every byte.
void size_output(Bytes& out, size_t n) {
  reserve_output(out, n);
  out.resize(n);
}

constexpr uint32_t kMinDict = 4096;

// Dictionary size for `len` bytes of data: the smallest power of two that
// holds them, at least 4 KiB, at most `cap`.
uint32_t dict_for(uint64_t len, uint32_t cap) {
  uint64_t d = kMinDict;
  while (d < len && d < cap) d <<= 1;
  return static_cast<uint32_t>(std::min<uint64_t>(d, cap));
}

// The LZMA2 options of `len` bytes at `preset`: the preset's, with the
// dictionary no larger than the data needs. A larger dictionary finds no
// more matches in data it already holds whole; it only costs memory, page
// faults and cache misses in the match finder's tables.
lzma_options_lzma lzma2_options(int preset, uint64_t len) {
  lzma_options_lzma opt;
  if (preset < 0 || preset > 9 || lzma_lzma_preset(&opt, static_cast<uint32_t>(preset)))
    throw base::LZMAError("Invalid or unsupported options");
  opt.dict_size = dict_for(len, std::max<uint32_t>(opt.dict_size, kMinDict));
  return opt;
}

// One xz block of `data`: LZMA2 at `preset` sized to the data, CRC-64,
// both sizes in the block header (as the one-call stream encoder writes
// its block).
using XzBlock = PayloadParts::Part;

// Coder memory (match-finder tables, dictionaries) kept by each thread
// when a coder ends, for the next coder of that size: a thread that codes
// many blocks in turn would otherwise fault fresh pages in for each, and a
// page fault costs far more than the coding of 4 KiB. Large pieces come
// with huge pages asked for, which also spares the match finder's random
// reads a TLB miss each. Nothing is kept past kCacheMost bytes a thread,
// nor past the first request no kept piece serves (the next coder is of
// another shape: what is kept would only sit beside its memory), nor past
// the end of the payload whose parts the thread coded (drop()).
class CoderMemory {
 public:
  static constexpr size_t kCacheLeast = size_t{64} << 10;  // malloc's own lists serve smaller pieces
  static constexpr size_t kCacheMost = size_t{64} << 20;

  ~CoderMemory() { drop(); }
  void drop() {
    for (const Piece& p : kept_) std::free(p.at);
    kept_.clear();
    held_ = 0;
  }
  void* take(size_t n) {
    if (n >= kCacheLeast && !kept_.empty()) {
      for (size_t i = 0; i < kept_.size(); ++i) {
        // A piece malloc sized for this request serves it (usable sizes
        // of one request size agree; slack covers their rounding).
        if (kept_[i].size >= n && kept_[i].size - n <= n / 16 + 8192) {
          void* p = kept_[i].at;
          held_ -= kept_[i].size;
          kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
          return p;
        }
      }
      drop();
    }
    void* p = std::malloc(n);
    if (p) advise_huge_pages(p, n);
    return p;
  }
  void give(void* p) {
    if (!p) return;
    const size_t n = malloc_usable_size(p);
    if (n < kCacheLeast || n > kCacheMost) {
      std::free(p);
      return;
    }
    while (!kept_.empty() && held_ + n > kCacheMost) {  // the oldest go first
      held_ -= kept_.front().size;
      std::free(kept_.front().at);
      kept_.erase(kept_.begin());
    }
    kept_.push_back({p, n});
    held_ += n;
  }

 private:
  struct Piece {
    void* at;
    size_t size;
  };
  std::vector<Piece> kept_;
  size_t held_ = 0;
};

thread_local CoderMemory t_coder_memory;

void* coder_alloc(void*, size_t nmemb, size_t size) {
  if (size != 0 && nmemb > SIZE_MAX / size) return nullptr;
  return t_coder_memory.take(nmemb * size);
}
// liblzma frees on the thread that allocated: a coder lives on one thread.
void coder_free(void*, void* p) { t_coder_memory.give(p); }

const lzma_allocator kCoderAllocator{coder_alloc, coder_free, nullptr};

// Room for a coder's output up to its bound, not zeroed: the output is
// usually far shorter than the bound, and pages never written are never
// touched. The caller copies out what was written.
class OutputRoom {
 public:
  explicit OutputRoom(size_t n) : size_(n), p_(new char[n ? n : 1]) {}
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(p_.get()); }
  char* chars() { return p_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<char[]> p_;
};

// The most bytes LZMA2 may give for `n` bytes: all of them in stored
// chunks of at most 64 KiB, each with a 3-byte head, and the end marker.
// The one-shot block coder (lzma_block_buffer_encode) sizes a block's head
// for it and stores the data so when the coded form would be longer.
uint64_t lzma2_bound(uint64_t n) { return n + (n + 65535) / 65536 * 3 + 1; }

// Input bytes the xz coder takes at a time: each slice counts towards the
// progress line as it is coded.
constexpr size_t kXzSlice = size_t{256} << 10;

// The cost of the byte `at` bytes into an xz part beside the average byte
// of a whole part (XZ_PART bytes), by MiB: measured at preset 9 on logs
// and tables, it climbs from about half to a quarter more as the match
// finder's window fills, most steeply over the first two MiB.
double xz_cost_at(double at) {
  static constexpr double kByMib[] = {0.54, 0.80, 0.93, 0.99, 1.05, 1.19, 1.21, 1.27};
  const double mib = std::clamp(at / static_cast<double>(1 << 20) - 0.5, 0.0, 7.0);
  const size_t i = std::min<size_t>(static_cast<size_t>(mib), 6);
  return kByMib[i] + (kByMib[i + 1] - kByMib[i]) * (mib - static_cast<double>(i));
}

// Input bytes of one part counted towards the progress line (and a
// tally) as they are coded, with the CPU time they took; the rest of the
// part when it ends, however it ends.
class PartCount {
 public:
  // `window`: an xz part, whose bytes cost more the further in they lie.
  PartCount(uint64_t size, bool window, WorkTally* tally)
      : size_(size),
        window_(window),
        tally_(tally),
        place_(tally ? tally->take_part(size) : 0),
        meter_(Work::kCode, tally) {}
  // The rest counts, and the tally holds the part no more.
  ~PartCount() { add(size_ - std::min(size_, done_)); }
  PartCount(const PartCount&) = delete;
  PartCount& operator=(const PartCount&) = delete;
  // The coder is set up: the CPU time of the first count starts now (the
  // setup costs the same whatever the part holds).
  void coding() { meter_.start(); }
  // Raises the count to `done` bytes of the part.
  void reached(uint64_t done) {
    if (done > done_) add(done - done_);
  }

 private:
  void add(uint64_t n) {
    const double mid = static_cast<double>(done_) + static_cast<double>(n) / 2;
    done_ += n;
    meter_.count(n, window_ ? static_cast<uint64_t>(static_cast<double>(n) * xz_cost_at(mid)) : n);
    if (tally_) tally_->part_left(place_, size_ - std::min(size_, done_));
  }
  uint64_t size_;
  bool window_;
  WorkTally* tally_;
  size_t place_;
  uint64_t done_ = 0;
  WorkMeter meter_;
};

// One xz block of `data`: byte for byte what lzma_block_buffer_encode
// gives, but coded a slice at a time so the progress line moves while it
// runs (the coded bytes do not depend on how the input is handed in).
XzBlock xz_block(BytesView data, int preset, PartCount& counted) {
  lzma_options_lzma opt = lzma2_options(preset, data.size());
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_block block{};
  block.version = 0;
  block.check = LZMA_CHECK_CRC64;
  block.filters = filters;
  // The coder runs on its share of the compress's coder budget.
  const uint64_t memory = lzma_raw_encoder_memusage(filters);
  CoderShare share(memory == UINT64_MAX ? 0 : memory);
  // The one-shot coder's way for data that does not shrink: its stored
  // chunks, and a head sized as for the bound.
  auto one_shot = [&] {
    lzma_block again{};
    again.version = 0;
    again.check = LZMA_CHECK_CRC64;
    again.filters = filters;
    XzBlock b;
    OutputRoom room(lzma_block_buffer_bound(data.size()));
    size_t pos = 0;
    lzma_ret ret = lzma_block_buffer_encode(&again, &kCoderAllocator, reinterpret_cast<const uint8_t*>(data.data()),
                                            data.size(), room.bytes(), &pos, room.size());
    if (ret == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (ret != LZMA_OK) throw base::LZMAError("xz compression failed (code " + std::to_string(ret) + ")");
    b.bytes.assign(room.chars(), pos);
    b.unpadded = lzma_block_unpadded_size(&again);
    b.size = again.uncompressed_size;
    return b;
  };
  const uint64_t bound = lzma2_bound(data.size());
  block.compressed_size = bound;
  block.uncompressed_size = data.size();
  if (lzma_block_header_size(&block) != LZMA_OK) return one_shot();
  const uint32_t head = block.header_size;
  block.compressed_size = LZMA_VLI_UNKNOWN;
  block.uncompressed_size = LZMA_VLI_UNKNOWN;

  OutputRoom room(lzma_block_buffer_bound(data.size()));
  lzma_stream s = LZMA_STREAM_INIT;
  s.allocator = &kCoderAllocator;
  struct End {
    lzma_stream& s;
    ~End() { lzma_end(&s); }
  } end{s};
  lzma_ret ret = lzma_block_encoder(&s, &block);
  if (ret == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (ret != LZMA_OK) throw base::LZMAError("xz compression failed (code " + std::to_string(ret) + ")");
  counted.coding();
  s.next_out = room.bytes() + head;
  s.avail_out = room.size() - head;
  size_t fed = 0;
  for (;;) {
    if (s.avail_in == 0 && fed < data.size()) {
      const size_t k = std::min(kXzSlice, data.size() - fed);
      s.next_in = reinterpret_cast<const uint8_t*>(data.data()) + fed;
      s.avail_in = k;
      fed += k;
    }
    ret = lzma_code(&s, fed == data.size() ? LZMA_FINISH : LZMA_RUN);
    counted.reached(s.total_in);
    stop_point();  // a slice at a time, the caller may end the work
    if (ret == LZMA_STREAM_END) break;
    if (ret == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (ret == LZMA_BUF_ERROR) return one_shot();  // no room: it did not shrink
    if (ret != LZMA_OK) throw base::LZMAError("xz compression failed (code " + std::to_string(ret) + ")");
  }
  if (block.compressed_size > bound) return one_shot();
  block.header_size = head;
  if (lzma_block_header_encode(&block, room.bytes()) != LZMA_OK) return one_shot();
  XzBlock b;
  b.bytes.assign(room.chars(), head + s.total_out);
  b.unpadded = lzma_block_unpadded_size(&block);
  b.size = block.uncompressed_size;
  return b;
}

// The xz stream of `blocks` in order: stream header, the blocks, their
// index, stream footer. No blocks for empty data.
Bytes xz_stream(const std::vector<XzBlock>& blocks) {
  lzma_stream_flags flags{};
  flags.version = 0;
  flags.check = LZMA_CHECK_CRC64;
  size_t total = 2 * LZMA_STREAM_HEADER_SIZE;
  std::unique_ptr<lzma_index, void (*)(lzma_index*)> index(lzma_index_init(nullptr),
                                                           [](lzma_index* i) { lzma_index_end(i, nullptr); });
  if (!index) throw std::bad_alloc();
  for (const XzBlock& b : blocks) {
    total += b.bytes.size();
    if (lzma_index_append(index.get(), nullptr, b.unpadded, b.size) != LZMA_OK) throw std::bad_alloc();
  }
  flags.backward_size = lzma_index_size(index.get());
  total += flags.backward_size;
  Bytes out;
  out.resize(total);
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  if (lzma_stream_header_encode(&flags, o) != LZMA_OK) throw base::LZMAError("Internal error");
  size_t pos = LZMA_STREAM_HEADER_SIZE;
  for (const XzBlock& b : blocks) {
    std::memcpy(o + pos, b.bytes.data(), b.bytes.size());
    pos += b.bytes.size();
  }
  if (lzma_index_buffer_encode(index.get(), o, &pos, out.size()) != LZMA_OK) throw base::LZMAError("Internal error");
  if (lzma_stream_footer_encode(&flags, o + pos) != LZMA_OK) throw base::LZMAError("Internal error");
  return out;
}

Bytes zstd_compress(BytesView data, int preset) {
  int level = preset >= 10 ? preset : 3;
  OutputRoom room(ZSTD_compressBound(data.size()));
  // Every frame carries its content checksum, which the decoder checks.
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!cctx) throw std::bad_alloc();
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  size_t n = ZSTD_compress2(cctx.get(), room.chars(), room.size(), data.data(), data.size());
  if (ZSTD_isError(n)) throw base::ZstdError(ZSTD_getErrorName(n));
  return Bytes(room.chars(), n);
}

struct LzmaStream {
  lzma_stream s = LZMA_STREAM_INIT;
  ~LzmaStream() { lzma_end(&s); }
};

// What an xz payload's index records: the uncompressed size and the number
// of blocks; both 0 when the payload does not end in a readable xz index.
// Only hints (for the first buffer and the decoder's threads): the index
// may belong to a later concatenated stream or lie.
struct XzIndexHint {
  uint64_t size = 0;
  uint64_t blocks = 0;
};

XzIndexHint xz_index_hint(BytesView data) {
  if (data.size() < 2 * LZMA_STREAM_HEADER_SIZE) return {};
  const auto* end = reinterpret_cast<const uint8_t*>(data.data()) + data.size();
  lzma_stream_flags footer;
  if (lzma_stream_footer_decode(&footer, end - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) return {};
  if (footer.backward_size > data.size() - 2 * LZMA_STREAM_HEADER_SIZE) return {};
  const uint8_t* index = end - LZMA_STREAM_HEADER_SIZE - footer.backward_size;
  lzma_index* idx = nullptr;
  uint64_t memlimit = uint64_t{1} << 20;
  size_t pos = 0;
  if (lzma_index_buffer_decode(&idx, &memlimit, nullptr, index, &pos, footer.backward_size) != LZMA_OK) return {};
  XzIndexHint hint{lzma_index_uncompressed_size(idx), lzma_index_block_count(idx)};
  lzma_index_end(idx, nullptr);
  return hint;
}

// The first output size for a payload: the recorded size when the payload
// has one (plus one byte, so the end of the stream is seen without another
// round), bounded by the ceiling and by a generous multiple of the input,
// so a lying index never makes us reserve much more than the data can
// hold; 0 lets grow() choose.
size_t first_size(uint64_t hint, size_t input_size, uint64_t cap) {
  if (hint == 0) return 0;
  const uint64_t bound = std::max<uint64_t>(uint64_t{64} << 10, uint64_t{2048} * input_size);
  return static_cast<size_t>(std::min({hint + 1, bound, cap}));
}

// A payload holds one stream and nothing after it: bytes past the end of
// the stream are a damaged or padded container, never ignored.
[[noreturn]] void trailing() { throw base::KZ9Error("trailing bytes after the backend stream"); }

// The xz decoder's memory (mostly its dictionary, written front to back as
// the output grows) with huge pages asked for on the part the output will
// fill (`opaque`: the recorded output size): a fresh dictionary of many
// megabytes otherwise faults in one small page at a time, while a small
// output would pay for zeroing whole huge pages it never uses.
void* dictionary_alloc(void* opaque, size_t nmemb, size_t size) {
  if (size != 0 && nmemb > SIZE_MAX / size) return nullptr;
  void* p = std::malloc(nmemb * size);
  if (p) advise_huge_pages(p, std::min<uint64_t>(nmemb * size, *static_cast<const uint64_t*>(opaque)));
  return p;
}
void dictionary_free(void*, void* p) { std::free(p); }

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One backend payload decoded front to back into room the caller gives,
// as much of it as each call's room holds. The whole decode (one growing
// buffer) and BackendReader (the caller's pieces) both run on it, so they
// stop at the same input positions with the same results and refuse every
// payload alike. A payload must end exactly where its stream ends: bytes
// after it, or input that runs out first (an empty xz payload too), are
// corruption. At most `limit` + 1 bytes are ever produced.
struct PieceDecoder {
  PieceDecoder(BytesView payload, int which, uint64_t ceiling) : data(payload), backend(which), limit(ceiling) {}

  BytesView data;
  int backend;
  uint64_t limit;          // the ceiling in force
  uint64_t produced = 0;   // bytes decoded so far
  bool ended = false;
  // xz
  uint64_t hint = 0;  // the recorded size, for the first buffer and the dictionary's huge pages
  lzma_allocator allocator{};
  LzmaStream xz;
  // zstd
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx;
  ZSTD_inBuffer in{};
  WorkMeter meter{Work::kDecode};  // the payload bytes read, with the time their reads took

  // The checks made before any output, in their order.
  void start() {
    if (backend == B_STORED) return;
    if (backend == B_ZSTD) {
      dctx.reset(ZSTD_createDCtx());
      if (!dctx) corrupt("MemoryError");
      unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
      if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR) {
        if (size > limit) throw base::KZ9Error("zstd output exceeds decode ceiling");
        size_t frame_size = ZSTD_findFrameCompressedSize(data.data(), data.size());
        if (!ZSTD_isError(frame_size) && frame_size != data.size()) trailing();
      }
      in = ZSTD_inBuffer{data.data(), data.size(), 0};
      return;
    }
    if (data.empty()) corrupt("LZMAError");
    const XzIndexHint index = xz_index_hint(data);
    hint = index.size;
    allocator = lzma_allocator{dictionary_alloc, dictionary_free, &hint};
    xz.s.allocator = &allocator;
    lzma_ret ret;
    if (index.blocks > 1 && data.size() >= 6 && std::memcmp(data.data(), "\xFD" "7zXZ", 6) == 0) {
      // Blocks decode on several threads, each into its own buffer, and
      // come out in order: the same bytes and the same refusals as one
      // thread, which the decoder falls back to when memory is short.
      lzma_mt mt{};
      mt.threads = static_cast<uint32_t>(encode_workers(static_cast<size_t>(index.blocks)));
      mt.memlimit_stop = g_xz_memlimit.load();
      mt.memlimit_threading = std::min<uint64_t>(mt.memlimit_stop, available_memory().value_or(0) / 4);
      ret = lzma_stream_decoder_mt(&xz.s, &mt);
    } else {
      ret = lzma_auto_decoder(&xz.s, g_xz_memlimit.load(), 0);
    }
    if (ret == LZMA_MEM_ERROR) corrupt("MemoryError");
    if (ret != LZMA_OK) corrupt("LZMAError");
    xz.s.next_in = reinterpret_cast<const uint8_t*>(data.data());
    xz.s.avail_in = data.size();
  }

  // Decodes into `out`, filling all `n` bytes unless the payload ends.
  // The payload bytes it reads count towards the progress line.
  size_t read(char* out, size_t n) {
    stop_point();  // a piece at a time, the caller may end the work
    meter.start();
    if (backend == B_STORED) {
      const size_t k = read_stored(out, n);
      meter.count(k);
      return k;
    }
    const uint64_t before = backend == B_ZSTD ? in.pos : xz.s.total_in;
    struct Count {  // counted also when the read fails
      PieceDecoder& d;
      uint64_t before;
      ~Count() { d.meter.count((d.backend == B_ZSTD ? d.in.pos : d.xz.s.total_in) - before); }
    } counted{*this, before};
    return backend == B_ZSTD ? read_zstd(out, n) : read_xz(out, n);
  }

  size_t read_stored(char* out, size_t n) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, data.size() - produced));
    std::memcpy(out, data.data() + produced, k);
    produced += k;
    ended = produced == data.size();
    return k;
  }

  size_t read_xz(char* out, size_t n) {
    const uint64_t cap = limit + 1;
    size_t got = 0;
    while (got < n) {
      // Never more than one byte past the ceiling.
      xz.s.next_out = reinterpret_cast<uint8_t*>(out) + got;
      xz.s.avail_out = static_cast<size_t>(std::min<uint64_t>(n - got, cap - produced));
      const size_t room = xz.s.avail_out;
      lzma_ret ret = lzma_code(&xz.s, LZMA_FINISH);
      const size_t made = room - xz.s.avail_out;
      got += made;
      produced += made;
      if (produced > limit) throw base::KZ9Error("xz output exceeds decode ceiling");
      if (ret == LZMA_STREAM_END) {
        if (xz.s.avail_in != 0) trailing();
        ended = true;
        break;
      }
      if (ret == LZMA_OK) continue;  // more output room needed
      if (ret == LZMA_BUF_ERROR && xz.s.avail_out == 0) continue;
      if (ret == LZMA_MEM_ERROR || ret == LZMA_MEMLIMIT_ERROR) corrupt("MemoryError");
      corrupt("LZMAError");  // data, format, options errors, or input that ends early
    }
    return got;
  }

  size_t read_zstd(char* out, size_t n) {
    const uint64_t cap = limit + 1;
    size_t got = 0;
    while (got < n) {
      ZSTD_outBuffer ob{out + got, static_cast<size_t>(std::min<uint64_t>(n - got, cap - produced)), 0};
      size_t ret = ZSTD_decompressStream(dctx.get(), &ob, &in);
      got += ob.pos;
      produced += ob.pos;
      if (ZSTD_isError(ret)) {
        if (ZSTD_getErrorCode(ret) == ZSTD_error_memory_allocation) corrupt("MemoryError");
        throw base::KZ9Error("corrupt zstd stream");
      }
      if (produced > limit) throw base::KZ9Error("zstd output exceeds decode ceiling");
      if (ret == 0) {  // end of the frame
        if (in.pos != in.size) trailing();
        ended = true;
        break;
      }
      if (in.pos == in.size && ob.pos < ob.size) throw base::KZ9Error("corrupt zstd stream");  // cut short
    }
    return got;
  }
};

// The rest of a started payload into one buffer: room for the recorded
// size when there is one, then grown as the output needs. The decoder
// never produces more than `limit` + 1 bytes, so the buffer never outgrows
// that. The string zeroes the bytes it is sized to; sizing it a cache-sized
// step at a time, just before the decoder writes the step, keeps the zeroed
// bytes in the cache for those writes, where sizing the whole room at once
// would write a fresh buffer of megabytes through to memory twice.
Bytes decode_whole(PieceDecoder& d) {
  constexpr size_t kStep = size_t{256} << 10;
  const uint64_t cap = d.limit + 1;
  Bytes out;
  size_t room = first_size(d.hint, d.data.size(), cap);
  reserve_output(out, room);
  size_t produced = 0;
  while (!d.ended) {
    if (produced == out.size()) {
      if (out.size() == room) {
        room = grow(room, d.data.size(), cap);
        reserve_output(out, room);
      }
      out.resize(out.size() + std::min(room - out.size(), kStep));
    }
    produced += d.read(out.data() + produced, out.size() - produced);
  }
  out.resize(produced);
  return out;
}

Bytes xz_decompress(BytesView data, uint64_t limit) {
  PieceDecoder d(data, B_XZ, limit);
  d.start();
  return decode_whole(d);
}

Bytes zstd_decompress(BytesView data, uint64_t limit) {
  PieceDecoder d(data, B_ZSTD, limit);
  d.start();
  unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
  if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR) {
    size_t frame_size = ZSTD_findFrameCompressedSize(data.data(), data.size());
    // A block of at most 128 KiB takes at least 3 header bytes plus one, so a
    // frame cannot expand past that ratio: a header recording more is
    // corrupt and gets no allocation of its declared size.
    uint64_t reachable = (uint64_t{data.size()} / 3 + 1) * ZSTD_BLOCKSIZE_MAX;
    if (!ZSTD_isError(frame_size) && size <= reachable) {
      Bytes out;
      size_output(out, static_cast<size_t>(size));
      size_t n = ZSTD_decompressDCtx(d.dctx.get(), out.data(), out.size(), data.data(), frame_size);
      if (!ZSTD_isError(n) && n == size) return out;
      // Whatever made the one-call decode fail, the streaming decode meets
      // and names.
      ZSTD_DCtx_reset(d.dctx.get(), ZSTD_reset_session_and_parameters);
    }
  }
  return decode_whole(d);
}

}  // namespace

Bytes xz_compress_stream(BytesView data, int preset) {
  if (preset < 0 || preset > 9) throw base::LZMAError("Invalid or unsupported options");
  Bytes out;
  out.resize(lzma_stream_buffer_bound(data.size()));
  size_t out_pos = 0;
  lzma_ret ret = lzma_easy_buffer_encode(static_cast<uint32_t>(preset), LZMA_CHECK_CRC64, nullptr,
                                         reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                         reinterpret_cast<uint8_t*>(out.data()), &out_pos, out.size());
  if (ret == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (ret != LZMA_OK) throw base::LZMAError("xz compression failed (code " + std::to_string(ret) + ")");
  out.resize(out_pos);
  return out;
}

Bytes xz_compress_streamed(BytesView data, int preset) {
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_ret ret = preset < 0 ? LZMA_OPTIONS_ERROR : lzma_easy_encoder(&strm, static_cast<uint32_t>(preset), LZMA_CHECK_CRC64);
  if (ret != LZMA_OK) {
    lzma_end(&strm);
    throw base::LZMAError(ret == LZMA_OPTIONS_ERROR ? "Invalid or unsupported options" : "Failed to initialize encoder");
  }
  Bytes out;
  out.resize(lzma_stream_buffer_bound(data.size()));
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  strm.next_out = reinterpret_cast<uint8_t*>(out.data());
  strm.avail_out = out.size();
  ret = lzma_code(&strm, LZMA_FINISH);
  size_t produced = out.size() - strm.avail_out;
  lzma_end(&strm);
  if (ret != LZMA_STREAM_END) throw base::LZMAError("Internal error");
  out.resize(produced);
  return out;
}

namespace {

// The xz library's words for its refusals.
std::string lzma_message(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: return "Memory error";
    case LZMA_MEMLIMIT_ERROR: return "Memory usage limit was reached";
    case LZMA_FORMAT_ERROR: return "Input format not supported by decoder";
    case LZMA_OPTIONS_ERROR: return "Invalid or unsupported options";
    case LZMA_DATA_ERROR: return "Corrupt input data";
    case LZMA_BUF_ERROR: return "Insufficient buffer space";
    case LZMA_PROG_ERROR: return "Internal error";
    default: return "Unrecognized error from liblzma: " + std::to_string(static_cast<int>(r));
  }
}

}  // namespace

XzStreamEnd xz_decode_stream(BytesView data, Bytes& out, uint64_t max_output) {
  XzStreamEnd end;
  LzmaStream z;
  lzma_ret r = lzma_auto_decoder(&z.s, g_xz_memlimit.load(), 0);
  if (r != LZMA_OK) {
    end.kind = XzStreamEnd::kRejected;
    end.error = lzma_message(r);
    return end;
  }
  z.s.next_in = reinterpret_cast<const uint8_t*>(data.data());
  z.s.avail_in = data.size();
  constexpr size_t kChunk = 1 << 16;
  Bytes scratch;
  for (;;) {
    const bool keep = out.size() <= max_output;
    Bytes& sink = keep ? out : scratch;
    const size_t have = keep ? out.size() : 0;
    sink.resize(have + kChunk);
    z.s.next_out = reinterpret_cast<uint8_t*>(sink.data()) + have;
    z.s.avail_out = kChunk;
    r = lzma_code(&z.s, LZMA_FINISH);
    const size_t produced = kChunk - z.s.avail_out;
    if (keep) {
      out.resize(have + produced);
      if (out.size() > max_output) out.resize(static_cast<size_t>(max_output) + 1);
    }
    if (r == LZMA_STREAM_END) {
      end.consumed = data.size() - z.s.avail_in;
      return end;
    }
    if (r == LZMA_OK) continue;
    if (r == LZMA_BUF_ERROR) {  // input ended before the end marker
      end.kind = XzStreamEnd::kTruncated;
      return end;
    }
    end.kind = XzStreamEnd::kRejected;
    end.error = lzma_message(r);
    return end;
  }
}

uint64_t encoder_memory(int backend, int preset, uint64_t payload) {
  if (backend == B_STORED || backend == B_ZSTD || preset < 0 || preset > 9) return 0;
  lzma_options_lzma opt = lzma2_options(preset, std::min<uint64_t>(payload, XZ_PART));
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  uint64_t per = lzma_raw_encoder_memusage(filters);
  return per == UINT64_MAX ? 0 : per;
}

bool same_payloads(int backend_a, int preset_a, int backend_b, int preset_b) {
  auto kind = [](int backend) { return backend == B_STORED || backend == B_ZSTD ? backend : B_XZ; };
  if (kind(backend_a) != kind(backend_b)) return false;
  if (kind(backend_a) == B_STORED) return true;
  if (kind(backend_a) == B_ZSTD) return preset_a == preset_b || (preset_a < 10 && preset_b < 10);
  if (preset_a < 0 || preset_a > 9 || preset_b < 0 || preset_b > 9) return false;
  // Every part holds at most XZ_PART bytes, so options that agree at that
  // length agree at every length.
  const lzma_options_lzma a = lzma2_options(preset_a, XZ_PART), b = lzma2_options(preset_b, XZ_PART);
  return a.dict_size == b.dict_size && a.lc == b.lc && a.lp == b.lp && a.pb == b.pb && a.mode == b.mode &&
         a.nice_len == b.nice_len && a.mf == b.mf && a.depth == b.depth;
}

size_t payload_part_count(uint64_t bytes, int backend) {
  const bool xz = backend != B_STORED && backend != B_ZSTD;
  return xz && bytes > XZ_PART ? static_cast<size_t>((bytes + XZ_PART - 1) / XZ_PART) : 1;
}

std::vector<uint64_t> payload_part_sizes(uint64_t bytes, int backend) {
  const size_t n = payload_part_count(bytes, backend);
  std::vector<uint64_t> sizes(n, XZ_PART);
  sizes.back() = bytes - XZ_PART * (n - 1);
  return sizes;
}

PayloadParts::PayloadParts(BytesView data, int backend, int preset, WorkTally* tally)
    : data_(data), backend_(backend), preset_(preset), tally_(tally) {
  const bool xz = backend != B_STORED && backend != B_ZSTD;
  count_ = payload_part_count(data.size(), backend);
  parts_.resize(xz && data.empty() ? 0 : count_);
}

// The parts are coded (or abandoned): coder memory this thread kept for
// more of them goes back now rather than when the thread ends, which for
// the caller's own thread is the end of the program.
PayloadParts::~PayloadParts() { t_coder_memory.drop(); }

uint64_t PayloadParts::part_size(size_t i) const {
  const uint64_t at = uint64_t{i} * XZ_PART;
  return count_ == 1 ? data_.size() : std::min<uint64_t>(XZ_PART, data_.size() - at);
}

void PayloadParts::compress(size_t i) {
  PartCount counted(part_size(i), backend_ != B_STORED && backend_ != B_ZSTD, tally_);
  if (backend_ == B_STORED) {
    parts_[0].bytes = Bytes(data_);
  } else if (backend_ == B_ZSTD) {
    parts_[0].bytes = zstd_compress(data_, preset_);
  } else if (parts_.empty()) {
    lzma2_options(preset_, 0);  // an invalid preset is refused for empty data too
  } else {
    parts_[i] = xz_block(data_.substr(static_cast<size_t>(uint64_t{i} * XZ_PART), static_cast<size_t>(part_size(i))),
                          preset_, counted);
  }
}

Bytes PayloadParts::finish() {
  if (backend_ == B_STORED || backend_ == B_ZSTD) return std::move(parts_[0].bytes);
  Bytes out = xz_stream(parts_);
  parts_.clear();
  return out;
}

double xz_repeated_share(BytesView data) {
  // A rolling hash of the last 32 bytes or so (each byte's value shifted
  // out as it ages) marks about one point in 256; the 32 bytes after a
  // marked point stand for it.
  static const std::array<uint64_t, 256> kGear = [] {
    std::array<uint64_t, 256> g{};
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (uint64_t& v : g) {
      x += 0x9E3779B97F4A7C15ULL;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      v = z ^ (z >> 31);
    }
    return g;
  }();
  constexpr size_t kSpan = 32;
  uint64_t marked = 0, repeated = 0;
  std::unordered_set<uint64_t> seen;
  for (size_t part = 0; part < data.size(); part += XZ_PART) {
    const BytesView p = data.substr(part, static_cast<size_t>(XZ_PART));
    seen.clear();
    uint64_t h = 0;
    for (size_t i = 0; i + kSpan <= p.size(); ++i) {
      h = (h << 1) + kGear[static_cast<uint8_t>(p[i])];
      if ((h >> 56) != 0) continue;
      ++marked;
      if (!seen.insert(std::hash<std::string_view>{}(std::string_view(p.data() + i, kSpan))).second) ++repeated;
    }
  }
  return marked ? static_cast<double>(repeated) / static_cast<double>(marked) : 0.0;
}

uint64_t xz_weighted_bytes(uint64_t bytes) {
  // Counted as the coders count them: a slice at a time, part by part.
  double weighted = 0;
  for (uint64_t part = 0; part < bytes; part += XZ_PART) {
    const uint64_t size = std::min<uint64_t>(XZ_PART, bytes - part);
    for (uint64_t at = 0; at < size; at += kXzSlice) {
      const uint64_t n = std::min<uint64_t>(kXzSlice, size - at);
      weighted += static_cast<double>(n) * xz_cost_at(static_cast<double>(at) + static_cast<double>(n) / 2);
    }
  }
  return static_cast<uint64_t>(weighted);
}

void set_xz_decoder_memlimit(uint64_t bytes) { g_xz_memlimit.store(bytes); }
uint64_t xz_decoder_memlimit() { return g_xz_memlimit.load(); }

Bytes _backend_compress(BytesView data, int backend, int preset, WorkTally* tally) {
  PayloadParts parts(data, backend, preset, tally);
  const size_t n = parts.count();
  run_jobs(n, n > 1 ? encode_workers(n, encoder_memory(backend, preset, data.size())) : 1,
           [&](size_t i) { parts.compress(i); });
  return parts.finish();
}

Bytes _backend_decompress(BytesView data, int backend) {
  const uint64_t limit = backend_decode_ceiling();
  try {
    if (backend == B_STORED) {
      return Bytes(data);
    }
    if (backend == B_ZSTD) return zstd_decompress(data, limit);
    return xz_decompress(data, limit);
  } catch (const std::bad_alloc&) {
    corrupt("MemoryError");
  } catch (const std::length_error&) {
    corrupt("MemoryError");
  }
}

struct BackendReader::State {
  State(BytesView payload, int backend) : decoder(payload, backend, backend_decode_ceiling()) {}
  PieceDecoder decoder;
  bool started = false;
  std::exception_ptr failed;  // the refusal met, raised again by later reads
};

BackendReader::BackendReader(BytesView payload, int backend) : state_(std::make_unique<State>(payload, backend)) {}

BackendReader::~BackendReader() = default;

size_t BackendReader::read(char* out, size_t n) {
  State& st = *state_;
  if (st.failed) std::rethrow_exception(st.failed);
  if (n == 0) return 0;
  try {
    try {
      if (!st.started) {
        st.started = true;
        st.decoder.start();
      }
      if (st.decoder.ended) return 0;
      return st.decoder.read(out, n);
    } catch (const std::bad_alloc&) {
      corrupt("MemoryError");
    } catch (const std::length_error&) {
      corrupt("MemoryError");
    }
  } catch (...) {
    st.failed = std::current_exception();
    throw;
  }
}

// ---- self-describing blocks -------------------------------------------------

uint32_t crc32_of(BytesView data) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<z_size_t>(data.size())));
}

namespace {

uint32_t payload_crc(BytesView payload) { return crc32_of(payload); }

void append_crc(Bytes& out, uint32_t crc) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xFF);
}
constexpr uint32_t kMaxDict = 64u << 20;  // dictionary of the largest preset

// Input bytes the block coder takes at a time: a tenth of a second or so
// of preset-9 coding, however large the block (a block of a wide table
// holds megabytes).
constexpr size_t kBlockSlice = size_t{64} << 10;

// Raw LZMA2 of `data` at `preset`, appended to `out`: byte for byte what
// lzma_raw_buffer_encode gives, but coded a slice at a time, so that the
// caller may end the work between slices.
void append_lzma2(Bytes& out, BytesView data, int preset) {
  lzma_options_lzma opt = lzma2_options(std::clamp(preset, 0, 9), data.size());
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  OutputRoom room(lzma_stream_buffer_bound(data.size()));
  LzmaStream z;
  z.s.allocator = &kCoderAllocator;
  lzma_ret r = lzma_raw_encoder(&z.s, filters);
  const auto failed = [](lzma_ret r) {
    if (r == LZMA_MEM_ERROR) throw std::bad_alloc();  // no room for the coder: not a fault of the data
    throw base::LZMAError("lzma2 block encode failed (" + std::to_string(r) + ")");
  };
  if (r != LZMA_OK) failed(r);
  z.s.next_out = room.bytes();
  z.s.avail_out = room.size();
  size_t fed = 0;
  for (;;) {
    if (z.s.avail_in == 0 && fed < data.size()) {
      const size_t k = std::min(kBlockSlice, data.size() - fed);
      z.s.next_in = reinterpret_cast<const uint8_t*>(data.data()) + fed;
      z.s.avail_in = k;
      fed += k;
    }
    r = lzma_code(&z.s, fed == data.size() ? LZMA_FINISH : LZMA_RUN);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) failed(r);
    stop_point();  // a slice at a time, the caller may end the work
  }
  out.append(room.chars(), z.s.total_out);
}

Bytes lzma2_block(BytesView payload, int preset) {
  Bytes out(1, static_cast<char>(BLOCK_LZMA2));
  base::append_varint(out, payload.size());
  append_crc(out, payload_crc(payload));
  append_lzma2(out, payload, preset);
  return out;
}

// One zstd frame of `data` with its content checksum, appended to `out`.
void append_zstd(Bytes& out, BytesView data, int preset) {
  int level = std::clamp(preset * 3 + 1, 1, 19);
  size_t head = out.size();
  size_t bound = ZSTD_compressBound(data.size());
  out.resize(head + bound);
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!cctx) throw std::bad_alloc();
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  size_t n = ZSTD_compress2(cctx.get(), out.data() + head, bound, data.data(), data.size());
  if (ZSTD_isError(n)) throw base::ZstdError(ZSTD_getErrorName(n));
  out.resize(head + n);
}

// A typed block: method, payload length, CRC-32 of the payload, the typed
// form's length, then the form as raw LZMA2.
Bytes typed_block(BytesView payload, BytesView form, int preset) {
  Bytes out(1, static_cast<char>(BLOCK_TYPED_LZMA2));
  base::append_varint(out, payload.size());
  append_crc(out, payload_crc(payload));
  base::append_varint(out, form.size());
  append_lzma2(out, form, preset);
  return out;
}

// Size of a fast zstd frame of `data`: ranks candidate forms cheaply.
uint64_t quick_size(BytesView data) {
  Bytes out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(n)) throw base::ZstdError(ZSTD_getErrorName(n));
  return n;
}

Bytes zstd_block(BytesView payload, int preset) {
  Bytes out(1, static_cast<char>(BLOCK_ZSTD));
  base::append_varint(out, payload.size());
  append_zstd(out, payload, preset);
  return out;
}

[[noreturn]] void corrupt_block(const std::string& why) { throw base::ValueError("corrupt block: " + why); }

// Output grows with what the decoder produces, never beyond `want`.
// The first room is what a block of `body_size` bytes usually decodes to
// (a generous ratio), so most blocks decode without growing.
void grow_block(Bytes& out, size_t used, uint64_t want, size_t body_size) {
  const uint64_t first = std::max<uint64_t>(64 * 1024, uint64_t{64} * body_size);
  const uint64_t next = used == 0 ? first : uint64_t{2} * used;
  out.resize(static_cast<size_t>(std::min<uint64_t>(next, want)));
}

Bytes lzma2_unblock(BytesView body, uint64_t want) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  opt.dict_size = dict_for(want, kMaxDict);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  strm.allocator = &kCoderAllocator;
  if (lzma_raw_decoder(&strm, filters) != LZMA_OK) corrupt_block("lzma2 decoder");
  Bytes out;
  size_t used = 0;
  strm.next_in = reinterpret_cast<const uint8_t*>(body.data());
  strm.avail_in = body.size();
  lzma_ret r = LZMA_OK;
  for (;;) {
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
      grow_block(out, used, want, body.size());
    }
    strm.next_out = reinterpret_cast<uint8_t*>(out.data() + used);
    strm.avail_out = out.size() - used;
    r = lzma_code(&strm, LZMA_FINISH);
    used = out.size() - strm.avail_out;
    if (r != LZMA_OK) break;
  }
  lzma_end(&strm);
  if (r != LZMA_STREAM_END) corrupt_block("lzma2 data");
  if (used != want) corrupt_block("length mismatch");
  out.resize(used);
  return out;
}

Bytes zstd_unblock(BytesView body, uint64_t want) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (!dctx) throw base::ZstdError("out of memory");
  Bytes out;
  size_t used = 0;
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  size_t ret = 1;
  bool bad = false;
  while (ret != 0) {
    if (used == out.size()) {
      if (out.size() >= want) {
        char probe;
        ZSTD_outBuffer o{&probe, 1, 0};
        ret = ZSTD_decompressStream(dctx, &o, &in);
        if (ZSTD_isError(ret) && ZSTD_getErrorCode(ret) == ZSTD_error_checksum_wrong) {
          ZSTD_freeDCtx(dctx);
          corrupt_block("checksum mismatch");
        }
        if (ZSTD_isError(ret) || o.pos != 0) bad = true;
        break;
      }
      grow_block(out, used, want, body.size());
    }
    ZSTD_outBuffer o{out.data(), out.size(), used};
    ret = ZSTD_decompressStream(dctx, &o, &in);
    used = o.pos;
    if (ZSTD_isError(ret)) {
      if (ZSTD_getErrorCode(ret) == ZSTD_error_checksum_wrong) {
        ZSTD_freeDCtx(dctx);
        corrupt_block("checksum mismatch");
      }
      bad = true;
      break;
    }
    if (ret != 0 && in.pos == in.size && used < out.size()) {  // input ran out mid-frame
      bad = true;
      break;
    }
  }
  ZSTD_freeDCtx(dctx);
  if (bad || ret != 0) corrupt_block("zstd data");
  if (in.pos != in.size) corrupt_block("trailing bytes");
  if (used != want) corrupt_block("length mismatch");
  out.resize(used);
  return out;
}

}  // namespace

Bytes _block_compress(BytesView payload, int preset, const std::string& backend) {
  // Counted when it is coded, with the time it took, however it ends.
  struct Count {
    WorkMeter meter{Work::kBlockCode};
    uint64_t bytes;
    ~Count() { meter.count(bytes); }
  } counted{.bytes = payload.size()};
  stop_point();  // a block at a time, the caller may end the work
  // Backend "zstd" keeps plain zstd blocks: the page's block decoder reads
  // those and no typed form.
  if (backend == "zstd") return zstd_block(payload, preset);
  Bytes best;
  best.reserve(payload.size() + 5);
  best += static_cast<char>(BLOCK_STORED);
  append_crc(best, payload_crc(payload));
  best.append(payload);
  if (payload.size() < 16) return best;  // nothing to gain below this
  Bytes packed = lzma2_block(payload, preset);
  if (packed.size() < best.size()) best = std::move(packed);
  // The typed forms and the plain payload are ranked by a fast zstd pass;
  // only the best typed form is coded for real, and it replaces the plain
  // block only when it comes out smaller.
  std::vector<Bytes> forms = typed_cell_forms(payload);
  if (forms.empty()) return best;
  size_t pick = 0;
  uint64_t pick_size = quick_size(forms[0]);
  for (size_t i = 1; i < forms.size(); ++i) {
    uint64_t sz = quick_size(forms[i]);
    if (sz < pick_size) pick = i, pick_size = sz;
  }
  if (pick_size >= quick_size(payload)) return best;
  Bytes typed = typed_block(payload, forms[pick], preset);
  if (typed.size() < best.size()) best = std::move(typed);
  return best;
}

Bytes _block_decompress(BytesView block) {
  struct Count {
    WorkMeter meter{Work::kBlockDecode};
    uint64_t bytes;
    ~Count() { meter.count(bytes); }
  } counted{.bytes = block.size()};
  if (block.empty()) corrupt_block("empty block");
  const uint8_t method = static_cast<uint8_t>(block[0]);
  if (method == BLOCK_STORED_UNCHECKED) return Bytes(block.substr(1));
  auto read_crc = [&](size_t& pos) {
    if (block.size() - pos < 4) corrupt_block("cut short");
    uint32_t crc = 0;
    for (int i = 0; i < 4; ++i) crc |= uint32_t{static_cast<uint8_t>(block[pos + i])} << (8 * i);
    pos += 4;
    return crc;
  };
  auto check = [](const Bytes& payload, uint32_t crc) {
    if (payload_crc(payload) != crc) corrupt_block("checksum mismatch");
  };
  size_t pos = 1;
  if (method == BLOCK_STORED) {
    uint32_t crc = read_crc(pos);
    Bytes payload(block.substr(pos));
    check(payload, crc);
    return payload;
  }
  // A length varint that runs past the block's end is the block's damage,
  // whichever method the block names.
  auto length = [&](const char* too_large) {
    try {
      return base::decode_varint_bounded(block, pos, MAX_BLOCK_PAYLOAD, too_large);
    } catch (const base::ValueError& e) {
      if (std::string(e.what()).rfind("corrupt block: ", 0) == 0) throw;
      corrupt_block("cut short");
    }
  };
  if (method == BLOCK_TYPED_LZMA2) {
    uint64_t want = length("corrupt block: payload too large");
    uint32_t crc = read_crc(pos);
    uint64_t form_len = length("corrupt block: typed form too large");
    Bytes form = lzma2_unblock(block.substr(pos), form_len);
    Bytes payload = decode_typed_cells(form, want);
    check(payload, crc);
    return payload;
  }
  const bool lzma2 = method == BLOCK_LZMA2 || method == BLOCK_LZMA2_UNCHECKED;
  const bool zstd = method == BLOCK_ZSTD || method == BLOCK_ZSTD_UNCHECKED;
  if (!lzma2 && !zstd) corrupt_block("unknown method " + std::to_string(method));
  uint64_t want = length("corrupt block: payload too large");
  if (method == BLOCK_LZMA2) {
    uint32_t crc = read_crc(pos);
    Bytes payload = lzma2_unblock(block.substr(pos), want);
    check(payload, crc);
    return payload;
  }
  if (lzma2) return lzma2_unblock(block.substr(pos), want);
  BytesView body = block.substr(pos);
  if (method == BLOCK_ZSTD) {
    // The frame must carry its content checksum, which the decoder checks
    // at the frame's end; a damaged header that dropped the flag is refused
    // here rather than read unchecked.
    // Frame magic FD2FB528 (little-endian), then the frame header
    // descriptor, whose bit 2 is the content checksum flag.
    if (body.size() < 5 || static_cast<uint8_t>(body[0]) != 0x28 || static_cast<uint8_t>(body[1]) != 0xB5 ||
        static_cast<uint8_t>(body[2]) != 0x2F || static_cast<uint8_t>(body[3]) != 0xFD ||
        !(static_cast<uint8_t>(body[4]) & 0x04))
      corrupt_block("zstd frame without checksum");
  }
  return zstd_unblock(body, want);
}

}  // namespace base
