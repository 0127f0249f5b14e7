// info: what a file is, from its size, magic, codec id byte and tail alone
// (kz9 info prints it, with the schema of a queryable container read
// through the queryable-archive reader).
#pragma once

#include <cstdint>
#include <string>

namespace kz9 {

struct FileSummary {
  uint64_t size = 0;       // bytes on disk
  bool container = false;  // starts with either magic (within the core)
  bool media = false;      // a media frame container (not a container of this layer)
  bool bundle = false;     // a bundle of files (codec name "bundle")
  bool streaming = false;  // the framed/streaming magic
  int codec_id = -1;       // the byte after the magic; -1 when the core ends there
  std::string codec;       // the codec table's name of the id, "bundle", else "id<N>"
  bool digest = false;     // a SHA-256 trailer ends the file
  bool queryable = false;  // the codec's row is queryable
};

// Reads the ends of `path`. The core is the file without its trailer; the
// magic and id come from it. A file that is not a container comes back
// with container false and the rest unset but size, digest and media. An
// unreadable file raises the file system's error.
FileSummary summarize_file(const std::string& path);

}  // namespace kz9
