// The page's block decoder (contract in kz9_block.h). One source for the
// native library and the WebAssembly module: plain memory management, no
// exceptions, no static constructors (the module runs none), and every
// length checked against what holds it before it is used.
#include "apps/page_block/kz9_block.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include <zstd.h>

#if defined(__wasm__)
// The page's in-memory file system lives in the loader (kz9_block.js): a
// file is opened by path once and then read by offset, so the archive is
// never copied whole into module memory.
#define KZ9_IMPORT(name) __attribute__((import_module("kz9"), import_name(name)))
extern "C" {
KZ9_IMPORT("fs_open") int32_t kz9_fs_open(const char* path, int32_t path_len);  // file id, or -1
KZ9_IMPORT("fs_size") double kz9_fs_size(int32_t file);
KZ9_IMPORT("fs_read") int32_t kz9_fs_read(int32_t file, double offset, uint8_t* dst, int32_t len);
KZ9_IMPORT("fs_close") void kz9_fs_close(int32_t file);
}
#define KZ9_EXPORT(name) __attribute__((export_name(name)))
#else
#include <stdio.h>
#define KZ9_EXPORT(name)
#endif

namespace {

// The container's magic: version 04 carries checksums in its stream set
// (docs/container.md), 02 is the unchecked form written before.
constexpr uint8_t kMagic[4] = {0x4B, 0x5A, 0x39, 0x04};
constexpr uint8_t kMagicUnchecked[4] = {0x4B, 0x5A, 0x39, 0x02};
constexpr uint8_t kTrailerMark[4] = {0xA1, 0x53, 0x36, 0x01};
constexpr uint64_t kTrailerSize = 36;
constexpr int kCodecQColumnar = 7;
constexpr int kCodecQJson = 8;
constexpr uint8_t kBackendZstd = 0x01;
constexpr uint8_t kBackendStored = 0x02;
// Block framing method bytes: checked (stored, LZMA2, zstd), then the
// older unchecked forms.
constexpr uint8_t kBlockStored = 0x53;
constexpr uint8_t kBlockLzma2 = 0x4C;
constexpr uint8_t kBlockZstd = 0x5A;
constexpr uint8_t kBlockStoredUnchecked = 0x00;
constexpr uint8_t kBlockLzma2Unchecked = 0x01;
constexpr uint8_t kBlockZstdUnchecked = 0x02;
constexpr uint8_t kTypeInt = 1;
constexpr uint8_t kTypeDec = 2;
constexpr uint8_t kFlagHeader = 0x01;
// Every block of the archive is checked: a table's meta flag bit 5, the
// bit 1 of a qjson meta's flags byte after its type bytes.
constexpr uint8_t kFlagCheckedTable = 0x20;
constexpr uint8_t kFlagCheckedJson = 0x02;
// A small stream ("meta", "index") decodes to at most this much; a block
// payload to at most 2^32 bytes (and what the address space allows).
constexpr uint64_t kMaxStream = uint64_t{1} << 30;
constexpr uint64_t kMaxBlockPayload = uint64_t{1} << 32;
constexpr uint64_t kZstdBlockMax = uint64_t{1} << 17;
constexpr uint64_t kMaxHandles = 1 << 16;

// A growable byte buffer; false from every call that cannot allocate.
class Buf {
 public:
  Buf() = default;
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf() { free(p_); }

  uint8_t* data() { return p_; }
  const uint8_t* data() const { return p_; }
  size_t size() const { return n_; }
  bool resize(uint64_t n) {
    if (n > SIZE_MAX) return false;
    if (n > cap_) {
      void* q = realloc(p_, static_cast<size_t>(n));
      if (!q) return false;
      p_ = static_cast<uint8_t*>(q);
      cap_ = static_cast<size_t>(n);
    }
    n_ = static_cast<size_t>(n);
    return true;
  }
  void release() {
    free(p_);
    p_ = nullptr;
    n_ = cap_ = 0;
  }
  void swap(Buf& o) {
    uint8_t* p = p_;
    size_t n = n_, c = cap_;
    p_ = o.p_, n_ = o.n_, cap_ = o.cap_;
    o.p_ = p, o.n_ = n, o.cap_ = c;
  }

 private:
  uint8_t* p_ = nullptr;  // owned, malloc'd
  size_t n_ = 0;          // bytes in use
  size_t cap_ = 0;        // bytes allocated
};

// Where the archive's bytes are: in memory (borrowed or owned) or, in the
// module, a file of the loader's file system.
struct Source {
  const uint8_t* mem = nullptr;  // the bytes, when in memory
  uint8_t* owned = nullptr;      // freed on close (a native file read whole)
  int32_t file = -1;             // the module's file id
  uint64_t size = 0;

