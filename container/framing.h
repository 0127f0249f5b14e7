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
//   - a file that does not begin with a container's magic (nor with a
//     part of it, nor as a media container) raises base::NotKZ9File: "'x'
//     is not a KZ-9 file" at every command;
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
//     (version byte 5)", the directory's checksum texts, "its streams are
//     not those of codec <name>" (a stream name that codec never writes:
//     the codec id names another codec), "frame length out of range", "its
//     integrity trailer is damaged" (the trailer's place holds 36 bytes
//     without its marker), "trailing bytes after the container";
//   - a raw payload (the raw form's, or a raw frame's) that does not begin
//     as its backend's data raises base::FramingDamage "its payload is not
//     xz data" ("... not zstd data"); one whose xz footer and index give
//     another length than its own, "its payload is N bytes longer (or
//     shorter) than its xz index says" (a byte inserted or dropped); one
//     whose stream runs past the trailer that follows it, "its payload ends
//     inside its xz stream" ("... inside its zstd frame"); in a frame the
//     payload is "frame K's payload";
//   - a framed container's frames are read as the containers they are:
//     each structured frame's directory as above ("frame K: " before the
//     directory's texts, "frame K: trailing bytes after its streams"), and
//     its stream names must be its codec's;
//   - a bundle's entries are archives of their own, checked in turn: "entry
//     K of N is not a KZ-9 file", "entry K of N is cut short: <what>",
//     "entry K of N is damaged: <what>".
// A media container passes: its readers name it for what it is. The raw
// form's payload has no directory: only its extent is checked, read from
// its heads (an xz stream's block heads, index and footer, or where those
// lose their way its footer and index, a zstd frame's block heads; no block
// is decoded); heads that disagree within a payload are left to its
// decoder.
void check_framing(const base::ByteSource& source);

// The same verdict for an archive that its reader refuses for its form
// alone (where only the queryable forms are read) and reaches by costly
// reads (an HTTP range each), read from its head and its last bytes where
// those show it whole: a framed archive that ends in its integrity
// trailer, and a bundle that ends in its manifest's sound xz footer and
// index, pass once their magic, version and codec id pass, without their
// frames or entries being walked (one read of the medium each, which that
// reader would never read otherwise); damage inside them goes unseen. Any
// other archive goes through check_framing (a whole container's directory
// and a raw payload's heads cost a few reads), and so does one whose end
// is not whole, which gets check_framing's words.
void check_framing_ends(const base::ByteSource& source);

// The same for the file at `path`; file-system errors name the path, and a
// folder is refused as base::raise_folder_not_archive words it.
void check_file_framing(const std::string& path);

}  // namespace kz9
