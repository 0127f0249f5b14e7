/*
 * Splits the values of a NumPy array file into one stream per byte position, so that bytes of like
 * significance lie together, and joins them back exactly. Encoding first parses the file's header
 * for the data offset and value type; when that gives nothing, the whole file goes into a single
 * raw stream instead. The meta stream records which path was taken, and decoding reads it before
 * the others. A separate probe compresses each large plane with zstd and names those that barely
 * shrink; decoding does not depend on its answer.
 */
#include "codecs/embed/lossless_embed.h"

#include <zstd.h>

#include <string_view>
#include <utility>

#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"

namespace embed_codec {
namespace {

// Version and mode are the first two bytes of meta in both modes. decode_array rejects values it
// does not know, so renumbering these makes existing streams unreadable.
constexpr uint8_t kVersion = 1;
constexpr uint8_t kPlain = 0;
constexpr uint8_t kPlanes = 1;
constexpr std::string_view kMagic = "\x93NUMPY";

struct ValueType {
  unsigned width = 0;  // bytes per planed value (a complex value is two)
  bool is_float = false;
};

// The value type of a dtype text such as '<f4', '|u1' or '<c8'; absent
// for big-endian, object, string, structured and unknown types.
std::optional<ValueType> value_type(std::string_view descr) {
  if (descr.size() < 3 || (descr[0] != '<' && descr[0] != '|')) return std::nullopt;
  const char kind = descr[1];
  std::string_view size = descr.substr(2);
  unsigned n = 0;
  for (char c : size) {
    // The bound is tested before the multiplication, so n never passes 1009 and a long run of
    // digits cannot overflow it.
    if (c < '0' || c > '9' || n > 100) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  // '|' marks a type without byte order, which fits single bytes: '|u1' passes, '|u2' does not.
  if (descr[0] == '|' && n != 1) return std::nullopt;
  switch (kind) {
    case 'f':
      if (n == 2 || n == 4 || n == 8) return ValueType{n, true};
      return std::nullopt;
    case 'c':
      // A complex value is two floats side by side, so '<c8' gives width 4 and each half is
      // rotated and planed as its own value.
      if (n == 8 || n == 16) return ValueType{n / 2, true};
      return std::nullopt;
    case 'i':
    case 'u':
      if (n == 1 || n == 2 || n == 4 || n == 8) return ValueType{n, false};
      return std::nullopt;
    case 'b':
      if (n == 1) return ValueType{1, false};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The text of the 'descr' entry of a header dictionary.
std::optional<std::string_view> descr_of(std::string_view header) {
  size_t k = header.find("'descr'");
  if (k == std::string_view::npos) return std::nullopt;
  size_t p = k + 7;
  while (p < header.size() && (header[p] == ' ' || header[p] == ':')) ++p;
  // A structured dtype has a '[' here instead of a quote, so it comes out as absent.
  if (p >= header.size() || (header[p] != '\'' && header[p] != '"')) return std::nullopt;
  const char q = header[p];
  size_t end = header.find(q, p + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return header.substr(p + 1, end - p - 1);
}

// Offset of the first value, and the value type, of a well-formed .npy
// file whose dtype is planed; absent otherwise.
std::optional<std::pair<size_t, ValueType>> layout_of(BytesView file) {
  if (file.size() < 10 || file.substr(0, 6) != kMagic) return std::nullopt;
  const uint8_t major = static_cast<uint8_t>(file[6]);
  size_t header_len, start;
  if (major == 1) {
    // The length is little-endian: bytes 76 00 give 0x76 = 118, so the values start at 10 + 118 =
    // 128.
    header_len = base::byte_at(file, 8) | (base::byte_at(file, 9) << 8);
    start = 10;
  } else if (major == 2 || major == 3) {
    if (file.size() < 12) return std::nullopt;
    header_len = 0;
    for (int i = 0; i < 4; ++i) header_len |= static_cast<size_t>(base::byte_at(file, 8 + i)) << (8 * i);
    start = 12;
  } else {
    return std::nullopt;
  }
  // The size checks above keep file.size() - start from wrapping below zero.
  if (header_len > file.size() - start) return std::nullopt;
  auto descr = descr_of(file.substr(start, header_len));
  if (!descr) return std::nullopt;
  auto type = value_type(*descr);
  if (!type) return std::nullopt;
  return std::make_pair(start + header_len, *type);
}

// Float bits rotated left by one: exponent on top, sign at the bottom.
uint64_t rotl1(uint64_t v, unsigned bits) {
  // Shifting a 64-bit value by 64 is undefined, so the full width gets its mask separately. With
  // bits = 16, 0xC000 becomes 0x18001 before the mask and 0x8001 after it.
  const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  return ((v << 1) | (v >> (bits - 1))) & mask;
}
// Undoes rotl1 for the same width: with bits = 16, 0x8001 gives 0xC000 again, the low bit
// returning to the top.
uint64_t rotr1(uint64_t v, unsigned bits) {
  const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  return ((v >> 1) | (v << (bits - 1))) & mask;
}

std::string plane_name(unsigned i) { return "p" + std::to_string(i); }

kz9::LinesResult plain(BytesView file) {
  kz9::LinesResult r;
  r.streams.set("meta", Bytes{static_cast<char>(kVersion), static_cast<char>(kPlain)});
  r.streams.set("raw", Bytes(file));
  r.stats.set("bytes", file.size());
  r.stats.set("mode", "plain");
  return r;
}

}  // namespace

kz9::LinesResult encode_array(BytesView file) {
  auto layout = layout_of(file);
  if (!layout) return plain(file);
  const auto [start, type] = *layout;
  const unsigned w = type.width;
  // The division drops a partial last value: 10 data bytes at width 4 give count 2, and the 2
  // bytes left go to tail. The header's shape plays no part.
  const size_t count = (file.size() - start) / w;
  const unsigned char* src = reinterpret_cast<const unsigned char*>(file.data()) + start;

  std::vector<Bytes> planes(w, Bytes(count, '\0'));
  for (size_t i = 0; i < count; ++i) {
    uint64_t v = 0;
    // Assembling by shifts makes the result independent of the host's byte order and of the
    // alignment of src.
    for (unsigned b = 0; b < w; ++b) v |= static_cast<uint64_t>(src[i * w + b]) << (8 * b);
    if (type.is_float) v = rotl1(v, 8 * w);
    // Plane 0 takes the top byte: at width 4 the shifts are 24, 16, 8 and 0, and the cast keeps
    // the low eight bits.
    for (unsigned b = 0; b < w; ++b) planes[b][i] = static_cast<char>(v >> (8 * (w - 1 - b)));
  }

  kz9::LinesResult r;
  r.streams.set("meta", Bytes{static_cast<char>(kVersion), static_cast<char>(kPlanes), static_cast<char>(w),
                              static_cast<char>(type.is_float ? 1 : 0)});
  r.streams.set("header", Bytes(file.substr(0, start)));
  for (unsigned b = 0; b < w; ++b) r.streams.set(plane_name(b), std::move(planes[b]));
  r.streams.set("tail", Bytes(file.substr(start + count * w)));
  r.stats.set("bytes", file.size());
  r.stats.set("mode", "planes");
  r.stats.set("values", count);
  r.stats.set("value_bytes", w);
  r.stats.set("tail_bytes", file.size() - start - count * w);
  return r;
}

Bytes decode_array(const StreamSet& streams) {
  const Bytes& meta = streams.at("meta");
  if (meta.size() < 2 || static_cast<uint8_t>(meta[0]) != kVersion)
    throw base::ValueError("embed: unknown stream version");
  if (static_cast<uint8_t>(meta[1]) == kPlain) return streams.at("raw");
  // Requiring exactly four bytes here is what makes meta[2] and meta[3] valid to read below.
  if (static_cast<uint8_t>(meta[1]) != kPlanes || meta.size() != 4) throw base::ValueError("embed: bad meta stream");
  const unsigned w = static_cast<uint8_t>(meta[2]);
  const bool is_float = meta[3] != 0;
  // The shifts below need values of at most 64 bits, and a nonzero width guarantees that planes[0]
  // exists.
  if (w != 1 && w != 2 && w != 4 && w != 8) throw base::ValueError("embed: bad value width");
  const Bytes& header = streams.at("header");
  const Bytes& tail = streams.at("tail");
  std::vector<const Bytes*> planes;
  for (unsigned b = 0; b < w; ++b) planes.push_back(&streams.at(plane_name(b)));
  const size_t count = planes[0]->size();
  // The join loop indexes each plane up to count, so a shorter one would be read past its end.
  for (const Bytes* p : planes)
    if (p->size() != count) throw base::ValueError("embed: byte planes differ in length");

  Bytes out;
  out.reserve(header.size() + count * w + tail.size());
  out += header;
  size_t at = out.size();
  out.resize(at + count * w);
  unsigned char* dst = reinterpret_cast<unsigned char*>(out.data()) + at;
  for (size_t i = 0; i < count; ++i) {
    uint64_t v = 0;
    for (unsigned b = 0; b < w; ++b) v |= static_cast<uint64_t>(static_cast<uint8_t>((*planes[b])[i])) << (8 * (w - 1 - b));
    if (is_float) v = rotr1(v, 8 * w);
    for (unsigned b = 0; b < w; ++b) dst[i * w + b] = static_cast<unsigned char>(v >> (8 * b));
  }
  out += tail;
  return out;
}

std::vector<std::string> incompressible_planes(const StreamSet& streams) {
  std::vector<std::string> out;
  const Bytes* meta = streams.find("meta");
  // Plain mode writes a two-byte meta and has no planes to name.
  if (meta == nullptr || meta->size() != 4 || static_cast<uint8_t>((*meta)[1]) != kPlanes) return out;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) return out;
  // Level 1 with long-distance matching over a 128 MiB window: fast, and it
  // still sees repeated vectors far apart, which a plane of noise lacks.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  // Parameters stay set on the context across ZSTD_compress2 calls, so setting them once covers
  // the whole loop.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 27);
  Bytes scratch;
  for (unsigned b = 0; b < 8; ++b) {
    const Bytes* plane = streams.find(plane_name(b));
    // Planes are numbered without gaps from p0, so the first absent name ends the set.
    if (plane == nullptr) break;
    if (plane->size() < (1u << 16)) continue;  // small planes: the backend's choice costs nothing
    scratch.resize(ZSTD_compressBound(plane->size()));
    size_t n = ZSTD_compress2(cctx, scratch.data(), scratch.size(), plane->data(), plane->size());
    // A plane of 65536 bytes is named when its compressed size is at least 65209, a saving under
    // 0.5%. A zstd error leaves the plane unnamed.
    if (!ZSTD_isError(n) && static_cast<double>(n) >= 0.995 * static_cast<double>(plane->size()))
      out.push_back(plane_name(b));
  }
  ZSTD_freeCCtx(cctx);
  return out;
}

kz9::EncodeResult LosslessEmbed::encode_bytes(BytesView input) {
  kz9::LinesResult r = encode_array(input);
  // The probe must run before the return statement moves the streams out of r.
  stored_streams = incompressible_planes(r.streams);
  return {std::move(r.streams), std::move(r.stats), std::nullopt};
}

BytesView LosslessEmbed::keep_lines(BytesView input, uint64_t max_lines) {
  return input.substr(0, base::first_lines_end(input, max_lines));  // whole lines, as written
}

Bytes LosslessEmbed::decode(const StreamSet& streams) { return decode_array(streams); }

}  // namespace embed_codec
