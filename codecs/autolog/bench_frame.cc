/*
 * Measures the log codec on a real file and proves that its output can be read back. run encodes
 * the file, packs the streams with serialize, unpacks them with deserialize, decodes them and
 * compares the result with the encoded text. It then compresses the same text with plain xz at the
 * same preset, so the two sizes can be compared. serialize and deserialize have to name the same
 * name encoding.
 */
#include "codecs/autolog/bench_frame.h"

#include <algorithm>
#include <iostream>
#include <vector>

#include "codecs/autolog/autolog_codec.h"
#include "core/fields/component.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "core/value.h"

namespace autolog_codec {

namespace {

// A size of 1 against 8 becomes 12.5 before it is formatted with two decimals.
std::string percent(uint64_t size, uint64_t ref) {
  if (ref == 0) return "n/a";
  return base::fixed(static_cast<double>(size) / static_cast<double>(ref) * 100.0, 2) + "%";
}

}  // namespace

base::Bytes xz_compress(base::BytesView data, uint32_t preset) {
  // The cap comes before the cast because a huge preset such as 0xFFFFFFFF would turn into -1 as
  // an int. 1000 is still outside 0..9, so a bad preset stays bad.
  return base::compress_stream(data, static_cast<int>(std::min<uint32_t>(preset, 1000)));
}

base::Bytes xz_decompress(base::BytesView data) { return base::decompress_streams(data, UINT64_MAX - 1); }

std::pair<base::Bytes, SizeTable> serialize(const base::StreamSet& streams, uint32_t preset) {
  return base::frame_stream_set(streams, {base::NameEncoding::utf8, base::BodyForm::buffer},
                                    static_cast<int>(std::min<uint32_t>(preset, 1000)));
}

base::StreamSet deserialize(base::BytesView blob) {
  return base::unframe_stream_set(blob, base::NameEncoding::utf8);
}

RunResult run(const std::string& input_path, uint32_t preset, std::optional<uint64_t> max_lines,
              std::ostream* out) {
  std::ostream& os = out ? *out : std::cout;
  AutologCodec codec;
  kz9::EncodeResult enc = codec.encode(input_path, max_lines);
  // With a line limit this is only the part that was encoded, so both percentages refer to that
  // part. It refers into enc, which has to stay alive.
  const base::Bytes& ref = *enc.raw;
  auto [frame, sizes] = serialize(enc.streams, preset);
  // A second codec, so nothing kept from encoding can help the decode.
  AutologCodec fresh;
  base::Bytes decoded = fresh.decode(deserialize(frame));

  RunResult r;
  r.lossless = decoded == ref;
  r.frame_size = frame.size();
  r.xz_size = xz_compress(ref, preset).size();

  os << "\n=== Generic log: " << base::base_name(input_path) << " ===\n";
  os << "Original: " << base::group_u(ref.size()) << "  | " << base::repr(enc.stats) << "\n";
  // Points into sizes, which must not change while the report is printed.
  std::vector<const SizeTable::Entry*> order;
  for (const auto& e : sizes) order.push_back(&e);
  // Largest compressed body first; equal sizes keep their stream order.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->second.second > b->second.second; });
  for (const auto* e : order) {
    os << "  " << base::pad_left_align(e->first, 10) << " "
       << base::grouped_field(static_cast<int64_t>(e->second.first), 12) << " -> "
       << base::grouped_field(static_cast<int64_t>(e->second.second), 10) << "\n";
  }
  os << "KZ-9 generic-log: " << base::group_u(r.frame_size) << "  (" << percent(r.frame_size, ref.size()) << ")\n";
  os << "plain LZMA:       " << base::group_u(r.xz_size) << "  (" << percent(r.xz_size, ref.size()) << ")\n";
  os << "LOSSLESS: " << (r.lossless ? "True" : "False") << "\n";
  // A failed round trip is reported in the result, not thrown; the caller decides what to do.
  return r;
}

}  // namespace autolog_codec
