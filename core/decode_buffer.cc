#include "core/decode_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <stdexcept>

#include "core/entropy.h"

namespace base {
namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
// Below this a buffer has too few huge pages to be worth the call.
constexpr uint64_t kAdviseMin = uint64_t{4} << 20;

}  // namespace

void advise_huge_pages(void* data, uint64_t size) {
#ifdef MADV_HUGEPAGE
  if (size < kAdviseMin) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHugePage - 1);
  // Only advice: a kernel without huge pages refuses, and nothing changes.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void reserve_decoded(base::Bytes& out, uint64_t guess) {
  const uint64_t ceiling = backend_decode_ceiling();
  const uint64_t want = std::min<uint64_t>(ceiling, out.size() + std::min<uint64_t>(guess, ceiling));
  if (want <= out.capacity() || want > out.max_size()) return;
  out.reserve(static_cast<size_t>(want));
  // Pages already written keep their small pages; the rest is fresh.
  advise_huge_pages(out.data() + out.size(), out.capacity() - out.size());
}

void resize_decoded(base::Bytes& out, uint64_t size) {
  reserve_decoded(out, size > out.size() ? size - out.size() : 0);
  out.resize(static_cast<size_t>(size));
}

void DecodedOutput::grow(size_t n) {
  // Zeroing in steps of this size keeps the zeroed bytes in the cache for
  // the writes that follow, and never touches reserved pages unused.
  constexpr size_t kStep = size_t{256} << 10;
  const size_t used = size();
  if (n > buf_.max_size() - used) throw std::length_error("decoded output too long");
  size_t want = used + std::min(std::max(n, kStep), buf_.max_size() - used);
  // Within the reservation the step stops at its end: moving the bytes is
  // left for when they do not fit.
  if (used + n <= buf_.capacity()) want = std::min(want, buf_.capacity());
  if (want > buf_.capacity()) {
    // Past the reservation the room doubles, as the string's own growth
    // does; only the step asked for is zeroed.
    buf_.reserve(std::max(want, std::min(buf_.max_size(), 2 * buf_.capacity())));
    advise_huge_pages(buf_.data() + used, buf_.capacity() - used);
  }
  buf_.resize(want);
  cur_ = buf_.data() + used;
  end_ = buf_.data() + buf_.size();
}

void DecodedOutput::reserve(uint64_t guess) {
  // The string's size is the room made so far: cut it to the bytes written
  // so the guess counts from there (the room past them is zeroed again by
  // the next step).
  const size_t used = size();
  buf_.resize(used);
  cur_ = end_ = buf_.data() + used;
  reserve_decoded(buf_, guess);
  cur_ = end_ = buf_.data() + used;
}

base::Bytes DecodedOutput::finish() {
  buf_.resize(size());
  base::Bytes out = std::move(buf_);
  buf_.clear();
  cur_ = end_ = buf_.data();
  return out;
}

}  // namespace base
