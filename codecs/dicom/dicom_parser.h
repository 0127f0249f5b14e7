// A bounds-checked walker over a DICOM file held in memory: it finds where
// the top-level Pixel Data value stands and reads the few attributes the
// codec needs.
//
// Our own walker rather than a general DICOM library: encode needs the
// Pixel Data value exactly as stored and its place in the file (not a
// decoded or re-serialised value), and every compress hands it untrusted
// bytes, so it reads nothing but element headers, checks every length
// against the bytes that are there, and caps nesting.
//
// What it reads:
//   - the 128-byte preamble and "DICM" (required);
//   - the file meta group (0002,xxxx), explicit VR little endian, for the
//     Transfer Syntax UID (0002,0010);
//   - the data set in the syntax the UID names: implicit VR little endian,
//     explicit VR little endian, explicit VR big endian; any other UID
//     (the encapsulated syntaxes) as explicit VR little endian; no UID: a
//     guess from the first element (a two-letter VR there: explicit);
//   - undefined lengths: sequences item by item up to their delimiter,
//     nested at most kMaxDepth deep; an encapsulated Pixel Data value is
//     its items up to (not including) the sequence delimiter;
//   - top-level Rows, Columns, Samples per Pixel and Bits Allocated (a
//     value that is not one unsigned integer counts as absent); the walk
//     stops at the top-level Pixel Data (7FE0,0010). A Pixel Data element
//     inside a sequence item is skipped with the item.
// A deflated data set cannot be walked without inflating it; the result
// says so instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.h"

namespace dicom_codec {

using base::BytesView;

inline constexpr int kMaxDepth = 64;  // nested sequences the walker follows

// Transfer syntax UIDs the walker reads by name.
inline constexpr const char* kImplicitLE = "1.2.840.10008.1.2";
inline constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";
inline constexpr const char* kDeflatedLE = "1.2.840.10008.1.2.1.99";
inline constexpr const char* kExplicitBE = "1.2.840.10008.1.2.2";

struct DicomInfo {
  std::string failure;                   // empty on success, else a short kind name
  bool deflated = false;                 // deflated data set: not walked
  std::optional<std::string> transfer_syntax;  // the meta UID, padding stripped
  size_t pixel_offset = 0;               // file offset of the Pixel Data value
  size_t pixel_length = 0;               // its length in bytes
  std::optional<uint64_t> rows, cols, samples, bits;  // absent: missing, empty or not one unsigned integer
};

// Walks `file`. On success `failure` is empty and the pixel fields hold
// the top-level Pixel Data value; otherwise `failure` names the kind:
// "no-dicm-prefix", "malformed-dataset", "missing-pixeldata"; `deflated`
// is set (with failure "deflated-dataset") for a deflated data set.
// Never reads outside `file`.
DicomInfo parse_dicom(BytesView file);

// True when the UID names an uncompressed (native) transfer syntax:
// implicit or explicit VR little endian, explicit VR big endian, or the
// deflated explicit VR little endian syntax.
bool is_native_syntax(const std::string& uid);

}  // namespace dicom_codec
