#include "core/decode_buffer.h"

#include <sys/mman.h>

#include <algorithm>

#include "core/entropy.h"

namespace kz9_core {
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

}  // namespace kz9_core
