#include "codecs/dicom/dicom_parser.h"

#include <cstring>

namespace dicom_codec {
namespace {

constexpr uint32_t kUndefined = 0xFFFFFFFFu;
constexpr uint16_t kItemGroup = 0xFFFE;
constexpr uint16_t kItem = 0xE000;
constexpr uint16_t kItemDelimiter = 0xE00D;
constexpr uint16_t kSequenceDelimiter = 0xE0DD;

enum class Syntax { kImplicitLE, kExplicitLE, kExplicitBE };

// Raised inside the walk for bytes that do not form a data set.
struct Malformed {};

struct Header {
  uint16_t group = 0, element = 0;
  char vr[2] = {0, 0};  // explicit syntaxes; zero for items and implicit
  uint32_t length = 0;
  size_t size = 0;      // header bytes
};

bool long_form_vr(const char* vr) {
  static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
  for (const char* v : kLong)
    if (vr[0] == v[0] && vr[1] == v[1]) return true;
  return false;
}

bool is_vr_letters(char a, char b) { return a >= 'A' && a <= 'Z' && b >= 'A' && b <= 'Z'; }

class Walker {
 public:
  Walker(BytesView buf, DicomInfo& out) : buf_(buf), out_(out) {}

  uint16_t u16(size_t at, bool be) const {
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + at);
    return be ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
  }
  uint32_t u32(size_t at, bool be) const {
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + at);
    return be ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
              : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
  }

  // The element header at `pos`, which must lie before `end`.
  Header header(size_t pos, size_t end, Syntax syn) const {
    const bool be = syn == Syntax::kExplicitBE;
    if (end - pos < 8) throw Malformed{};
    Header h;
    h.group = u16(pos, be);
    h.element = u16(pos + 2, be);
    if (h.group == kItemGroup || syn == Syntax::kImplicitLE) {
      h.length = u32(pos + 4, be);
      h.size = 8;
      return h;
    }
    h.vr[0] = buf_[pos + 4];
    h.vr[1] = buf_[pos + 5];
    if (long_form_vr(h.vr)) {
      if (end - pos < 12) throw Malformed{};
      h.length = u32(pos + 8, be);
      h.size = 12;
    } else {
      h.length = u16(pos + 6, be);
      h.size = 8;
    }
    return h;
  }

  // Skips a defined-length value; the value must end by `end`.
  static size_t skip(size_t pos, const Header& h, size_t end) {
    if (end - pos - h.size < h.length) throw Malformed{};
    return pos + h.size + h.length;
  }

  // Walks the items of an undefined-length sequence starting at `pos` up
  // to and past its delimiter; returns the position after it.
  size_t sequence(size_t pos, size_t end, Syntax syn, int depth) {
    if (depth > kMaxDepth) throw Malformed{};
    for (;;) {
      Header h = header(pos, end, syn);
      if (h.group != kItemGroup) throw Malformed{};
      if (h.element == kSequenceDelimiter) return pos + 8;
      if (h.element != kItem) throw Malformed{};
      if (h.length == kUndefined) {
        pos = dataset(pos + 8, end, syn, depth, /*top=*/false);
      } else {
        pos = skip(pos, h, end);
      }
    }
  }