  // A view of `n` bytes at `off`: in place when in memory, else copied
  // into `scratch`. nullptr when they do not all lie in the source.
  const uint8_t* view(uint64_t off, uint64_t n, Buf& scratch) const {
    if (off > size || n > size - off) return nullptr;
    if (mem) return mem + off;
    if (n == 0) return reinterpret_cast<const uint8_t*>("");
#if defined(__wasm__)
    if (!scratch.resize(n)) return nullptr;
    uint64_t done = 0;
    while (done < n) {
      const uint64_t left = n - done;
      const int32_t chunk = left > (uint64_t{1} << 30) ? (1 << 30) : static_cast<int32_t>(left);
      if (kz9_fs_read(file, static_cast<double>(off + done), scratch.data() + done, chunk) != chunk) return nullptr;
      done += static_cast<uint64_t>(chunk);
    }
    return scratch.data();
#else
    (void)scratch;
    return nullptr;
#endif
  }
  void close() {
    free(owned);
    owned = nullptr;
#if defined(__wasm__)
    if (file >= 0) kz9_fs_close(file);
#endif
    file = -1;
  }
};

// ---- small readers -------------------------------------------------------

// Unsigned LEB128 at `*pos` of `p[0..n)`: at most 10 bytes, refused when
// cut short or above 64 bits (every limit of the format lies below that).
bool read_varint(const uint8_t* p, size_t n, size_t* pos, uint64_t* out) {
  uint64_t v = 0;
  for (unsigned shift = 0; shift <= 63; shift += 7) {
    if (*pos >= n) return false;
    const uint8_t b = p[(*pos)++];
    const uint64_t bits = b & 0x7F;
    if (shift == 63 && bits > 1) return false;
    v |= bits << shift;
    if (!(b & 0x80)) {
      *out = v;
      return true;
    }
  }
  return false;
}

bool read_bounded(const uint8_t* p, size_t n, size_t* pos, uint64_t limit, uint64_t* out) {
  return read_varint(p, n, pos, out) && *out <= limit;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

// CRC-32 of zlib (reflected polynomial 0xEDB88320): the block checksum.
// Written out because the module has no zlib; the table is made on first
// use (the module runs no static constructors).
uint32_t crc32_of(const uint8_t* p, size_t n) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Canonical integer: "0", or an optional "-" then 1-9 then digits, within
// the signed 64-bit range.
bool canonical_int(const uint8_t* p, size_t n, int64_t* out) {
  if (n == 0) return false;
  size_t i = 0;
  const bool neg = p[0] == '-';
  if (neg) ++i;
  if (i == n) return false;
  if (p[i] == '0') {
    if (n != 1) return false;
    *out = 0;
    return true;
  }
  if (n - i > 19) return false;
  uint64_t v = 0;
  for (; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(p[i] - '0');  // at most 19 digits: no wrap
  }
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return false;
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// ---- zstd ----------------------------------------------------------------

ZSTD_DCtx* shared_dctx() {
  static ZSTD_DCtx* dctx = nullptr;
  if (!dctx) dctx = ZSTD_createDCtx();
  return dctx;
}

// `in` is exactly one zstd frame (nothing after it, not empty) decoding to
// at most `limit` bytes, which land in `out`. The content size a frame
// declares is trusted for an allocation only when its compressed size can
// reach it.
bool zstd_frame(const uint8_t* in, size_t n, uint64_t limit, Buf& out) {
  if (n == 0) return false;
  const size_t frame = ZSTD_findFrameCompressedSize(in, n);
  if (ZSTD_isError(frame) || frame != n) return false;
  ZSTD_DCtx* d = shared_dctx();
  if (!d) return false;
  const unsigned long long declared = ZSTD_getFrameContentSize(in, n);
  const uint64_t reachable = (uint64_t{n} / 3 + 1) * kZstdBlockMax;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (declared == ZSTD_CONTENTSIZE_ERROR || declared > limit || declared > reachable) return false;
    if (!out.resize(declared)) return false;
    const size_t got = ZSTD_decompressDCtx(d, out.data(), out.size(), in, n);
    return !ZSTD_isError(got) && got == declared;
  }
  // No declared size: stream into a buffer that grows up to limit + 1.
  if (ZSTD_isError(ZSTD_DCtx_reset(d, ZSTD_reset_session_only))) return false;
  const uint64_t cap = limit + 1;
  uint64_t want = uint64_t{n} * 4 < 4096 ? 4096 : uint64_t{n} * 4;
  if (want > cap) want = cap;
  if (!out.resize(want)) return false;
  ZSTD_inBuffer ib{in, n, 0};
  size_t used = 0;
  for (;;) {
    ZSTD_outBuffer ob{out.data(), out.size(), used};
    const size_t r = ZSTD_decompressStream(d, &ob, &ib);
    if (ZSTD_isError(r)) return false;
    used = ob.pos;
    if (used > limit) return false;
    if (r == 0) break;  // the frame ended
    if (used == out.size()) {
      if (out.size() >= cap) return false;
      uint64_t next = uint64_t{out.size()} * 2;
      if (next > cap) next = cap;
      if (!out.resize(next)) return false;
    } else if (ib.pos == ib.size) {
      return false;  // the input ended inside the frame
    }
  }
  if (ib.pos != n) return false;
  return out.resize(used);
}

// ---- column blocks -------------------------------------------------------

// A block's payload: in place for a stored block, else decoded into `own`.
struct Payload {
  const uint8_t* p = nullptr;
  size_t n = 0;
  Buf own;
};

bool unchecked_method(uint8_t method) {
  return method == kBlockStoredUnchecked || method == kBlockLzma2Unchecked || method == kBlockZstdUnchecked;
}

// The one place that knows how a column block is framed: a checked or
// unchecked stored or zstd block (docs/qcolumnar.md, "blocks and their
// framing") to its payload, checksums verified. In an archive whose blocks
// are all checked (`checked`) an unchecked block is damage. Another block
// layout is one more branch here.
bool block_payload(const uint8_t* b, size_t n, bool checked, Payload* out) {
  if (n == 0) return false;
  const uint8_t method = b[0];
  if (checked && unchecked_method(method)) return false;
  if (method == kBlockStoredUnchecked) {
    out->p = b + 1, out->n = n - 1;
    return true;
  }
  if (method == kBlockStored) {
    if (n < 5) return false;
    if (crc32_of(b + 5, n - 5) != le32(b + 1)) return false;
    out->p = b + 5, out->n = n - 5;
    return true;
  }
  if (method != kBlockZstd && method != kBlockZstdUnchecked) return false;
  size_t pos = 1;
  uint64_t want = 0;
  if (!read_bounded(b, n, &pos, kMaxBlockPayload, &want) || want > SIZE_MAX) return false;
  const uint8_t* body = b + pos;
  const size_t body_n = n - pos;
  // A checked block's frame carries its content checksum (frame header
  // descriptor bit 2), which zstd verifies at the frame's end.
  if (method == kBlockZstd &&
      (body_n < 5 || body[0] != 0x28 || body[1] != 0xB5 || body[2] != 0x2F || body[3] != 0xFD || !(body[4] & 0x04)))
    return false;
  if (!zstd_frame(body, body_n, want, out->own) || out->own.size() != want) return false;
  out->p = out->own.data(), out->n = out->own.size();
  return true;
}

// ---- the archive ---------------------------------------------------------

struct Entry {
  uint64_t off = 0;   // block offset inside "blocks"
  uint64_t clen = 0;  // stored block length
  int64_t zmin = 0;   // integer zone map (integer columns only)
  int64_t zmax = 0;
};

struct Archive {
  Source src;
  uint64_t blocks_off = 0;       // absolute offset of the "blocks" body
  uint64_t blocks_len = 0;
  uint64_t nlines = 0;           // lines of the table, stored rows and verbatim lines
  uint64_t ncols = 0, nrg = 0, rg = 0, n_struct = 0, stored = 0;
  bool header = false;           // stored row 0 is a header, not a value
  bool checked_blocks = false;   // every block is checked: an unchecked one is damage
  uint8_t* coltypes = nullptr;   // ncols codes
  Entry* entries = nullptr;      // nrg * ncols, group-major
  // The last block decoded: the page asks for a text column twice (size,
  // then bytes), so the second call costs no decoding.
  int64_t cached_g = -1, cached_c = -1;
  Buf scratch;                   // block bytes read from a file source
  Payload cached;

  ~Archive() {
    free(coltypes);
    free(entries);
    src.close();
  }
};

// Archives live in malloc'd memory: the module has no operator new.
Archive* new_archive() {
  void* mem = malloc(sizeof(Archive));
  return mem ? new (mem) Archive : nullptr;
}

void delete_archive(Archive* a) {
  if (!a) return;
  a->~Archive();
  free(a);
}

Archive** g_archives = nullptr;  // handle h is g_archives[h - 1]
uint64_t g_slots = 0;

const char* g_why = nullptr;  // the last open failure's reason

bool fail(const char* why) {
  g_why = why;
  return false;
}

// The parts of the stream set that the decoder reads.
struct Streams {
  Buf meta, index;
  bool has_meta = false, has_index = false, has_blocks = false;
  uint64_t blocks_off = 0, blocks_len = 0;
};

// Reads the packed stream set that starts at `pos` and must end at `end`,
// with the in-memory reader's limits: a count above the source's size,
// a name or body past it, a name that is not UTF-8 are refused.
bool read_streams(const Source& src, uint64_t pos, uint64_t end, bool checked, Streams* out) {
  // The directory is read through a window so that a file source takes
  // few reads; bodies are read whole.
  Buf window, body;
  uint64_t win_off = 0;
  const uint8_t* win = nullptr;
  size_t win_len = 0;
  auto load = [&](uint64_t at) {
    uint64_t n = src.size - at;
    if (n > 65536) n = 65536;
    win = src.view(at, n, window);
    win_off = at;
    win_len = win ? static_cast<size_t>(n) : 0;
    return win != nullptr;
  };
  auto varint = [&](uint64_t* v) {
    if (pos >= src.size) return false;
    if (!win || pos < win_off || pos - win_off + 10 > win_len) {
      if (!load(pos)) return false;
    }
    size_t p = static_cast<size_t>(pos - win_off);
    if (!read_varint(win, win_len, &p, v)) return false;
    pos = win_off + p;
    return true;
  };
  // In the checked form, the bytes [from, at) of the directory are
  // followed by their CRC-32 at `at`.
  Buf part;
  auto directory_sound = [&](uint64_t from, uint64_t at) {
    if (at > src.size || src.size - at < 4) return false;
    const uint8_t* p = src.view(from, at + 4 - from, part);
    return p && crc32_of(p, static_cast<size_t>(at - from)) == le32(p + (at - from));
  };
  const uint64_t count_at = pos;
  uint64_t count = 0;
  if (!varint(&count)) return fail("truncated stream directory");
  if (checked) {
    if (!directory_sound(count_at, pos)) return fail("corrupt stream directory");
    pos += 4;
  }
  if (count > src.size) return fail("stream count exceeds input size");
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t record_at = pos;
    uint64_t name_len = 0, body_len = 0;
    if (!varint(&name_len)) return fail("truncated stream directory");
    if (name_len > src.size - pos) return fail("stream name out of range");
    const uint64_t name_at = pos;
    pos += name_len;
    const uint8_t* backend_at = src.view(pos, 1, body);
    if (!backend_at) return fail("truncated stream header");
    const uint8_t backend = *backend_at;
    ++pos;
    if (!varint(&body_len)) return fail("truncated stream directory");
    uint32_t body_crc = 0;
    if (checked) {
      if (!directory_sound(record_at, pos + 4)) return fail("corrupt stream directory");
      body_crc = le32(src.view(pos, 4, body));
      pos += 8;
    }
    const uint8_t* name = src.view(name_at, name_len, body);
    if (!name || !valid_utf8(name, static_cast<size_t>(name_len))) return fail("stream name not UTF-8");
    enum { kOther, kMeta, kIndex, kBlocks } which = kOther;
    if (name_len == 4 && memcmp(name, "meta", 4) == 0) which = kMeta;
    if (name_len == 5 && memcmp(name, "index", 5) == 0) which = kIndex;
    if (name_len == 6 && memcmp(name, "blocks", 6) == 0) which = kBlocks;
    if (body_len > src.size - pos) return fail("stream body out of range");
    if (backend != kBackendZstd && backend != kBackendStored) return fail("stream compressed with xz");
    if (which == kBlocks) {
      if (backend != kBackendStored) return fail("blocks stream not stored");
      out->has_blocks = true, out->blocks_off = pos, out->blocks_len = body_len;
    } else if (which == kMeta || which == kIndex) {
      if (body_len > SIZE_MAX) return fail("stream body out of range");
      const uint8_t* b = src.view(pos, body_len, body);
      if (!b) return fail("stream body out of range");
      if (checked && crc32_of(b, static_cast<size_t>(body_len)) != body_crc) return fail("corrupt stream");
      Buf& dst = which == kMeta ? out->meta : out->index;
      if (backend == kBackendStored) {
        if (!dst.resize(body_len)) return fail("out of memory");
        if (body_len) memcpy(dst.data(), b, static_cast<size_t>(body_len));
      } else {
        Buf decoded;
        if (!zstd_frame(b, static_cast<size_t>(body_len), kMaxStream, decoded)) return fail("corrupt zstd stream");
        dst.swap(decoded);
      }
      (which == kMeta ? out->has_meta : out->has_index) = true;
    }
    pos += body_len;
  }
  if (pos != end) return fail("trailing bytes after the container");
  if (!out->has_meta || !out->has_index || !out->has_blocks) return fail("missing meta, index or blocks stream");
  return true;
}

// meta (both kinds share fields 1-7; a table adds flags and delimiter).
bool parse_meta(const Buf& meta, int codec, Archive* a) {
  const uint8_t* p = meta.data();
  const size_t n = meta.size();
  size_t pos = 0;
  constexpr uint64_t kMax = uint64_t{INT64_MAX};
  if (!read_bounded(p, n, &pos, kMax, &a->nlines)) return fail("corrupt meta");
  if (pos >= n) return fail("corrupt meta");
  ++pos;  // trailing newline flag
  if (!read_bounded(p, n, &pos, kMax, &a->ncols) || !read_bounded(p, n, &pos, kMax, &a->rg) ||
      !read_bounded(p, n, &pos, kMax, &a->n_struct) || !read_bounded(p, n, &pos, kMax, &a->nrg))
    return fail("corrupt meta");
  if (a->ncols > n - pos) return fail("corrupt meta");
  if (a->ncols > INT32_MAX || a->nrg > INT32_MAX) return fail("table too large for the page");
  a->coltypes = static_cast<uint8_t*>(malloc(a->ncols ? static_cast<size_t>(a->ncols) : 1));
  if (!a->coltypes) return fail("out of memory");
  if (a->ncols) memcpy(a->coltypes, p + pos, static_cast<size_t>(a->ncols));
  pos += static_cast<size_t>(a->ncols);
  if (codec == kCodecQColumnar) {
    if (pos >= n) return fail("corrupt meta");
    a->header = p[pos] & kFlagHeader;
    a->checked_blocks = p[pos++] & kFlagCheckedTable;
    uint64_t dlen = 0;
    if (!read_bounded(p, n, &pos, n - pos, &dlen)) return fail("corrupt meta");
  } else if (pos < n) {
    a->checked_blocks = p[pos] & kFlagCheckedJson;
  }
  a->stored = a->n_struct + (a->header ? 1 : 0);
  if (a->stored == 0 ? a->nrg != 0 : a->rg == 0 || a->nrg != (a->stored - 1) / a->rg + 1)
    return fail("row group count mismatch");
  if (a->stored > 0 && a->ncols == 0) return fail("rows without columns");
  // A group's rows are counted in 32 bits.
  if (a->rg > INT32_MAX && a->stored > INT32_MAX) return fail("table too large for the page");
  return true;
}

// index: per group and column a block length and, for integer and decimal
// columns, the zone map.
bool parse_index(const Buf& index, Archive* a) {
  if (a->nrg == 0 || a->ncols == 0) return true;
  const uint8_t* p = index.data();
  const size_t n = index.size();
  // Every entry takes at least one byte: a larger promise is refused
  // before anything is allocated.
  if (a->nrg > n / a->ncols) return fail("corrupt index");
  const uint64_t count = a->nrg * a->ncols;
  if (count > SIZE_MAX / sizeof(Entry)) return fail("out of memory");
  a->entries = static_cast<Entry*>(calloc(static_cast<size_t>(count), sizeof(Entry)));
  if (!a->entries) return fail("out of memory");
  size_t pos = 0;
  uint64_t off = 0;
  for (uint64_t k = 0; k < count; ++k) {
    Entry& e = a->entries[k];
    e.off = off;
    if (!read_bounded(p, n, &pos, uint64_t{1} << 62, &e.clen)) return fail("corrupt index");
    off += e.clen;
    if (off >= (uint64_t{1} << 62)) return fail("corrupt index");
    const uint8_t type = a->coltypes[k % a->ncols];
    if (type == kTypeInt) {
      uint64_t zz[2];
      if (!read_varint(p, n, &pos, &zz[0]) || !read_varint(p, n, &pos, &zz[1])) return fail("corrupt index");
      e.zmin = (zz[0] & 1) ? -static_cast<int64_t>(zz[0] >> 1) - 1 : static_cast<int64_t>(zz[0] >> 1);
      e.zmax = (zz[1] & 1) ? -static_cast<int64_t>(zz[1] >> 1) - 1 : static_cast<int64_t>(zz[1] >> 1);
    } else if (type == kTypeDec) {
      if (n - pos < 16) return fail("corrupt index");
      pos += 16;
    }
    if (e.clen == 0 || e.off > a->blocks_len || e.clen > a->blocks_len - e.off)
      return fail("column block outside the blocks stream");
  }
  return true;
}

// Every block must be one the decoder reads: only its method byte is
// looked at here.
bool check_block_methods(Archive* a) {
  const uint64_t count = a->nrg * a->ncols;
  for (uint64_t k = 0; k < count; ++k) {
    const uint8_t* m = a->src.view(a->blocks_off + a->entries[k].off, 1, a->scratch);
    if (!m) return fail("column block outside the file");
    if (a->checked_blocks && unchecked_method(*m)) return fail("an unchecked block in an archive of checked blocks");
    if (*m == kBlockLzma2 || *m == kBlockLzma2Unchecked) return fail("block not compressed with zstd");
    if (*m != kBlockZstd && *m != kBlockZstdUnchecked && *m != kBlockStored && *m != kBlockStoredUnchecked)
      return fail("unknown block method");
  }
  return true;
}

// Opens `src` (taken over: closed on failure). `trailer` is set to
// whether the file ends in an integrity trailer.
Archive* open_source(Source src, bool* trailer) {
  Archive* a = new_archive();
  if (!a) {
    src.close();
    fail("out of memory");
    return nullptr;
  }
  a->src = src;
  uint8_t head[5];
  const uint8_t* h = a->src.view(0, 5, a->scratch);
  if (!h) {
    fail("not a qcolumnar or qjson container");
    delete_archive(a);
    return nullptr;
  }
  memcpy(head, h, 5);
  const int codec = head[4];
  const bool checked = memcmp(head, kMagic, 4) == 0;
  if ((!checked && memcmp(head, kMagicUnchecked, 4) != 0) || (codec != kCodecQColumnar && codec != kCodecQJson)) {
    fail("not a qcolumnar or qjson container");
    delete_archive(a);
    return nullptr;
  }
  // A file has a trailer exactly when it is at least 36 bytes long and
  // ends in the marker; the stream set then ends right before it.
  uint64_t end = a->src.size;
  *trailer = false;
  if (a->src.size >= kTrailerSize) {
    const uint8_t* t = a->src.view(a->src.size - 4, 4, a->scratch);
    if (t && memcmp(t, kTrailerMark, 4) == 0) {
      *trailer = true;
      end -= kTrailerSize;
    }
  }
  Streams s;
  bool ok = end >= 5 ? read_streams(a->src, 5, end, checked, &s) : fail("trailing bytes after the container");
  if (ok) {
    a->blocks_off = s.blocks_off;
    a->blocks_len = s.blocks_len;
    ok = parse_meta(s.meta, codec, a) && parse_index(s.index, a) && check_block_methods(a);
  }
  if (!ok) {
    delete_archive(a);
    return nullptr;
  }
  return a;
}

int32_t add_handle(Archive* a) {
  if (!a) return 0;
  for (uint64_t i = 0; i < g_slots; ++i) {
    if (!g_archives[i]) {
      g_archives[i] = a;
      return static_cast<int32_t>(i + 1);
    }
  }
  if (g_slots >= kMaxHandles) {
    delete_archive(a);
    return 0;
  }
  const uint64_t slots = g_slots ? g_slots * 2 : 8;
  void* q = realloc(g_archives, static_cast<size_t>(slots) * sizeof(Archive*));
  if (!q) {
    delete_archive(a);
    return 0;
  }
  g_archives = static_cast<Archive**>(q);
  for (uint64_t i = g_slots; i < slots; ++i) g_archives[i] = nullptr;
  g_archives[g_slots] = a;
  const int32_t h = static_cast<int32_t>(g_slots + 1);
  g_slots = slots;
  return h;
}

Archive* archive(int32_t h) {
  if (h <= 0 || static_cast<uint64_t>(h) > g_slots) return nullptr;
  return g_archives[h - 1];
}

// Stored rows of group g (the header row included).
uint64_t stored_in_group(const Archive& a, uint64_t g) {
  const uint64_t first = g * a.rg;
  const uint64_t left = a.stored - first;
  return left < a.rg ? left : a.rg;
}

// The values of (g, c): the block's payload with the header cell dropped.
// `first_value` is where the first value starts; `nvalues` how many there
// are. False for a damaged block or one whose cell count is not the
// group's row count.
bool column_values(Archive* a, int32_t g, int32_t c, const uint8_t** data, size_t* n, uint64_t* nvalues) {
  if (g < 0 || c < 0 || static_cast<uint64_t>(g) >= a->nrg || static_cast<uint64_t>(c) >= a->ncols) return false;
  if (a->cached_g != g || a->cached_c != c) {
    a->cached_g = a->cached_c = -1;
    a->cached.own.release();
    const Entry& e = a->entries[static_cast<uint64_t>(g) * a->ncols + static_cast<uint64_t>(c)];
    if (e.clen > SIZE_MAX) return false;
    const uint8_t* b = a->src.view(a->blocks_off + e.off, e.clen, a->scratch);
    if (!b || !block_payload(b, static_cast<size_t>(e.clen), a->checked_blocks, &a->cached)) return false;
    a->cached_g = g, a->cached_c = c;
  }
  const uint8_t* p = a->cached.p;
  size_t len = a->cached.n;
  uint64_t cells = 1;
  for (size_t i = 0; i < len; ++i) cells += p[i] == '\n';
  if (cells != stored_in_group(*a, static_cast<uint64_t>(g))) return false;
  if (g == 0 && a->header) {
    const uint8_t* nl = static_cast<const uint8_t*>(memchr(p, '\n', len));
    if (!nl) {  // the header is the group's only row
      len = 0;
    } else {
      len -= static_cast<size_t>(nl + 1 - p);
      p = nl + 1;
    }
    --cells;
  }
  *data = p, *n = len, *nvalues = cells;
  return true;
}

void put32(int32_t* at, int32_t v) { memcpy(at, &v, 4); }
void put64(int64_t* at, int64_t v) { memcpy(at, &v, 8); }

}  // namespace

