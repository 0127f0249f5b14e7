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
#include "container/registry.h"
#include "container/stream_directory.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/varint.h"

namespace kz9 {
namespace {

using base::Bytes;
using base::BytesView;

// The first `size` bytes of another source: the core of a container
// without its trailer.
class Prefix final : public base::ByteSource {
 public:
  Prefix(const base::ByteSource& whole, uint64_t size) : whole_(whole), size_(size) {}
  BytesView read(uint64_t off, uint64_t n, Bytes& scratch) const override {
    if (off >= size_) return {};
    return whole_.read(off, std::min(n, size_ - off), scratch);
  }
  std::optional<uint64_t> size() const override { return size_; }

 private:
  const base::ByteSource& whole_;
  uint64_t size_;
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

// Where the zstd frame at `pos` ends, read from its header and its block
// heads alone (no block is read): -1 when the bytes there are no zstd
// frame or a block of a reserved type, -2 when the source ends first.
int64_t zstd_frame_end(const base::ByteSource& source, uint64_t pos) {
  const Bytes h = read_bytes(source, pos, 5);
  if (h.size() < 5) return h == BytesView("\x28\xb5\x2f\xfd").substr(0, h.size()) ? -2 : -1;
  if (BytesView(h).substr(0, 4) != BytesView("\x28\xb5\x2f\xfd")) return -1;
  const auto fhd = static_cast<uint8_t>(h[4]);
  const bool single = fhd & 0x20;
  const int fcs = fhd >> 6, did = fhd & 3;
  static constexpr int kDidBytes[] = {0, 1, 2, 4};
  static constexpr int kFcsBytes[] = {0, 2, 4, 8};
  pos += 5 + (single ? 0 : 1) + kDidBytes[did] + (fcs == 0 ? (single ? 1 : 0) : kFcsBytes[fcs]);
  const uint64_t size = source.size().value_or(0);
  for (;;) {
    const Bytes b = read_bytes(source, pos, 3);
    if (b.size() < 3) return -2;
    const uint32_t head = static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8 |
                          static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 16;
    const int type = (head >> 1) & 3;
    if (type == 3) return -1;
    pos += 3 + (type == 1 ? 1 : head >> 3);  // an RLE block stores one byte
    if (pos > size) return -2;
    if (head & 1) break;  // the last block
  }
  if (fhd & 0x04) pos += 4;  // the content checksum
  return pos > size ? -2 : static_cast<int64_t>(pos);
}

}  // namespace

void check_framing(const base::ByteSource& source) {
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
    return;
  }
  if (magic.substr(0, 3) != BytesView(MAGIC).substr(0, 3) || magic[3] == 'V') return;  // another kind of file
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
      const Frames frames = walk_frames(source, core_size);
      if (!frames.fault.empty()) throw base::FramingDamage(frames.fault);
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
    // An xz payload ends in its footer's magic ("YZ"): in a file without a
    // trailer, what follows the first "YZ" of its last bytes tells a cut,
    // a damaged or a padded trailer; with no such "YZ" the payload is cut.
    // (A payload that does not even begin as xz data is left to the
    // decoder, which names it.)
    const Bytes payload_head = read_bytes(source, 5, 7);
    if (!trailer && static_cast<uint8_t>(payload_head[0]) == B_XZ &&
        BytesView(payload_head).substr(1) == BytesView("\xfd" "7zXZ\0", 6)) {
      const uint64_t from = 6 + (size - 6 - std::min<uint64_t>(size - 6, 2 * INTEG_LEN));
      const Bytes tail = read_bytes(source, from, size - from);
      const BytesView t(tail);
      if (t.size() >= 2 && t.substr(t.size() - 2) == "YZ") return;
      for (size_t at = 2; at <= t.size(); ++at) {
        if (t.substr(at - 2, 2) != "YZ") continue;
        const BytesView rest = t.substr(at);
        if (trailer_start(rest)) throw base::CutShort("it ends inside its integrity trailer");
        if (rest.size() == INTEG_LEN) throw base::FramingDamage("its integrity trailer is damaged");
        if (rest.substr(DIGEST_LEN, INTEG_MAGIC.size()) == INTEG_MAGIC)
          throw base::FramingDamage("trailing bytes after the container");
      }
      throw base::CutShort("it ends inside its payload");
    }
    // A zstd payload's end is read from its block heads.
    if (static_cast<uint8_t>(payload_head[0]) == B_ZSTD) {
      const Prefix core(source, core_size);
      const int64_t end = zstd_frame_end(core, 6);
      if (end == -2 && !trailer) throw base::CutShort("it ends inside its payload");
      if (end >= 0) check_tail(core, static_cast<uint64_t>(end), core_size, trailer);
    }
    return;
  }
  if (id != BUNDLE_ID && !ID_DOMAIN.count(id)) throw base::FramingDamage("unknown codec id " + std::to_string(id));
  // A bundle has no trailer of its own: its last stream ends the file, and
  // whatever follows it (36 bytes that look like a trailer too) is
  // trailing bytes, never a trailer cut short.
  if (id == BUNDLE_ID) trailer = false;
  const uint64_t set_size = trailer ? core_size : size;

  const Prefix core(source, set_size);
  DirectoryRules rules;
  rules.heads_only = true;
  rules.checked = is_checked_magic(magic);
  rules.fault = overrun;
  uint64_t end = 0;
  try {
    end = read_stream_directory(core, 5, rules).end;
  } catch (const Overrun& o) {
    // Bytes missing at the end of a file without its trailer are a cut;
    // a directory that overreaches a trailer that is there is damage.
    if (trailer) {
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
  check_tail(core, end, set_size, trailer || id == BUNDLE_ID);
}

void check_file_framing(const std::string& path) {
  const base::UniqueFd fd = base::open_fd(path, O_RDONLY);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) base::raise_errno(errno, path);
  if (S_ISDIR(st.st_mode)) base::raise_errno(EISDIR, path);
  if (!S_ISREG(st.st_mode)) return;  // a pipe or device: read as it comes
  check_framing(base::FileSource(fd.get(), static_cast<uint64_t>(st.st_size)));
}

}  // namespace kz9
