#include "container/framing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "container/constants.h"
#include "container/framed.h"
#include "container/registry.h"
#include "container/stream_directory.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/varint.h"

namespace kz9 {
namespace {

using base::Bytes;
using base::BytesView;

// Bytes [start, start + size) of another source, read from offset 0: the
// core of a container without its trailer, or a bundle's entry.
class Slice final : public base::ByteSource {
 public:
  Slice(const base::ByteSource& whole, uint64_t start, uint64_t size) : whole_(whole), start_(start), size_(size) {}
  BytesView read(uint64_t off, uint64_t n, Bytes& scratch) const override {
    if (off >= size_) return {};
    return whole_.read(start_ + off, std::min(n, size_ - off), scratch);
  }
  std::optional<uint64_t> size() const override { return size_; }

 private:
  const base::ByteSource& whole_;
  uint64_t start_;
  uint64_t size_;
};

// The first `size` bytes of another source, whose bytes from `at` on (a
// frame's head, its directory; an archive's last bytes) are read once,
// `window` of them, and then from memory: a frame's directory costs one
// read of the medium (an HTTP range for an object behind a URL), not one
// per field.
class HeadFirst final : public base::ByteSource {
 public:
  HeadFirst(const base::ByteSource& whole, uint64_t size, uint64_t at, uint64_t window)
      : whole_(whole), size_(size), at_(at), head_(read_window(whole, at, std::min(window, size - at))) {}
  BytesView read(uint64_t off, uint64_t n, Bytes& scratch) const override {
    if (off >= size_) return {};
    n = std::min(n, size_ - off);
    if (off >= at_ && off - at_ + n <= head_.size()) return BytesView(head_).substr(off - at_, n);
    return whole_.read(off, n, scratch);
  }
  std::optional<uint64_t> size() const override { return size_; }