  // Walks data set elements from `pos`. Nested (inside an undefined-length
  // item): returns after the item delimiter. Top level: returns at the
  // Pixel Data element (having recorded it) or fails at the end.
  size_t dataset(size_t pos, size_t end, Syntax syn, int depth, bool top) {
    while (pos < end) {
      Header h = header(pos, end, syn);
      if (h.group == kItemGroup) {
        if (!top && h.element == kItemDelimiter) return pos + 8;
        throw Malformed{};
      }
      const bool pixel = top && h.group == 0x7FE0 && h.element == 0x0010;
      if (h.length == kUndefined) {
        if (pixel) {
          const size_t start = pos + h.size;
          const size_t after = sequence(start, end, syn, depth + 1);
          out_.pixel_offset = start;
          out_.pixel_length = after - 8 - start;  // the delimiter stays outside
          return after;
        }
        // Undefined-length UN holds implicit VR little endian items.
        const bool un = h.vr[0] == 'U' && h.vr[1] == 'N';
        pos = sequence(pos + h.size, end, un ? Syntax::kImplicitLE : syn, depth + 1);
        continue;
      }
      const size_t next = skip(pos, h, end);
      if (pixel) {
        out_.pixel_offset = pos + h.size;
        out_.pixel_length = h.length;
        return next;
      }
      if (top && h.group == 0x0028) read_geometry(pos, h, syn);
      pos = next;
    }
    if (top) throw MissingPixelData{};
    throw Malformed{};  // an item without its delimiter
  }

  struct MissingPixelData {};

 private:
  void read_geometry(size_t pos, const Header& h, Syntax syn) {
    std::optional<uint64_t>* slot = nullptr;
    switch (h.element) {
      case 0x0002: slot = &out_.samples; break;
      case 0x0010: slot = &out_.rows; break;
      case 0x0011: slot = &out_.cols; break;
      case 0x0100: slot = &out_.bits; break;
      default: return;
    }
    const bool be = syn == Syntax::kExplicitBE;
    const bool us = syn == Syntax::kImplicitLE || (h.vr[0] == 'U' && h.vr[1] == 'S');
    const bool ul = syn != Syntax::kImplicitLE && h.vr[0] == 'U' && h.vr[1] == 'L';
    const size_t at = pos + h.size;
    if (us && h.length == 2) {
      *slot = u16(at, be);
    } else if (ul && h.length == 4) {
      *slot = u32(at, be);
    } else {
      slot->reset();
    }
  }

  BytesView buf_;
  DicomInfo& out_;
};

std::string trim_uid(BytesView v) {
  size_t n = v.size();
  while (n > 0 && (v[n - 1] == '\0' || v[n - 1] == ' ')) --n;
  return std::string(v.substr(0, n));
}

}  // namespace

bool is_native_syntax(const std::string& uid) {
  return uid == kImplicitLE || uid == kExplicitLE || uid == kExplicitBE || uid == kDeflatedLE;
}

DicomInfo parse_dicom(BytesView file) {
  DicomInfo info;
  if (file.size() < 132 || file.substr(128, 4) != "DICM") {
    info.failure = "no-dicm-prefix";
    return info;
  }
  Walker w(file, info);
  const size_t end = file.size();
  try {
    // File meta group: explicit VR little endian, read while the group is 2.
    size_t pos = 132;
    while (end - pos >= 8 && w.u16(pos, false) == 0x0002) {
      Header h = w.header(pos, end, Syntax::kExplicitLE);
      if (h.length == kUndefined) throw Malformed{};
      const size_t next = Walker::skip(pos, h, end);
      if (h.element == 0x0010) info.transfer_syntax = trim_uid(file.substr(pos + h.size, h.length));
      pos = next;
    }
    Syntax syn;
    if (info.transfer_syntax) {
      const std::string& uid = *info.transfer_syntax;
      if (uid == kDeflatedLE) {
        info.deflated = true;
        info.failure = "deflated-dataset";
        return info;
      }
      syn = uid == kImplicitLE ? Syntax::kImplicitLE : uid == kExplicitBE ? Syntax::kExplicitBE : Syntax::kExplicitLE;
    } else {
      syn = end - pos >= 6 && is_vr_letters(file[pos + 4], file[pos + 5]) ? Syntax::kExplicitLE : Syntax::kImplicitLE;
    }
    w.dataset(pos, end, syn, 0, /*top=*/true);
  } catch (const Malformed&) {
    info.failure = "malformed-dataset";
  } catch (const Walker::MissingPixelData&) {
    info.failure = "missing-pixeldata";
  }
  return info;
}

}  // namespace dicom_codec
