#include "container/stream_directory.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "container/backends.h"
#include "core/entropy.h"
#include "core/resources.h"
#include "core/stop_point.h"
#include "core/utf8.h"
#include "core/varint.h"

namespace kz9 {
namespace {

using base::Varint;

// Reads forward through the source, one view at a time.
class Cursor {
 public:
  Cursor(const base::ByteSource& source, uint64_t pos, DirectoryFaultHandler fault)
      : source_(source), pos_(pos), fault_(fault) {}
  uint64_t pos() const { return pos_; }
  void seek(uint64_t pos) { pos_ = pos; }

  Varint varint() {
    BytesView v = source_.read(pos_, 10, scratch_);
    try {
      auto [value, next] = base::decode_varint(v, 0);
      pos_ += next;
      if (summing_) summed_.append(v.substr(0, next));
      return value;
    } catch (const base::ValueError&) {
      if (v.size() < 10) fault_(DirectoryFault::kVarintCut);  // the source ended inside it
      throw;                                                  // "varint too long"
    }
  }
  // Exactly `n` bytes, or the fault. The view lives until the next read
  // into `scratch` (the cursor's own when none is given).
  BytesView bytes(uint64_t n, DirectoryFault cut) { return bytes(n, cut, scratch_); }
  BytesView bytes(uint64_t n, DirectoryFault cut, Bytes& scratch) {
    BytesView v = source_.read(pos_, n, scratch);
    if (v.size() != n) fault_(cut);
    pos_ += n;
    if (summing_) summed_.append(v);
    return v;
  }
  // The CRC-32 of the bytes read between start_sum and end_sum (the
  // directory's parts are summed as they are read, never read twice).
  void start_sum() {
    summing_ = true;
    summed_.clear();
  }
  uint32_t end_sum() {
    summing_ = false;
    return base::crc32_of(summed_);
  }

 private:
  const base::ByteSource& source_;
  uint64_t pos_;
  DirectoryFaultHandler fault_;
  Bytes scratch_;
  bool summing_ = false;
  Bytes summed_;  // the bytes read since start_sum (a directory part: short)
};

}  // namespace

void unpack_fault(DirectoryFault fault) {
  switch (fault) {
    case DirectoryFault::kCountTooLarge:
      throw KZ9Error("stream count exceeds input size");
    case DirectoryFault::kNameTooLong:
    case DirectoryFault::kNameCut:
      throw KZ9Error("stream name out of range");
    case DirectoryFault::kHeaderCut:
      throw KZ9Error("truncated stream header");
    case DirectoryFault::kBodyCut:
      throw KZ9Error("stream body out of range");
    case DirectoryFault::kVarintCut:
      break;
  }
  throw base::ValueError("truncated varint");
}

std::string directory_damage_text(uint64_t record, uint64_t count) {
  const std::string where =
      record == 0 ? "stream count" : "record " + std::to_string(record) + " of " + std::to_string(count);
  return "corrupt stream directory (" + where + "): checksum mismatch";
}

void warn_unchecked_directory(const std::string& shown) {
  static std::mutex lock;
  static std::set<std::string> warned;
  std::lock_guard<std::mutex> hold(lock);
  if (!warned.insert(shown).second) return;
  std::cout.flush();
  std::cerr << "warning: " << shown << ": unchecked directory (written before containers carried checksums)"
            << std::endl;
}

uint32_t read_le32(BytesView b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(b[at + i])} << (8 * i);
  return v;
}

std::string stream_damage_text(const std::string& name) { return "corrupt stream '" + name + "': checksum mismatch"; }

