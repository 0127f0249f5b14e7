// A tiny DICOM byte writer for tests: files shaped by hand where no tool
// writes them (no meta Transfer Syntax, nested or missing Pixel Data,
// lengths past the end, deep nesting, encapsulated payloads of our own).
// Explicit VR little endian unless said otherwise. For tests only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/files.h"

namespace dicom_test {

using base::Bytes;
using base::BytesView;

inline void put16(Bytes& b, uint16_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>(v >> 8);
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v & 0xFFFF));
  put16(b, static_cast<uint16_t>(v >> 16));
}

class DicomWriter {
 public:
  // Starts with the 128-byte preamble and "DICM" when `prefix` is true.
  explicit DicomWriter(bool prefix = true) {
    if (prefix) out = Bytes(128, '\0') + "DICM";
  }

  // (0002,0010) with `uid`, padded to even length with a 0 byte.
  DicomWriter& transfer_syntax(std::string uid) {
    if (uid.size() % 2) uid += '\0';
    return element(0x0002, 0x0010, "UI", uid);
  }

  // An explicit VR element with a defined length.
  DicomWriter& element(uint16_t group, uint16_t elem, const char* vr, BytesView value) {
    put16(out, group);
    put16(out, elem);
    out.append(vr, 2);
    const std::string v(vr);
    if (v == "OB" || v == "OW" || v == "SQ" || v == "UN" || v == "UT") {
      put16(out, 0);
      put32(out, static_cast<uint32_t>(value.size()));
    } else {
      put16(out, static_cast<uint16_t>(value.size()));
    }
    out.append(value);
    return *this;
  }

  // An implicit VR element with a defined length.
  DicomWriter& implicit(uint16_t group, uint16_t elem, BytesView value) {
    put16(out, group);
    put16(out, elem);
    put32(out, static_cast<uint32_t>(value.size()));
    out.append(value);
    return *this;
  }

  DicomWriter& us(uint16_t group, uint16_t elem, uint16_t v) {
    Bytes b;
    put16(b, v);
    return element(group, elem, "US", b);
  }

  // Rows, Columns, Samples per Pixel, Bits Allocated.
  DicomWriter& geometry(uint16_t rows, uint16_t cols, uint16_t samples, uint16_t bits) {
    return us(0x0028, 0x0002, samples).us(0x0028, 0x0010, rows).us(0x0028, 0x0011, cols).us(0x0028, 0x0100, bits);
  }

  DicomWriter& pixel_data(BytesView value, const char* vr = "OW") { return element(0x7FE0, 0x0010, vr, value); }

  // Encapsulated Pixel Data: an empty offset table, one item per fragment
  // (padded to even length), the sequence delimiter.
  DicomWriter& encapsulated(const std::vector<Bytes>& fragments) {
    put16(out, 0x7FE0);
    put16(out, 0x0010);
    out += "OB";
    put16(out, 0);
    put32(out, 0xFFFFFFFF);
    item(Bytes());
    for (Bytes f : fragments) {
      if (f.size() % 2) f += '\0';
      item(f);
    }
    return delimiter(0xE0DD);
  }

  DicomWriter& item(BytesView value) {
    put16(out, 0xFFFE);
    put16(out, 0xE000);
    put32(out, static_cast<uint32_t>(value.size()));
    out.append(value);
    return *this;
  }

  // An undefined-length sequence or item header; close with delimiter().
  DicomWriter& open_sequence(uint16_t group, uint16_t elem) {
    put16(out, group);
    put16(out, elem);
    out += "SQ";
    put16(out, 0);
    put32(out, 0xFFFFFFFF);
    return *this;
  }
  DicomWriter& open_item() {
    put16(out, 0xFFFE);
    put16(out, 0xE000);
    put32(out, 0xFFFFFFFF);
    return *this;
  }
  // 0xE00D closes an item, 0xE0DD a sequence.
  DicomWriter& delimiter(uint16_t which) {
    put16(out, 0xFFFE);
    put16(out, which);
    put32(out, 0);
    return *this;
  }

  DicomWriter& raw(BytesView b) {
    out.append(b);
    return *this;
  }

  Bytes out;
};

// The folder of dcmtk-generated fixtures (testdata/make_fixtures.py),
// written once per test program into a temporary folder.
inline const std::string& fixture_dir() {
  static base::TempDir dir("dicom-fixtures");
  static const bool made = [] {
    const std::string cmd = std::string("python3 ") + KZ9_SOURCE_DIR + "/codecs/dicom/testdata/make_fixtures.py " +
                            dir.path() + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }();
  static const std::string path = made ? dir.path() : std::string();
  return path;
}

inline std::string fixture(const std::string& name) { return fixture_dir() + "/" + name + ".dcm"; }

}  // namespace dicom_test
