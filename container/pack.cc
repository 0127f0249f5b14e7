#include "container/pack.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <unordered_set>

#include "container/backends.h"
#include "container/stream_directory.h"
#include "core/entropy.h"
#include "core/resources.h"
#include "core/utf8.h"
#include "core/varint.h"

namespace kz9 {
namespace {

// Streams below this size are compressed on the calling thread: a thread
// costs more than they do.
constexpr size_t kParallelMinBytes = 64 << 10;

}  // namespace

Packed pack(const StreamSet& streams, int preset, int backend, const std::vector<std::string>& stored) {
  const std::unordered_set<std::string> stored_set(stored.begin(), stored.end());
  const auto& entries = streams.entries();
  const size_t n = entries.size();
  std::vector<int> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = stored_set.count(entries[i].first) ? B_STORED : backend;

  // Compress every stream on its own; big streams go to worker threads,
  // each result lands in its own slot, so the output order never depends
  // on the schedule.
  std::vector<Bytes> bodies(n);
  std::vector<size_t> big;
  for (size_t i = 0; i < n; ++i)
    if (ids[i] != B_STORED && entries[i].second.size() >= kParallelMinBytes) big.push_back(i);
  const size_t workers = kz9_core::encode_workers(big.size(), kz9_core::encoder_memory(backend, preset));
  std::vector<std::exception_ptr> errors(n);
  std::vector<char> done(n, 0);
  if (workers > 1) {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t k; (k = next.fetch_add(1)) < big.size();) {
        size_t i = big[k];
        try {
          bodies[i] = _backend_compress(entries[i].second, ids[i], preset);
        } catch (...) {
          errors[i] = std::current_exception();
        }
        done[i] = 1;
      }
    };
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    for (size_t t = 1; t < workers; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
  }
  for (size_t i = 0; i < n; ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);  // the first failing stream in order
    if (!done[i] && ids[i] != B_STORED) bodies[i] = _backend_compress(entries[i].second, ids[i], preset);
  }

  Packed result;
  size_t total = 10;
  for (size_t i = 0; i < n; ++i)
    total += entries[i].first.size() + (ids[i] == B_STORED ? entries[i].second.size() : bodies[i].size()) + 29;
  Bytes& out = result.blob;
  out.reserve(total);
  out.append(stream_count_head(n));
  for (size_t i = 0; i < n; ++i) {
    const auto& [name, data] = entries[i];
    BytesView body = ids[i] == B_STORED ? BytesView(data) : BytesView(bodies[i]);
    result.sizes.set(name, {data.size(), body.size()});
    out.append(record_head(name, ids[i], body));
    out.append(body);
  }
  return result;
}

namespace {

void append_le32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

Bytes stream_count_head(uint64_t count) {
  Bytes out;
  kz9_core::append_varint(out, count);
  append_le32(out, kz9_core::crc32_of(out));
  return out;
}

Bytes record_head(const std::string& name, int backend, BytesView body) {
  if (backend < 0 || backend > 255) throw base::ValueError("byte must be in range(0, 256)");
  Bytes out;
  kz9_core::append_varint(out, name.size());
  out.append(name);
  out.push_back(static_cast<char>(backend));
  kz9_core::append_varint(out, body.size());
  append_le32(out, kz9_core::crc32_of(body));
  append_le32(out, kz9_core::crc32_of(out));
  return out;
}

namespace {

StreamSet unpack_with(BytesView blob, size_t pos, bool lend, bool checked) {
  DirectoryRules rules;
  rules.lend_stored = lend;
  rules.checked = checked;
  return read_stream_directory(kz9_core::MemorySource(blob), pos, rules).streams;
}

StreamSet unpack_to_end_with(BytesView blob, size_t pos, bool lend, bool checked) {
  DirectoryRules rules;
  rules.lend_stored = lend;
  rules.checked = checked;
  StreamDirectory dir = read_stream_directory(kz9_core::MemorySource(blob), pos, rules);
  if (dir.end != blob.size()) throw KZ9Error(TRAILING_BYTES_TEXT);
  return std::move(dir.streams);
}

}  // namespace

StreamSet unpack(BytesView blob, size_t pos, bool checked) { return unpack_with(blob, pos, false, checked); }
StreamSet unpack_to_end(BytesView blob, size_t pos, bool checked) {
  return unpack_to_end_with(blob, pos, false, checked);
}
StreamSet unpack_lent(BytesView blob, size_t pos, bool checked) { return unpack_with(blob, pos, true, checked); }
StreamSet unpack_lent_to_end(BytesView blob, size_t pos, bool checked) {
  return unpack_to_end_with(blob, pos, true, checked);
}

}  // namespace kz9