namespace {

// Bodies below this size are decoded on the calling thread: a thread costs
// more than they do.
constexpr size_t kParallelMinBody = 32 << 10;

struct Record {
  std::string name;
  int backend = 0;
  BytesView body;               // into the source's memory or the record's own copy
  std::optional<uint32_t> crc;  // the body's checksum, when it is checked here
};

bool body_damaged(const Record& r) { return r.crc && base::crc32_of(r.body) != *r.crc; }



// Decodes every body into its slot, big bodies on worker threads; each
// failure is kept in the slot of its stream, so the caller can raise the
// one a one-thread reader would have met first.
void decode_bodies(const std::vector<Record>& records, bool lend_stored, std::vector<Bytes>& out,
                   std::vector<std::exception_ptr>& errors) {
  const size_t n = records.size();
  out.assign(n, Bytes());
  errors.assign(n, nullptr);
  // A body is work when it is decoded or checked.
  auto work_of = [&](size_t i) { return records[i].backend != B_STORED || records[i].crc; };
  auto decode = [&](size_t i) {
    try {
      if (body_damaged(records[i])) throw base::FramingDamage(stream_damage_text(records[i].name));
      if (lend_stored && records[i].backend == B_STORED) return;  // lent as it stands
      out[i] = _backend_decompress(records[i].body, records[i].backend);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  std::vector<size_t> big;
  for (size_t i = 0; i < n; ++i)
    if (work_of(i) && records[i].body.size() >= kParallelMinBody) big.push_back(i);
  const size_t workers = base::encode_workers(big.size(), kDecoderMemory);
  std::vector<char> done(n, 0);
  if (workers > 1) {
    // Once there are workers, the small bodies go to them too (last, being
    // the shortest) instead of waiting for the largest body to finish.
    for (size_t i = 0; i < n; ++i)
      if (work_of(i) && records[i].body.size() < kParallelMinBody) big.push_back(i);
    // Largest first, so the last body started is a short one.
    std::stable_sort(big.begin(), big.end(),
                     [&](size_t a, size_t b) { return records[a].body.size() > records[b].body.size(); });
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t k; (k = next.fetch_add(1)) < big.size();) decode(big[k]);
    };
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    for (size_t t = 1; t < workers; ++t) pool.emplace_back(base::carry_stop(work));
    work();
    for (auto& t : pool) t.join();
    for (size_t i : big) done[i] = 1;
  }
  for (size_t i = 0; i < n; ++i)
    if (!done[i]) decode(i);
}

}  // namespace

