// The one reader of a packed stream set's directory (layout in pack.h),
// over any random-access source: `unpack` reads containers in memory, the
// seek reader a file by positioned reads, the remote reader an object by
// HTTP ranges. What differs between them is a parameter: the stream-count
// limit, the name-length limit, the stream whose body is only located (the
// queryable "blocks"), and the error each fault raises.
//
// Every body read is checked to lie inside the source before it is
// decoded (a body cut short is a fault, never a shorter stream), and each
// body must be one complete backend payload (core/entropy.h).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "container/constants.h"
#include "core/byte_source.h"
#include "core/resources.h"
#include "core/stream_set.h"

namespace kz9 {

// Where a directory breaks off or overreaches.
enum class DirectoryFault {
  kCountTooLarge,  // more streams than the limit (or than the source has bytes)
  kNameTooLong,    // a name length above the name limit
  kNameCut,        // the name runs past the end of the source
  kHeaderCut,      // the source ends before a stream's backend id
  kBodyCut,        // a body (not the located one) runs past the end
  kVarintCut,      // the source ends inside a varint
};

// Raises the caller's error for a fault; never returns.
using DirectoryFaultHandler = void (*)(DirectoryFault);

// unpack's texts: KZ9Error "stream count exceeds input size", "stream name
// out of range", "truncated stream header", "stream body out of range";
// ValueError "truncated varint".
[[noreturn]] void unpack_fault(DirectoryFault fault);

// What one decoder may hold besides its output (the resource policy's).
using base::kDecoderMemory;

// A stream decoded outside the reader while its reader consumes it: the
// directory reader hands the body over instead of decoding it.
class StreamHandOver {
 public:
  virtual ~StreamHandOver() = default;
  // The streams that may be handed over.
  virtual const std::vector<std::string>& candidates() const = 0;
  // Starts decoding `body`, beside the reader's decoding of the others.
  virtual void start(const std::string& name, int backend, base::BytesView body) = 0;
  // Waits until the stream has been decoded to its end: its error, or null.
  virtual std::exception_ptr settle() = 0;
};

struct DirectoryRules {
  // The most streams; absent: the source's size in bytes bounds the count.
  std::optional<uint64_t> max_streams;
  // The longest stream name.
  uint64_t max_name_len = UINT64_MAX;
  // A stream whose body is located but neither read nor decoded (empty:
  // none). Its body may run past the end of the source; when it is the
  // last record, reading stops there.
  std::string located;
  // The error of each fault.
  DirectoryFaultHandler fault = unpack_fault;
  // Where the largest body among the hand-over's candidates goes, when the
  // source is in memory, the directory has no fault, that name occurs once
  // and its body is not tiny; it is then missing from `streams`. A body
  // that fails after it in stream order raises the handed-over stream's
  // error first, when it has one, as reading in order would.
  StreamHandOver* hand_over = nullptr;
  // Stored bodies of a source in memory are lent to the stream set (views
  // into the source's memory, base::StreamSet::lend) instead of copied.
  bool lend_stored = false;
  // The stream set carries checksums (the form after a checked magic,
  // pack.h): the count, each record's head and each body read are checked
  // before they are used. False: the unchecked form written before.
  bool checked = true;
  // A stream whose body is read but not checked whole, because its reader
  // checks each of its blocks (empty: none). The located stream is never
  // checked here either.
  std::string checked_by_blocks;
  // Only the directory is read: every record's head is read (and checked
  // in the checked form) and each body is only required to lie inside the
  // source, never read; `streams` comes back empty. What a file's framing
  // is checked by, before any body is decoded.
  bool heads_only = false;
};

struct StreamLocation {
  int backend = 0;      // backend id
  uint64_t offset = 0;  // absolute offset of the body in the source
  uint64_t length = 0;  // declared body length
  std::optional<uint32_t> crc;  // the body's CRC-32, in the checked form
};

struct StreamDirectory {
  base::StreamSet streams;                // every stream but the located one, decoded (or lent)
  std::optional<StreamLocation> located;  // the located stream's body, when present
  uint64_t end = 0;                       // offset after the last record (may pass the end of the source
                                          // only through the located body)
  std::optional<std::string> handed_over;  // the stream given to the rules' hand-over
  std::vector<std::string> names;          // heads_only: every record's name, in order
  std::vector<StreamLocation> bodies;      // heads_only: where each of those records' body lies
};

// Reads the packed stream set at `pos` of `source`: count, then each
// record; decodes every body but the located one. A repeated name keeps its
// first position and its last body. Errors: the rules' faults, ValueError
// "varint too long", UnicodeDecodeError for a name that is not UTF-8, the
// backend's KZ9Error, the source's errors; in the checked form
// base::FramingDamage (a KZ9Error every command words alike)
// "corrupt stream directory (stream count): checksum mismatch",
// "corrupt stream directory (record K of N): checksum mismatch" (K from 1)
// and "corrupt stream '<name>': checksum mismatch" (directory_damage_text,
// stream_damage_text), each before the bytes it covers are used.
// Says once per process for each `shown` name, on standard error, that a
// container of the unchecked form is being read ("warning: <shown>:
// unchecked directory (...)"): its answers rest on unchecked directory,
// meta and index bytes.
void warn_unchecked_directory(const std::string& shown);

// The 4 little-endian bytes of a checksum at `at` of `b` (4 bytes there).
uint32_t read_le32(base::BytesView b, size_t at = 0);

// The damage errors of the checked form.
std::string directory_damage_text(uint64_t record, uint64_t count);  // record from 1; 0: the count
std::string stream_damage_text(const std::string& name);

StreamDirectory read_stream_directory(const base::ByteSource& source, uint64_t pos,
                                      const DirectoryRules& rules = {});

}  // namespace kz9
