// The output buffer of a decoder: room reserved once for the whole decoded
// text, sized from what the streams hold and never past the decode ceiling,
// with its pages backed by huge pages where the kernel offers them (a
// fresh buffer of many megabytes otherwise costs one page fault per 4 KiB
// as it fills).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/bytes.h"

namespace base {

// Reserves room for `guess` bytes in `out` (which may already hold bytes),
// at most backend_decode_ceiling() in all. The guess is a hint from bytes
// actually present, never a declared length alone: writing past it still
// works, the buffer grows as usual.
void reserve_decoded(base::Bytes& out, uint64_t guess);

// As reserve_decoded, then sets the size to `size` (which must be at most
// the ceiling: callers check first); the new bytes are zero.
void resize_decoded(base::Bytes& out, uint64_t size);

// A decoder's output written through a cursor: the bytes are copied
// straight to their place, the buffer's size moving ahead in large steps
// (those bytes zeroed once), so an append costs a bounds check and a copy
// instead of the string's own bookkeeping per call. Room is reserved once
// as reserve_decoded does.
class DecodedOutput {
 public:
  explicit DecodedOutput(uint64_t guess = 0) {
    reserve_decoded(buf_, guess);
    cur_ = end_ = buf_.data();
  }
  DecodedOutput(const DecodedOutput&) = delete;
  DecodedOutput& operator=(const DecodedOutput&) = delete;

  size_t size() const { return static_cast<size_t>(cur_ - buf_.data()); }

  void append(const char* p, size_t n) {
    if (n > static_cast<size_t>(end_ - cur_)) grow(n);
    if (n) std::memcpy(cur_, p, n);
    cur_ += n;
  }
  void append(base::BytesView v) { append(v.data(), v.size()); }
  void push(char c) {
    if (cur_ == end_) grow(1);
    *cur_++ = c;
  }
  DecodedOutput& operator+=(base::BytesView v) {
    append(v);
    return *this;
  }
  DecodedOutput& operator+=(char c) {
    push(c);
    return *this;
  }
  // The `n` bytes at the returned pointer are the caller's to write; they
  // count as output.
  char* extend(size_t n) {
    if (n > static_cast<size_t>(end_ - cur_)) grow(n);
    char* at = cur_;
    cur_ += n;
    return at;
  }

  // At least `n` writable bytes at the returned pointer that do not count
  // as output until advance() says how many of them were written; they
  // stay valid until the next call that writes.
  char* room(size_t n) {
    if (n > static_cast<size_t>(end_ - cur_)) grow(n);
    return cur_;
  }
  void advance(size_t n) { cur_ += n; }  // REQUIRES: n within the last room()

  // Appends the bytes from `p` up to the first `stop` byte before `end`
  // (all of them when there is none) and returns the position just past
  // that byte (`end` when there is none). One pass that finds and copies
  // together: a cell of a column payload goes straight to its row.
  const char* append_until(const char* p, const char* end, char stop) {
#if defined(__SSE2__)
    const __m128i want = _mm_set1_epi8(stop);
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      char* o = room(16);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      if (const unsigned hit = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want)))) {
        const unsigned k = static_cast<unsigned>(__builtin_ctz(hit));
        advance(k);
        return p + k + 1;
      }
      advance(16);
      p += 16;
    }
#endif
    if (p == end) return end;  // an empty payload may have no address at all (memchr wants one)
    const void* hit = std::memchr(p, stop, static_cast<size_t>(end - p));
    const char* stop_at = hit ? static_cast<const char*>(hit) : end;
    append(p, static_cast<size_t>(stop_at - p));
    return hit ? stop_at + 1 : end;
  }

  // Room for `guess` more bytes past those written, reserved as the
  // constructor does; the bytes written stay. Throws what the string's
  // reserve throws (std::bad_alloc where the system refuses the room),
  // leaving the bytes written as they were.
  void reserve(uint64_t guess);

  // The bytes written so far, valid until the next call that writes.
  base::BytesView view() const { return base::BytesView(buf_.data(), size()); }
  // Forgets the bytes written, keeping the room for the next ones.
  void clear() { cur_ = buf_.data(); }

  // The bytes written; the object is empty afterwards.
  base::Bytes finish();

 private:
  void grow(size_t n);  // room for `n` more bytes

  base::Bytes buf_;          // size() is the room made so far
  char* cur_ = nullptr;      // end of the bytes written
  char* end_ = nullptr;      // end of the room
};

// Asks for huge pages on the whole 2 MiB pages inside `size` bytes at
// `data` (a no-op below a few MiB, and where the kernel has none).
void advise_huge_pages(void* data, uint64_t size);

}  // namespace base