StreamDirectory read_stream_directory(const base::ByteSource& source, uint64_t pos, const DirectoryRules& rules) {
  Cursor in(source, pos, rules.fault);
  const std::optional<uint64_t> size = source.size();
  // A source in memory hands out views that live as long as it does; any
  // other source's views are copied, one buffer per body.
  const bool in_memory = dynamic_cast<const base::MemorySource*>(&source) != nullptr;
  // A count or length beyond what the source can hold is refused before
  // anything is allocated for it.
  auto past_end = [&](Varint at, Varint n) {
    std::optional<uint64_t> s = source.size();
    return s && at + n > *s;
  };
  StreamDirectory dir;
  // The directory is read first and the bodies decoded after, in parallel.
  // A fault of the directory is held back until the bodies before it have
  // been decoded, and the error raised is the first in stream order, so
  // the outcome is the one reading and decoding record by record gives.
  std::vector<Record> records;
  std::deque<Bytes> copies;  // bodies of a source not in memory
  Bytes unused_scratch;       // a source in memory never fills it
  std::exception_ptr directory_error;
  try {
    in.start_sum();
    const Varint count = in.varint();
    if (rules.checked) {
      // The count's checksum follows it, and is checked before the count
      // bounds anything.
      const uint32_t sum = in.end_sum();
      if (read_le32(in.bytes(4, DirectoryFault::kHeaderCut), 0) != sum)
        throw base::FramingDamage(directory_damage_text(0, 0));
    }
    in.end_sum();
    if (rules.max_streams ? count > *rules.max_streams : (size && count > *size))
      rules.fault(DirectoryFault::kCountTooLarge);
    for (Varint k = 0; k < count; ++k) {
      in.start_sum();
      const Varint name_len = in.varint();
      if (name_len > rules.max_name_len) rules.fault(DirectoryFault::kNameTooLong);
      if (past_end(in.pos(), name_len)) rules.fault(DirectoryFault::kNameCut);
      std::string name(in.bytes(static_cast<uint64_t>(name_len), DirectoryFault::kNameCut));
      const int backend = base::byte_at(in.bytes(1, DirectoryFault::kHeaderCut), 0);
      const Varint body_len = in.varint();
      std::optional<uint32_t> crc;
      if (rules.checked) {
        // The body's checksum, then the record head's (every byte from the
        // name length through the body's checksum).
        crc = read_le32(in.bytes(4, DirectoryFault::kHeaderCut), 0);
        const uint32_t sum = in.end_sum();
        if (read_le32(in.bytes(4, DirectoryFault::kHeaderCut), 0) != sum)
          throw base::FramingDamage(directory_damage_text(static_cast<uint64_t>(k) + 1, static_cast<uint64_t>(count)));
      }
      in.end_sum();
      if (!base::is_valid_utf8(name)) (void)base::decode_utf8_strict(name);  // raises
      if (!rules.located.empty() && name == rules.located) {
        // Only located: the end of the source may cut it; its reader checks
        // each block it takes.
        const Varint end = Varint(in.pos()) + body_len;
        if (end > UINT64_MAX) rules.fault(DirectoryFault::kBodyCut);
        dir.located = StreamLocation{backend, in.pos(), static_cast<uint64_t>(body_len), crc};
        in.seek(static_cast<uint64_t>(end));
        if (k + 1 == count) break;
        continue;
      }
      if (past_end(in.pos(), body_len) || body_len > UINT64_MAX) rules.fault(DirectoryFault::kBodyCut);
      if (rules.heads_only) {
        dir.bodies.push_back(StreamLocation{backend, in.pos(), static_cast<uint64_t>(body_len), crc});
        in.seek(in.pos() + static_cast<uint64_t>(body_len));
        dir.names.push_back(std::move(name));
        continue;
      }
      Bytes& scratch = in_memory ? unused_scratch : copies.emplace_back();
      BytesView body = in.bytes(static_cast<uint64_t>(body_len), DirectoryFault::kBodyCut, scratch);
      if (!in_memory && body.data() != scratch.data()) {
        scratch.assign(body);
        body = scratch;
      }
      if (name == rules.checked_by_blocks) crc.reset();
      records.push_back(Record{std::move(name), backend, body, crc});
    }
    dir.end = in.pos();
  } catch (...) {
    directory_error = std::current_exception();
  }
  // The hand-over's stream (its position in stream order: `handed`) is
  // taken out before the others are decoded.
  size_t handed = SIZE_MAX;
  if (rules.hand_over && in_memory && !directory_error) {
    const std::vector<std::string>& names = rules.hand_over->candidates();
    for (size_t i = 0; i < records.size(); ++i) {
      if (std::find(names.begin(), names.end(), records[i].name) == names.end()) continue;
      if (records[i].body.size() < kParallelMinBody) continue;
      if (handed == SIZE_MAX || records[i].body.size() > records[handed].body.size()) handed = i;
    }
    if (handed != SIZE_MAX) {
      const std::string& name = records[handed].name;
      for (size_t i = 0; i < records.size() && handed != SIZE_MAX; ++i)
        if (i != handed && records[i].name == name) handed = SIZE_MAX;  // a repeated name: its last body counts
    }
    // A damaged body stays, to be raised in stream order with the others.
    if (handed != SIZE_MAX && body_damaged(records[handed])) handed = SIZE_MAX;
    if (handed != SIZE_MAX) {
      Record taken = std::move(records[handed]);
      records.erase(records.begin() + static_cast<std::ptrdiff_t>(handed));
      rules.hand_over->start(taken.name, taken.backend, taken.body);
      dir.handed_over = std::move(taken.name);
    }
  }
  // Only a source in memory has bodies that outlive the read.
  const bool lend = rules.lend_stored && in_memory;
  std::vector<Bytes> decoded;
  std::vector<std::exception_ptr> errors;
  decode_bodies(records, lend, decoded, errors);
  for (size_t i = 0; i < records.size(); ++i) {
    if (errors[i]) {
      if (handed != SIZE_MAX && i >= handed) {
        if (std::exception_ptr first = rules.hand_over->settle()) std::rethrow_exception(first);
      }
      std::rethrow_exception(errors[i]);
    }
    if (lend && records[i].backend == B_STORED) {
      dir.streams.lend(records[i].name, records[i].body);
    } else {
      dir.streams.set(records[i].name, std::move(decoded[i]));
    }
  }
  if (directory_error) std::rethrow_exception(directory_error);
  return dir;
}

}  // namespace kz9
