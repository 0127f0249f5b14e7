// The two ends of a file, for the reports that look only at a container's
// head (magic, codec id) and tail (integrity trailer) and never need the
// body in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.h"

namespace kz9 {

struct FileEnds {
  uint64_t size = 0;                 // whole file in bytes
  base::Bytes head;                  // at most the first 8 bytes (a media container's magic)
  std::optional<base::Bytes> digest;  // the trailer's 32 digest bytes, when the file ends in one
};

// Reads the size, the head and the trailer of `path`, with the trailer rule
// of _split_integrity. File-system errors name the path ("cannot open
// 'x.kz9': no such file"); a folder is "'x.kz9' is a folder, not an
// archive".
FileEnds read_file_ends(const std::string& path);

}  // namespace kz9
