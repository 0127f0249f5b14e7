// The framing of a container: whether its bytes hold together from the
// magic to the integrity trailer, read from the heads alone (no body is
// read or decoded). Every command that reads an archive asks this first,
// so a file that is cut, or whose header, directory or framing is
// damaged, gets one verdict wherever it is read.
#pragma once

#include <string>

#include "core/byte_source.h"

namespace kz9 {

// Checks the framing of the archive in `source` (its size must be known):
//   - a file that ends before its magic, its codec id, its backend id, a
//     directory record, a body the directory declares, the end of a raw
//     payload, or its integrity trailer raises base::CutShort: "it is
//     empty", "it ends before its magic", "it ends before its codec id",
//     "it ends before its backend id", "it ends inside its stream
//     directory", "it ends inside its streams", "it ends inside its
//     payload", "it ends inside its integrity trailer", "it ends before its
//     integrity trailer" (a framed container, which always has one);
//   - a damaged header or directory raises base::FramingDamage: "unknown
//     container version N" (the magic's first three bytes with another
//     version byte), "unknown codec id N", "codec <name> (N) is never framed
//     (version byte 5)", the directory's checksum texts, "frame length out
//     of range", "its integrity trailer is damaged" (the trailer's place
//     holds 36 bytes without its marker), "trailing bytes after the
//     container".
// A file that is no container at all (another magic, a media container)
// passes: its readers name it for what it is. The raw form's payload has
// no directory: only its end is checked (an xz payload ends in its
// footer's magic, a zstd payload where its block heads say).
void check_framing(const base::ByteSource& source);

// The same for the file at `path`; file-system errors name the path.
void check_file_framing(const std::string& path);

}  // namespace kz9