 private:
  static Bytes read_window(const base::ByteSource& whole, uint64_t at, uint64_t n) {
    Bytes scratch;
    return Bytes(whole.read(at, n, scratch));
  }
  const base::ByteSource& whole_;
  uint64_t size_;
  uint64_t at_;
  Bytes head_;
};

// A directory that runs past the end of its bytes, caught to be worded
// as a cut or as damage.
struct Overrun {
  DirectoryFault fault;
};
[[noreturn]] void overrun(DirectoryFault fault) { throw Overrun{fault}; }

// Exactly `n` bytes at `off` (fewer at the end of the source).
Bytes read_bytes(const base::ByteSource& source, uint64_t off, uint64_t n) {
  Bytes scratch;
  return Bytes(source.read(off, n, scratch));
}

bool is_known_version(char v) { return v == '\x02' || v == '\x03' || v == '\x04' || v == '\x05'; }

// Whether `tail` (what follows a container without a trailer) is the start
// of a trailer: a digest's first bytes, then the marker's.
bool trailer_start(BytesView tail) {
  if (tail.size() >= INTEG_LEN) return false;
  return tail.size() <= DIGEST_LEN || INTEG_MAGIC.substr(0, tail.size() - DIGEST_LEN) == tail.substr(DIGEST_LEN);
}

// What follows the last record of a stream set that ends at `end` of
// `core_size` bytes; `trailer` when no bytes there may be the start of a
// trailer (the file ends in one, or its form has none).
void check_tail(const base::ByteSource& source, uint64_t end, uint64_t core_size, bool trailer) {
  if (end == core_size) return;
  if (!trailer) {
    const Bytes tail = read_bytes(source, end, core_size - end);
    if (trailer_start(tail)) throw base::CutShort("it ends inside its integrity trailer");
    if (tail.size() == INTEG_LEN) throw base::FramingDamage("its integrity trailer is damaged");
  }
  throw base::FramingDamage("trailing bytes after the container");
}

// Where the whole frames of a framed container end (after its header:
// magic, codec id, the writer's chunk size) within its first `end` bytes:
// each is a length varint above 0 and that many bytes. `fault` is "" when
// they end exactly at `end`, "truncated varint" when a varint is cut, else
// "frame length out of range".
struct Frames {
  std::vector<uint64_t> ends;  // where the header and each whole frame end
  std::string fault;
};
Frames walk_frames(const base::ByteSource& source, uint64_t end) {
  Frames f;
  uint64_t pos = 5;
  bool header = true;
  while (pos < end || header) {
    Bytes scratch;
    const BytesView v = source.read(pos, std::min<uint64_t>(10, end - std::min(pos, end)), scratch);
    base::Varint n = 0;
    try {
      size_t next = 0;
      std::tie(n, next) = base::decode_varint(v, 0);
      pos += next;
    } catch (const base::ValueError& e) {
      f.fault = e.display();
      return f;
    }
    if (header) {  // the chunk size: no frame
      header = false;
      f.ends.push_back(pos);
      continue;
    }
    if (n == 0 || base::Varint(pos) + n > end) {
      f.fault = "frame length out of range";
      return f;
    }
    pos += static_cast<uint64_t>(n);
    f.ends.push_back(pos);
  }
  return f;
}

// What a walk over a payload's heads found: where it ends, or why it could
// not tell.
constexpr int64_t kNotThere = -1;  // no payload of that kind, or heads that do not agree
constexpr int64_t kSourceEnds = -2;  // the source ends first

// Where the zstd frame at `pos` ends, read from its header and its block
// heads alone (no block is read): kNotThere when the bytes there are no
// zstd frame or a block of a reserved type, kSourceEnds when the source
// ends first.
int64_t zstd_frame_end(const base::ByteSource& source, uint64_t pos) {
  const Bytes h = read_bytes(source, pos, 5);
  if (h.size() < 5) return h == BytesView("\x28\xb5\x2f\xfd").substr(0, h.size()) ? kSourceEnds : kNotThere;
  if (BytesView(h).substr(0, 4) != BytesView("\x28\xb5\x2f\xfd")) return kNotThere;
  const auto fhd = static_cast<uint8_t>(h[4]);
  const bool single = fhd & 0x20;
  const int fcs = fhd >> 6, did = fhd & 3;
  static constexpr int kDidBytes[] = {0, 1, 2, 4};
  static constexpr int kFcsBytes[] = {0, 2, 4, 8};
  pos += 5 + (single ? 0 : 1) + kDidBytes[did] + (fcs == 0 ? (single ? 1 : 0) : kFcsBytes[fcs]);
  const uint64_t size = source.size().value_or(0);
  for (;;) {
    const Bytes b = read_bytes(source, pos, 3);
    if (b.size() < 3) return kSourceEnds;
    const uint32_t head = static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8 |
                          static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 16;
    const int type = (head >> 1) & 3;
    if (type == 3) return kNotThere;
    pos += 3 + (type == 1 ? 1 : head >> 3);  // an RLE block stores one byte
    if (pos > size) return kSourceEnds;
    if (head & 1) break;  // the last block
  }
  if (fhd & 0x04) pos += 4;  // the content checksum
  return pos > size ? kSourceEnds : static_cast<int64_t>(pos);
}

// The xz stream format's fixed parts: a stream header (magic, two flag
// bytes, their CRC-32) and footer (CRC-32, backward size, the flags again,
// magic), and the length of each integrity check by its type.
constexpr BytesView kXzMagic{"\xfd" "7zXZ\0", 6};
constexpr BytesView kXzFooterMagic{"YZ", 2};
constexpr uint64_t kXzHeaderLen = 12;
constexpr uint64_t kXzFooterLen = 12;
constexpr uint64_t kXzCheckLen[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};
constexpr uint64_t kLzma2FilterId = 0x21;

// Reads heads front to back; a read the source cannot give in full ends
// the walk as kSourceEnds.
struct SourceEnds {};
class HeadCursor {
 public:
  HeadCursor(const base::ByteSource& source, uint64_t pos) : source_(source), pos_(pos) {}
  uint64_t pos() const { return pos_; }
  void skip(uint64_t n) {
    if (n > size() || pos_ > size() - n) throw SourceEnds{};
    pos_ += n;
  }
  Bytes take(uint64_t n) {
    Bytes b = read_bytes(source_, pos_, n);
    if (b.size() < n) throw SourceEnds{};
    pos_ += n;
    return b;
  }
  uint8_t byte() { return static_cast<uint8_t>(take(1)[0]); }
  // An xz varint (7 bits a byte, at most 9 bytes); none: too long.
  std::optional<uint64_t> varint() {
    uint64_t v = 0;
    for (int i = 0; i < 9; ++i) {
      const uint8_t b = byte();
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) return v;
    }
    return std::nullopt;
  }