extern "C" {

KZ9_EXPORT("kz9q_open") int32_t kz9q_open(const char* path) {
  if (!path) return 0;
  Source src;
#if defined(__wasm__)
  const size_t len = strlen(path);
  if (len > INT32_MAX) return 0;
  src.file = kz9_fs_open(path, static_cast<int32_t>(len));
  if (src.file < 0) return 0;
  const double size = kz9_fs_size(src.file);
  if (!(size >= 0) || size > 9007199254740992.0) {
    src.close();
    return 0;
  }
  src.size = static_cast<uint64_t>(size);
#else
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return 0;
  }
  src.owned = static_cast<uint8_t*>(malloc(size ? static_cast<size_t>(size) : 1));
  const bool read = src.owned && fread(src.owned, 1, static_cast<size_t>(size), f) == static_cast<size_t>(size);
  fclose(f);
  if (!read) {
    src.close();
    return 0;
  }
  src.mem = src.owned;
  src.size = static_cast<uint64_t>(size);
#endif
  bool trailer = false;
  return add_handle(open_source(src, &trailer));
}

KZ9_EXPORT("kz9q_open_memory") int32_t kz9q_open_memory(const uint8_t* data, size_t size) {
  if (!data && size) return 0;
  Source src;
  src.mem = data ? data : reinterpret_cast<const uint8_t*>("");
  src.size = size;
  bool trailer = false;
  return add_handle(open_source(src, &trailer));
}

