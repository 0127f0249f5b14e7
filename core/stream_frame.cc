#include "core/stream_frame.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "core/fields/component.h"
#include "core/entropy.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/utf8.h"
#include "core/varint.h"

namespace base {
namespace {

base::Bytes encode_name(const std::string& name, NameEncoding names) {
  switch (names) {
    case NameEncoding::ascii:
      for (char c : name)
        if (static_cast<unsigned char>(c) > 0x7F) throw base::UnicodeEncodeError("'ascii' codec can't encode stream name");
      return name;
    case NameEncoding::latin1:
      return base::to_latin1(name);
    case NameEncoding::utf8:
      break;
  }
  return name;
}

std::string decode_name(BytesView name, NameEncoding names) {
  switch (names) {
    case NameEncoding::ascii:
      for (size_t k = 0; k < name.size(); ++k) {
        if (static_cast<unsigned char>(name[k]) >= 0x80)
          throw base::UnicodeDecodeError("'ascii' codec can't decode byte 0x" + base::hex(name.substr(k, 1)) +
                                         " in position " + std::to_string(k) + ": ordinal not in range(128)");
      }
      return std::string(name);
    case NameEncoding::latin1:
      return base::latin1_to_utf8(name);
    case NameEncoding::utf8:
      base::decode_utf8_strict(name);  // raises UnicodeDecodeError on a bad name
      break;
  }
  return std::string(name);
}

// Takes up to `len` bytes at `pos` (fewer when the blob ends first) and
// moves `pos` by the declared length, clamped to the end of the blob (the
// next varint read there fails as "truncated varint").
BytesView take(BytesView blob, size_t& pos, Varint len) {
  const size_t avail = blob.size() - pos;
  const size_t n = len < avail ? static_cast<size_t>(len) : avail;
  BytesView run = blob.substr(pos, n);
  pos += n;
  return run;
}

}  // namespace

std::pair<base::Bytes, FrameSizes> frame_stream_set(const base::StreamSet& streams, FrameFormat format, int preset,
                                                    const std::vector<std::string>* order, unsigned workers) {
  // The entries in frame order.
  std::vector<std::pair<const std::string*, const base::Bytes*>> items;
  if (order) {
    for (const std::string& name : *order) items.emplace_back(&name, &streams.at(name));
  } else {
    for (const auto& [name, data] : streams) items.emplace_back(&name, &data);
  }
  // Bodies, each compressed alone; with several workers each takes the
  // next stream in turn. The first failure in frame order is raised.
  std::vector<base::Bytes> bodies(items.size());
  std::vector<std::exception_ptr> errors(items.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < items.size();) {
      try {
        const base::Bytes& data = *items[k].second;
        bodies[k] = format.body == BodyForm::streamed ? xz_compress_streamed(data, preset) : compress_stream(data, preset);
      } catch (...) {
        errors[k] = std::current_exception();
      }
    }
  };
  const size_t n_threads = std::min<size_t>(std::max(1u, workers), items.size());
  std::vector<std::thread> threads;
  for (size_t t = 1; t < n_threads; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  base::Bytes blob;
  FrameSizes sizes;
  append_varint(blob, items.size());
  for (size_t k = 0; k < items.size(); ++k) {
    if (errors[k]) std::rethrow_exception(errors[k]);
    sizes.set(*items[k].first, {items[k].second->size(), bodies[k].size()});
    const base::Bytes name = encode_name(*items[k].first, format.names);
    append_varint(blob, name.size());
    blob += name;
    append_varint(blob, bodies[k].size());
    blob += bodies[k];
    base::Bytes().swap(bodies[k]);
  }
  return {std::move(blob), std::move(sizes)};
}

base::StreamSet unframe_stream_set(BytesView blob, NameEncoding names, uint64_t max_output) {
  base::StreamSet out;
  auto [count, pos] = decode_varint(blob, 0);
  // Each entry reads at least two length bytes, so the loop ends with the
  // blob whatever the declared count.
  for (Varint i = 0; i < count; ++i) {
    auto [name_len, p1] = decode_varint(blob, pos);
    pos = p1;
    std::string name = decode_name(take(blob, pos, name_len), names);
    auto [body_len, p2] = decode_varint(blob, pos);
    pos = p2;
    BytesView body = take(blob, pos, body_len);
    base::Bytes data = decompress_streams(body, max_output);
    if (data.size() > max_output) throw base::KZ9Error("xz output exceeds decode ceiling");
    out.set(std::move(name), std::move(data));
  }
  return out;
}

}  // namespace base