 private:
  uint64_t size() const { return source_.size().value_or(0); }
  const base::ByteSource& source_;
  uint64_t pos_;
};

// Walks the LZMA2 chunks at the cursor to the end marker, from their heads
// alone; false when a control byte is invalid.
bool skip_lzma2(HeadCursor& in) {
  for (;;) {
    const uint8_t control = in.byte();
    if (control == 0x00) return true;
    if (control == 0x01 || control == 0x02) {  // stored: a 16-bit size less one
      const Bytes n = in.take(2);
      in.skip((static_cast<uint64_t>(static_cast<uint8_t>(n[0])) << 8 | static_cast<uint8_t>(n[1])) + 1);
      continue;
    }
    if (control < 0x80) return false;
    // Compressed: the unpacked size, the packed size less one, then a
    // properties byte when the chunk resets them.
    const Bytes h = in.take(4);
    const uint64_t packed = (static_cast<uint64_t>(static_cast<uint8_t>(h[2])) << 8 | static_cast<uint8_t>(h[3])) + 1;
    in.skip(packed + (control >= 0xc0 ? 1 : 0));
  }
}

// The fields of an xz block header (its CRC-32 checked by the caller):
// the compressed size when it stands there, and the last filter's id.
struct BlockHead {
  std::optional<uint64_t> compressed;
  uint64_t last_filter = 0;
};
std::optional<BlockHead> read_block_head(BytesView header) {
  const base::MemorySource bytes(header);
  HeadCursor fields(bytes, 1);
  try {
    const uint8_t flags = fields.byte();
    if (flags & 0x3c) return std::nullopt;  // reserved bits
    BlockHead block;
    if (flags & 0x40) {
      block.compressed = fields.varint();
      if (!block.compressed) return std::nullopt;
    }
    if ((flags & 0x80) && !fields.varint()) return std::nullopt;
    for (int f = 0; f <= (flags & 3); ++f) {
      const std::optional<uint64_t> id = fields.varint();
      const std::optional<uint64_t> props = id ? fields.varint() : std::nullopt;
      if (!props) return std::nullopt;
      fields.skip(*props);
      block.last_filter = *id;
    }
    return block;
  } catch (const SourceEnds&) {
    return std::nullopt;
  }
}

// Where the xz stream at `pos` ends, read from its heads (stream header,
// block heads, index and footer; no block is decoded): the blocks' sizes
// come from their heads, or from their LZMA2 chunk heads where a head
// leaves them out, and the index and footer must agree with them (and
// with their checksums). kNotThere when the bytes there are no xz stream
// or disagree; kSourceEnds when the source ends first.
int64_t xz_stream_end(const base::ByteSource& source, uint64_t pos) {
  HeadCursor in(source, pos);
  try {
    const Bytes head = read_bytes(source, pos, kXzHeaderLen);
    if (BytesView(head).substr(0, kXzMagic.size()) != kXzMagic.substr(0, std::min(head.size(), kXzMagic.size())))
      return kNotThere;
    in.skip(kXzHeaderLen);
    const BytesView flags = BytesView(head).substr(6, 2);
    if (flags[0] != 0 || (static_cast<uint8_t>(flags[1]) & 0xf0) || read_le32(head, 8) != base::crc32_of(flags))
      return kNotThere;
    const uint64_t check_len = kXzCheckLen[static_cast<uint8_t>(flags[1])];
    std::vector<uint64_t> unpadded;  // each block's size without its padding
    for (;;) {
      const uint64_t start = in.pos();
      const uint8_t size_byte = in.byte();
      if (size_byte == 0) break;  // the index
      const uint64_t header_len = (static_cast<uint64_t>(size_byte) + 1) * 4;
      const Bytes header = Bytes(1, static_cast<char>(size_byte)) + in.take(header_len - 1);
      if (read_le32(header, header_len - 4) != base::crc32_of(BytesView(header).substr(0, header_len - 4)))
        return kNotThere;
      const std::optional<BlockHead> block = read_block_head(header);
      if (!block) return kNotThere;
      std::optional<uint64_t> compressed = block->compressed;
      const uint64_t last_filter = block->last_filter;
      if (compressed) {
        in.skip(*compressed);
      } else {
        if (last_filter != kLzma2FilterId || !skip_lzma2(in)) return kNotThere;
        compressed = in.pos() - start - header_len;
      }
      in.skip((4 - *compressed % 4) % 4 + check_len);
      unpadded.push_back(header_len + *compressed + check_len);
    }
    // The index: one record per block, each block's unpadded size as
    // walked; padding to four bytes, its CRC-32.
    const uint64_t index_start = in.pos() - 1;
    const std::optional<uint64_t> records = in.varint();
    if (!records || *records != unpadded.size()) return kNotThere;
    for (const uint64_t size : unpadded) {
      const std::optional<uint64_t> u = in.varint();
      if (!u || *u != size || !in.varint()) return kNotThere;
    }
    in.skip((4 - (in.pos() - index_start) % 4) % 4);
    const uint64_t index_len = in.pos() - index_start;
    const Bytes index = read_bytes(source, index_start, index_len);
    if (read_le32(in.take(4), 0) != base::crc32_of(index)) return kNotThere;
    const Bytes footer = in.take(kXzFooterLen);
    const BytesView f(footer);
    if (f.substr(10) != kXzFooterMagic || f.substr(8, 2) != flags ||
        read_le32(f, 0) != base::crc32_of(f.substr(4, 6)) || (uint64_t{read_le32(f, 4)} + 1) * 4 != index_len + 4)
      return kNotThere;
    return static_cast<int64_t>(in.pos());
  } catch (const SourceEnds&) {
    return kSourceEnds;
  }
}

// The most index bytes read to learn an xz stream's length from its end
// (an index records a block in a few bytes: over a million blocks).
constexpr uint64_t kMaxXzIndexRead = uint64_t{16} << 20;

// The length of the xz stream that begins at `start` of `source` and ends
// where the source does, as its stream header, footer and index give it
// (the footer names the index's size, the index every block's size; no
// block is read): none when the source does not begin with a sound stream
// header or end with a sound footer and index that agree with it.
std::optional<uint64_t> xz_length_by_index(const base::ByteSource& source, uint64_t start) {
  const uint64_t end = source.size().value_or(0);
  if (end < start || end - start < kXzHeaderLen + kXzFooterLen) return std::nullopt;
  const uint64_t room = end - start - kXzHeaderLen - kXzFooterLen;  // for the blocks and the index
  const Bytes head = read_bytes(source, start, kXzHeaderLen);
  const Bytes footer = read_bytes(source, end - kXzFooterLen, kXzFooterLen);
  if (head.size() != kXzHeaderLen || footer.size() != kXzFooterLen) return std::nullopt;
  const BytesView h(head), f(footer);
  if (h.substr(0, kXzMagic.size()) != kXzMagic || read_le32(h, 8) != base::crc32_of(h.substr(6, 2)) ||
      f.substr(10) != kXzFooterMagic || f.substr(8, 2) != h.substr(6, 2) ||
      read_le32(f, 0) != base::crc32_of(f.substr(4, 6)))
    return std::nullopt;
  const uint64_t index_len = (uint64_t{read_le32(f, 4)} + 1) * 4;  // its CRC-32 included
  if (index_len > room || index_len > kMaxXzIndexRead) return std::nullopt;
  const Bytes index = read_bytes(source, end - kXzFooterLen - index_len, index_len);
  if (index.size() != index_len ||
      read_le32(index, index_len - 4) != base::crc32_of(BytesView(index).substr(0, index_len - 4)))
    return std::nullopt;
  const base::MemorySource index_bytes(index);
  HeadCursor in(index_bytes, 0);
  uint64_t blocks = 0;  // the blocks' sizes, each padded to four bytes
  try {
    if (in.byte() != 0) return std::nullopt;  // the index indicator
    const std::optional<uint64_t> records = in.varint();
    if (!records) return std::nullopt;
    for (uint64_t r = 0; r < *records; ++r) {
      const std::optional<uint64_t> unpadded = in.varint();
      if (!unpadded || *unpadded == 0 || *unpadded > room || !in.varint()) return std::nullopt;
      blocks += (*unpadded + 3) / 4 * 4;
      if (blocks > room) return std::nullopt;
    }
    in.skip((4 - in.pos() % 4) % 4);  // padding (covered by the CRC-32)
  } catch (const SourceEnds&) {
    return std::nullopt;
  }
  if (in.pos() + 4 != index_len) return std::nullopt;
  return kXzHeaderLen + blocks + index_len + kXzFooterLen;
}

// Whose payload a verdict names: "its payload" (the raw form's), "frame
// 3's payload".
std::string payload_owner(uint64_t frame) {
  return frame ? "frame " + std::to_string(frame) + "'s payload" : "its payload";
}

// The end of the raw payload that runs from `start` to the end of `core`,
// with backend id `backend`, read from its heads (a stored payload has no
// end of its own). `bounded`: a trailer or a frame's length marks where
// the payload ends, so a stream that runs past it is damage; otherwise the
// file ends there, and was cut. `frame`: the frame that holds it (from 1),
// 0 for the raw form.
void check_payload(const base::ByteSource& core, uint64_t start, int backend, bool bounded, bool trailer,
                   uint64_t frame) {
  if (backend == B_STORED) return;
  const uint64_t core_size = core.size().value_or(0);
  const std::string whose = payload_owner(frame);
  // Any backend id but zstd's and stored's is decoded as xz.
  const bool xz = backend != B_ZSTD;
  const int64_t end = xz ? xz_stream_end(core, start) : zstd_frame_end(core, start);
  if (end >= 0) {
    if (!frame) return check_tail(core, static_cast<uint64_t>(end), core_size, trailer);
    if (static_cast<uint64_t>(end) != core_size)
      throw base::FramingDamage("frame " + std::to_string(frame) + ": trailing bytes after its payload");
    return;
  }
  // Heads that lose their way: the footer and index at the end still give
  // the stream's length, where a byte was inserted into the stream or
  // dropped from it.
  if (const std::optional<uint64_t> length = xz ? xz_length_by_index(core, start) : std::nullopt) {
    const uint64_t have = core_size - start;
    if (*length == have) return;  // left to the decoder
    const uint64_t off = have > *length ? have - *length : *length - have;
    throw base::FramingDamage(whose + " is " + std::to_string(off) + (off == 1 ? " byte " : " bytes ") +
                              (have > *length ? "longer" : "shorter") + " than its xz index says");
  }
  if (end == kSourceEnds) {
    if (!bounded) throw base::CutShort("it ends inside its payload");
    throw base::FramingDamage(whose + (xz ? " ends inside its xz stream" : " ends inside its zstd frame"));
  }
  if (end == kNotThere) {
    // Heads that disagree are left to the decoder, which names them; a
    // payload that does not even begin as its backend's data is no payload.
    const Bytes magic = read_bytes(core, start, xz ? kXzMagic.size() : 4);
    if (BytesView(magic) != (xz ? kXzMagic : BytesView("\x28\xb5\x2f\xfd")))
      throw base::FramingDamage(whose + (xz ? " is not xz data" : " is not zstd data"));
  }
}

// Reads the heads of the stream set at `pos` of `source` (the set ends
// where the source does). `cut_means_short`: bytes missing at the end are
// a cut (a file without its trailer); otherwise a directory that runs past
// its end is damage. Returns the directory: each record's name and where
// its body lies.
StreamDirectory read_heads(const base::ByteSource& source, uint64_t pos, bool checked, bool cut_means_short) {
  DirectoryRules rules;
  rules.heads_only = true;
  rules.checked = checked;
  rules.fault = overrun;
  try {
    return read_stream_directory(source, pos, rules);
  } catch (const Overrun& o) {
    if (!cut_means_short) {
      try {
        unpack_fault(o.fault);
      } catch (const base::Error& e) {
        throw base::FramingDamage(e.display());
      }
    }
    throw base::CutShort(o.fault == DirectoryFault::kBodyCut ? "it ends inside its streams"
                                                             : "it ends inside its stream directory");
  } catch (const base::FramingDamage&) {
    throw;
  } catch (const KZ9Error& e) {  // a checksum that does not match
    throw base::FramingDamage(e.display());
  } catch (const base::ValueError& e) {  // an over-long varint, a name that is not UTF-8
    throw base::FramingDamage("corrupt stream directory: " + e.display());
  }
}

// A codec id that names another codec: the streams are not its own.
void check_stream_names(int id, const std::vector<std::string>& names) {
  if (const CodecRow* row = find_codec(id))
    for (const std::string& name : names)
      if (!writes_stream(*row, name)) throw base::FramingDamage("its streams are not those of codec " + row->domain);
}

// What is read at once of each frame: its directory fits (a record is a
// few dozen bytes).
constexpr uint64_t kFrameHeadRead = 4096;

// What check_framing_ends reads of an archive's end at once: its trailer,
// or a bundle's manifest footer and index (a record a few bytes per
// block), and the last records and trailer any other form's check reads.
constexpr uint64_t kEndsRead = 1024;

// Each whole frame of a framed container whose frames end where `ends`
// says (the header first): a structured frame's directory as a whole
// container's (heads, checksums, names of its codec's streams, nothing
// after them), a raw frame's payload as the raw form's.
void check_frames(const base::ByteSource& source, const std::vector<uint64_t>& ends, int id, bool checked) {
  for (size_t i = 1; i < ends.size(); ++i) {
    const uint64_t frame = i;
    const std::string where = "frame " + std::to_string(frame) + ": ";
    // The frame's length varint, then its kind byte and its directory (or
    // a raw frame's backend id and its payload's heads).
    const HeadFirst bytes(source, ends[i], ends[i - 1], kFrameHeadRead);
    const Bytes length_bytes = read_bytes(bytes, ends[i - 1], 10);
    const size_t start = ends[i - 1] + base::decode_varint(length_bytes, 0).second;
    if (base::byte_at(read_bytes(bytes, start, 1), 0) == FRAME_RAW) {
      if (ends[i] - start < 2) throw base::FramingDamage(where + "truncated raw frame");
      check_payload(Slice(bytes, start + 2, ends[i] - start - 2), 0, base::byte_at(read_bytes(bytes, start + 1, 1), 0),
                    true, false, frame);
      continue;
    }
    StreamDirectory dir;
    try {
      dir = read_heads(bytes, start + 1, checked, false);
    } catch (const base::FramingDamage& e) {
      throw base::FramingDamage(where + e.display());
    }
    check_stream_names(id, dir.names);
    if (dir.end != ends[i]) throw base::FramingDamage(where + "trailing bytes after its streams");
  }
}

// The verdict on a bundle's entry, in the bundle's words: "entry 2 of 3 is
// cut short: ...".
[[noreturn]] void entry_damage(uint64_t entry, uint64_t entries, const base::FramingDamage& e) {
  const std::string which = "entry " + std::to_string(entry) + " of " + std::to_string(entries);
  if (dynamic_cast<const base::NotKZ9File*>(&e)) throw base::FramingDamage(which + " is not a KZ-9 file");
  throw base::FramingDamage(which + (e.cut_short() ? " is cut short: " : " is damaged: ") + e.display());
}

void check_at(const base::ByteSource& source, bool inside_bundle, bool ends_only = false);

// A bundle's entries "e0", "e1", ...: each stored body is an archive of
// its own, whose framing is checked in turn (an entry that is a bundle
// only to its directory: the bundle's reader refuses it).
void check_entries(const base::ByteSource& core, const StreamDirectory& dir) {
  std::vector<size_t> entries;
  for (size_t k = 0; k < dir.names.size(); ++k)
    if (dir.names[k].size() > 1 && dir.names[k][0] == 'e' && dir.bodies[k].backend == B_STORED) entries.push_back(k);
  for (size_t n = 0; n < entries.size(); ++n) {
    const StreamLocation& body = dir.bodies[entries[n]];
    try {
      check_at(Slice(core, body.offset, body.length), true);
    } catch (const base::FramingDamage& e) {
      entry_damage(n + 1, entries.size(), e);
    }
  }
}

// Whether the last bytes of a bundle of `size` bytes are its manifest's
// end: a sound xz stream footer (its CRC-32, flags, magic) after an index
// of the length the footer gives, whose CRC-32 matches. A bundle cut
// anywhere but at the end of an xz stream ends otherwise.
bool bundle_ends_whole(const base::ByteSource& source, uint64_t size) {
  if (size < 5 + kXzHeaderLen + kXzFooterLen) return false;
  const Bytes footer = read_bytes(source, size - kXzFooterLen, kXzFooterLen);
  if (footer.size() != kXzFooterLen) return false;
  const BytesView f(footer);
  if (f.substr(10) != kXzFooterMagic || f[8] != 0 || (static_cast<uint8_t>(f[9]) & 0xf0) ||
      read_le32(f, 0) != base::crc32_of(f.substr(4, 6)))
    return false;
  const uint64_t index_len = (uint64_t{read_le32(f, 4)} + 1) * 4;  // its CRC-32 included
  if (index_len > size - 5 - kXzHeaderLen - kXzFooterLen || index_len > kMaxXzIndexRead) return false;
  const Bytes index = read_bytes(source, size - kXzFooterLen - index_len, index_len);
  return index.size() == index_len && index[0] == 0 &&
         read_le32(index, index_len - 4) == base::crc32_of(BytesView(index).substr(0, index_len - 4));
}

// `ends_only`: a framed archive that ends in its integrity trailer, and a
// bundle that ends in its manifest's end, pass once their head is read.
void check_at(const base::ByteSource& source, bool inside_bundle, bool ends_only) {
  const uint64_t size = source.size().value_or(0);
  // The trailer, when the file ends in one (the rule of _split_integrity);
  // the core is what precedes it.
  bool trailer = false;
  if (size >= INTEG_LEN)
    trailer = BytesView(read_bytes(source, size - INTEG_MAGIC.size(), INTEG_MAGIC.size())) == INTEG_MAGIC;
  const uint64_t core_size = size - (trailer ? INTEG_LEN : 0);
  const Bytes whole_head = read_bytes(source, 0, 8);
  if (is_media_head(whole_head)) return;
  const Bytes head = whole_head.substr(0, static_cast<size_t>(std::min<uint64_t>(core_size, 8)));
  const BytesView magic = BytesView(head).substr(0, 4);
  if (head.size() < 4) {
    if (head.empty() && !trailer) throw base::CutShort("it is empty");
    if (!head.empty() && BytesView(MAGIC).substr(0, head.size()) == BytesView(head))
      throw base::CutShort("it ends before its magic");
    throw base::NotKZ9File();
  }
  if (magic.substr(0, 3) != BytesView(MAGIC).substr(0, 3)) throw base::NotKZ9File();
  if (magic[3] == 'V') return;  // a media container of another make: its readers name it
  if (!is_known_version(magic[3]))
    throw base::FramingDamage("unknown container version " + std::to_string(static_cast<uint8_t>(magic[3])));
  if (head.size() < 5) throw base::CutShort("it ends before its codec id");
  const int id = static_cast<uint8_t>(head[4]);

  if (is_framed_magic(magic)) {
    auto it = ID_DOMAIN.find(id);
    if (it == ID_DOMAIN.end()) throw base::FramingDamage("unknown codec id " + std::to_string(id));
    if (!is_streamable(it->second))
      throw base::FramingDamage("codec " + it->second + " (" + std::to_string(id) +
                                ") is never framed (version byte " + std::to_string(static_cast<uint8_t>(magic[3])) +
                                ")");
    if (trailer) {
      if (ends_only) return;
      const Frames frames = walk_frames(source, core_size);
      if (!frames.fault.empty()) throw base::FramingDamage(frames.fault);
      check_frames(source, frames.ends, id, is_checked_magic(magic));
      return;
    }
    // No trailer: the 36 bytes after the last whole frame are a damaged
    // one, or a trailer there is followed by other bytes, or the file ends
    // at or inside a frame.
    for (const uint64_t end : walk_frames(source, size).ends) {
      if (end + INTEG_LEN == size) throw base::FramingDamage("its integrity trailer is damaged");
      if (end + INTEG_LEN < size && BytesView(read_bytes(source, end + DIGEST_LEN, INTEG_MAGIC.size())) == INTEG_MAGIC)
        throw base::FramingDamage("trailing bytes after the container");
    }
    throw base::CutShort("it ends before its integrity trailer");
  }
  if (id == RAW_ID) {
    if (core_size < 6) throw base::CutShort("it ends before its backend id");
    // The payload's end is read from its heads: an xz stream's footer and
    // index, or its block heads, a zstd frame's block heads.
    check_payload(Slice(source, 0, core_size), 6, static_cast<uint8_t>(read_bytes(source, 5, 1)[0]), trailer, trailer,
                  0);
    return;
  }
  if (id != BUNDLE_ID && !ID_DOMAIN.count(id)) throw base::FramingDamage("unknown codec id " + std::to_string(id));
  if (ends_only && id == BUNDLE_ID && bundle_ends_whole(source, size)) return;
  // A bundle has no trailer of its own: its last stream ends the file, and
  // whatever follows it (36 bytes that look like a trailer too) is
  // trailing bytes, never a trailer cut short.
  if (id == BUNDLE_ID) trailer = false;
  const uint64_t set_size = trailer ? core_size : size;

  // Bytes missing at the end of a file without its trailer are a cut; a
  // directory that overreaches a trailer that is there is damage.
  const Slice core(source, 0, set_size);
  const StreamDirectory dir = read_heads(core, 5, is_checked_magic(magic), !trailer);
  check_stream_names(id, dir.names);
  check_tail(core, dir.end, set_size, trailer || id == BUNDLE_ID);
  if (id == BUNDLE_ID && !inside_bundle) check_entries(core, dir);
}

}  // namespace

void check_framing(const base::ByteSource& source) { check_at(source, false); }

void check_framing_ends(const base::ByteSource& source) {
  const uint64_t size = source.size().value_or(0);
  // The last bytes are read once, in one read of the medium: the trailer,
  // or a bundle's xz footer and index, lie in them.
  const uint64_t tail = std::min(size, kEndsRead);
  const HeadFirst bytes(source, size, size - tail, tail);
  check_at(bytes, false, true);
}

void check_file_framing(const std::string& path) {
  const base::UniqueFd fd = base::open_fd(path, O_RDONLY);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) base::raise_errno(errno, path);
  if (S_ISDIR(st.st_mode)) base::raise_folder_not_archive(path);
  if (!S_ISREG(st.st_mode)) return;  // a pipe or device: read as it comes
  check_framing(base::FileSource(fd.get(), static_cast<uint64_t>(st.st_size)));
}

}  // namespace kz9