KZ9_EXPORT("kz9q_close") void kz9q_close(int32_t handle) {
  Archive* a = archive(handle);
  if (!a) return;
  g_archives[handle - 1] = nullptr;
  delete_archive(a);
}

KZ9_EXPORT("kz9q_ncols") int32_t kz9q_ncols(int32_t handle) {
  const Archive* a = archive(handle);
  return a ? static_cast<int32_t>(a->ncols) : -1;
}

KZ9_EXPORT("kz9q_nrowgroups") int32_t kz9q_nrowgroups(int32_t handle) {
  const Archive* a = archive(handle);
  return a ? static_cast<int32_t>(a->nrg) : -1;
}

KZ9_EXPORT("kz9q_total_rows") int32_t kz9q_total_rows(int32_t handle) {
  const Archive* a = archive(handle);
  if (!a) return -1;
  return a->n_struct > INT32_MAX ? INT32_MAX : static_cast<int32_t>(a->n_struct);
}

KZ9_EXPORT("kz9q_unstored_lines") int32_t kz9q_unstored_lines(int32_t handle) {
  const Archive* a = archive(handle);
  if (!a) return -1;
  const uint64_t n = a->nlines > a->stored ? a->nlines - a->stored : 0;
  return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

KZ9_EXPORT("kz9q_coltype") int32_t kz9q_coltype(int32_t handle, int32_t column) {
  const Archive* a = archive(handle);
  if (!a || column < 0 || static_cast<uint64_t>(column) >= a->ncols) return -1;
  const uint8_t t = a->coltypes[column];
  return t == kTypeInt || t == kTypeDec ? t : 0;
}

KZ9_EXPORT("kz9q_rows_in_group") int32_t kz9q_rows_in_group(int32_t handle, int32_t group) {
  const Archive* a = archive(handle);
  if (!a || group < 0 || static_cast<uint64_t>(group) >= a->nrg) return -1;
  uint64_t rows = stored_in_group(*a, static_cast<uint64_t>(group));
  if (group == 0 && a->header) --rows;
  return static_cast<int32_t>(rows);  // at most INT32_MAX: checked at open
}

KZ9_EXPORT("kz9q_decode_text")
int32_t kz9q_decode_text(int32_t handle, int32_t group, int32_t column, int32_t* offsets, int32_t offsets_cap,
                         uint8_t* text, int32_t text_cap, int32_t* need) {
  Archive* a = archive(handle);
  const uint8_t* p = nullptr;
  size_t n = 0;
  uint64_t values = 0;
  if (!a || !offsets || !column_values(a, group, column, &p, &n, &values)) return -1;
  if (values > INT32_MAX - 1 || offsets_cap < 0 || values + 1 > static_cast<uint64_t>(offsets_cap)) return -1;
  put32(offsets, 0);
  if (values == 0) return 0;  // group 0 holding only the header row
  // The values' bytes: the payload less its value-separating newlines.
  const uint64_t bytes = n - (values - 1);
  if (bytes > INT32_MAX) return -1;
  if (text_cap < 0 || bytes > static_cast<uint64_t>(text_cap)) {
    if (!need) return -1;
    put32(need, static_cast<int32_t>(bytes));
    return -2;
  }
  size_t out = 0, start = 0;
  uint64_t v = 0;
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && p[i] != '\n') continue;
    const size_t len = i - start;
    if (len) memcpy(text + out, p + start, len);
    out += len;
    put32(offsets + (++v), static_cast<int32_t>(out));
    start = i + 1;
  }
  return static_cast<int32_t>(values);
}

