#include "container/pack.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <unordered_set>

#include "container/backends.h"
#include "container/stream_directory.h"
#include "core/entropy.h"
#include "core/resources.h"
#include "core/utf8.h"
#include "core/varint.h"

namespace kz9 {
namespace {

// Stream sets below this size are compressed on the calling thread: a
// thread costs more than they do.
constexpr uint64_t kParallelMinBytes = 64 << 10;

}  // namespace

namespace {

// The payload made ahead for stream `name` that pack takes in place of
// coding it at (`backend`, `preset`); end() when there is none.
base::ReadyPayloads::iterator ready_for(base::ReadyPayloads& ready, const std::string& name, int backend,
                                        int preset) {
  auto it = ready.find(name);
  if (it != ready.end() && !base::same_payloads(it->second.backend, it->second.preset, backend, preset))
    return ready.end();
  return it;
}

}  // namespace

PackInput pack_input(const StreamSet& streams, int preset, int backend, const std::vector<std::string>& stored,
                     base::ReadyPayloads* ready) {
  const std::unordered_set<std::string> stored_set(stored.begin(), stored.end());
  PackInput in;
  for (const auto& [name, data] : streams.entries())
    if (!stored_set.count(name) && (!ready || ready_for(*ready, name, backend, preset) == ready->end())) {
      in.bytes += data.size();
      in.weighted += backend == B_XZ ? base::xz_weighted_bytes(data.size()) : data.size();
      const std::vector<uint64_t> parts = base::payload_part_sizes(data.size(), backend);
      in.parts.insert(in.parts.end(), parts.begin(), parts.end());
    }
  // As pack() hands them out: the largest first.
  std::stable_sort(in.parts.begin(), in.parts.end(), std::greater<>());
  return in;
}

Packed pack(const StreamSet& streams, int preset, int backend, const std::vector<std::string>& stored,
            base::ReadyPayloads* ready, base::ReadyPayloads* keep, base::WorkTally* tally) {
  const std::unordered_set<std::string> stored_set(stored.begin(), stored.end());
  const auto& entries = streams.entries();
  const size_t n = entries.size();
  std::vector<int> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = stored_set.count(entries[i].first) ? B_STORED : backend;

  // Every stream is compressed on its own, a long xz stream in parts; the
  // parts of all streams share one set of workers, largest first so the
  // last part started is a short one. Each result lands in its own slot,
  // so the output never depends on the schedule, and the first failing
  // stream in order is the one raised.
  std::vector<std::unique_ptr<base::PayloadParts>> parts(n);
  std::vector<Bytes> bodies(n);
  std::vector<std::pair<size_t, size_t>> jobs;  // (stream, part)
  uint64_t largest = 0, total_in = 0;
  for (size_t i = 0; i < n; ++i) {
    if (ids[i] == B_STORED) continue;
    if (ready) {
      auto it = ready_for(*ready, entries[i].first, ids[i], preset);
      if (it != ready->end()) {
        bodies[i] = std::move(it->second.payload);
        ready->erase(it);
        continue;
      }
    }
    parts[i] = std::make_unique<base::PayloadParts>(entries[i].second, ids[i], preset, tally);
    for (size_t k = 0; k < parts[i]->count(); ++k) jobs.emplace_back(i, k);
    largest = std::max<uint64_t>(largest, entries[i].second.size());
    total_in += entries[i].second.size();
  }
  std::stable_sort(jobs.begin(), jobs.end(), [&](const auto& a, const auto& b) {
    return parts[a.first]->part_size(a.second) > parts[b.first]->part_size(b.second);
  });
  std::vector<std::exception_ptr> failed(jobs.size());
  // Small payloads cost less than a thread: they stay on this one.
  const unsigned workers = total_in < kParallelMinBytes ? 1
                                                        : base::encode_workers(jobs.size(),
                                                                                   base::encoder_memory(backend, preset, largest));
  base::run_jobs(jobs.size(), workers, [&](size_t j) {
    try {
      parts[jobs[j].first]->compress(jobs[j].second);
    } catch (...) {
      failed[j] = std::current_exception();
    }
  });
  std::vector<std::exception_ptr> errors(n);
  for (size_t j = 0; j < jobs.size(); ++j)
    if (failed[j] && !errors[jobs[j].first]) errors[jobs[j].first] = failed[j];
  for (size_t i = 0; i < n; ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    if (parts[i]) bodies[i] = parts[i]->finish();
    parts[i].reset();
  }
  if (keep) {
    for (size_t i = 0; i < n; ++i)
      if (ids[i] != B_STORED) (*keep)[entries[i].first] = {ids[i], preset, bodies[i]};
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
  base::append_varint(out, count);
  append_le32(out, base::crc32_of(out));
  return out;
}

Bytes record_head(const std::string& name, int backend, BytesView body) {
  if (backend < 0 || backend > 255) throw base::ValueError("byte must be in range(0, 256)");
  Bytes out;
  base::append_varint(out, name.size());
  out.append(name);
  out.push_back(static_cast<char>(backend));
  base::append_varint(out, body.size());
  append_le32(out, base::crc32_of(body));
  append_le32(out, base::crc32_of(out));
  return out;
}

namespace {

StreamSet unpack_with(BytesView blob, size_t pos, bool lend, bool checked) {
  DirectoryRules rules;
  rules.lend_stored = lend;
  rules.checked = checked;
  return read_stream_directory(base::MemorySource(blob), pos, rules).streams;
}

StreamSet unpack_to_end_with(BytesView blob, size_t pos, bool lend, bool checked) {
  DirectoryRules rules;
  rules.lend_stored = lend;
  rules.checked = checked;
  StreamDirectory dir = read_stream_directory(base::MemorySource(blob), pos, rules);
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