KZ9_EXPORT("kz9q_decode_int")
int32_t kz9q_decode_int(int32_t handle, int32_t group, int32_t column, int64_t* values, int32_t cap) {
  Archive* a = archive(handle);
  if (!a || !values || column < 0 || static_cast<uint64_t>(column) >= a->ncols || a->coltypes[column] != kTypeInt)
    return -1;
  const uint8_t* p = nullptr;
  size_t n = 0;
  uint64_t count = 0;
  if (!column_values(a, group, column, &p, &n, &count)) return -1;
  if (count > INT32_MAX || cap < 0 || count > static_cast<uint64_t>(cap)) return -1;
  if (count == 0) return 0;  // group 0 holding only the header row
  size_t start = 0;
  uint64_t v = 0;
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && p[i] != '\n') continue;
    int64_t x = 0;
    if (!canonical_int(p + start, i - start, &x)) return -1;
    put64(values + v++, x);
    start = i + 1;
  }
  return static_cast<int32_t>(count);
}

KZ9_EXPORT("kz9q_zonemap_int")
int32_t kz9q_zonemap_int(int32_t handle, int32_t group, int32_t column, int64_t* min, int64_t* max) {
  const Archive* a = archive(handle);
  if (!a || !min || !max || group < 0 || column < 0 || static_cast<uint64_t>(group) >= a->nrg ||
      static_cast<uint64_t>(column) >= a->ncols || a->coltypes[column] != kTypeInt)
    return 0;
  const Entry& e = a->entries[static_cast<uint64_t>(group) * a->ncols + static_cast<uint64_t>(column)];
  put64(min, e.zmin);
  put64(max, e.zmax);
  return 1;
}

}  // extern "C"

namespace kz9_block {

const char* open_test(const uint8_t* data, size_t size) {
  if (!data && size) return "no bytes";
  Source src;
  src.mem = data ? data : reinterpret_cast<const uint8_t*>("");
  src.size = size;
  g_why = nullptr;
  bool trailer = false;
  Archive* a = open_source(src, &trailer);
  if (!a) return g_why ? g_why : "cannot open";
  delete_archive(a);
  return trailer ? nullptr : "no integrity trailer";
}

}  // namespace kz9_block
