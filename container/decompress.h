// decompress: any container file back to exactly the bytes it was made
// from, proven by its SHA-256 trailer.
//
// Whole-file container: MAGIC, codec id (0..11), packed stream set, trailer.
// Raw fallback:         MAGIC, RAW_ID, backend id, payload, trailer.
// Framed container:     see framed.h.
//
// Ends: a whole-file container ends exactly where its stream set ends, a
// raw one where its one backend stream ends, each either at the end of the
// file or right before its trailer; any other bytes (a cut, zeroed or
// damaged trailer, bytes appended) are KZ9Error "trailing bytes after the
// container" (or, inside a raw payload, "trailing bytes after the backend
// stream"). A framed container must end in its trailer.
// Bundle:               MAGIC, BUNDLE_ID, ... (handed to the bundle extractor).
//
// The output appears at its path only after its digest was checked: a
// regular target is written to a temporary file beside it and renamed into
// place; any other target (standard output "-", a pipe, a device) gets the
// bytes after they were checked in memory. On any failure nothing is left
// at the target and a file already there is untouched.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "container/constants.h"
#include "core/bytes.h"
#include "core/errors.h"

namespace kz9 {

using base::Bytes;
using base::BytesView;

// A bundle named with "-" as its input or output: its entries are read
// from the bundle file by position and written as files into a directory,
// so it has neither a standard-input nor a standard-output form. Raised
// before anything is extracted or reported.
class BundleNeedsPaths : public base::ValueError {
 public:
  using base::ValueError::ValueError;
};

// A file that is no container at all (too short, another magic): the
// KZ9Error "not a KZ-9 file" ("not a KZ-9 file (only N bytes)"), told
// apart from a damaged container.
class NotAContainer : public KZ9Error {
 public:
  using KZ9Error::KZ9Error;
  bool no_container() const noexcept override { return true; }
};

// A media frame container (apps/media) handed to decompress: its frames
// are read by kz9 media, not restored here. Raised before anything is
// decoded or reported.
class MediaContainer : public NotAContainer {
 public:
  MediaContainer() : NotAContainer("a media container (frames), not a compressed file: kz9 media reads it") {}
};

// Decodes the container at `input_path` into `output_path` (for a bundle:
// the directory to extract into; BundleNeedsPaths when either is "-";
// MediaContainer for a media container). Prints the "decompressed" line
// and the integrity line on standard output once the output is whole at
// its target (a failed write prints neither). Before anything is read:
// ValueError "input and output are the same file: ..."
// (base::refuse_same_file); before the decode, the checks of
// base::check_output_folder. Errors pass unchanged: the framing check's
// errors first (container/framing.h: base::NotKZ9File for a file that is
// no archive, base::CutShort and base::FramingDamage), KZ9Error for
// malformed input ("truncated raw container", the end texts above,
// unpack and backend texts, the integrity text), the codec's own errors,
// I/O errors (a folder as the input: IsADirectoryError "'<input>' is a
// folder, not an archive"). A bundle in a build without the bundle extractor raises
// NotImplementedError. `shown_output`, when given, is what the lines name
// in place of `output_path` (a caller decoding into a private temporary
// file names the user's file instead), and `written_as` what a failed
// write of the output names (the user's file the temporary serves).
void decompress(const std::string& input_path, const std::string& output_path,
                const std::optional<std::string>& shown_output = std::nullopt,
                const std::optional<std::string>& written_as = std::nullopt);

// Decodes a whole container file held in memory (whole-file, raw or framed;
// not a bundle) and checks its trailer; prints nothing, writes nothing.
// Same errors as decompress; the integrity mismatch raises KZ9Error with
// the text of the container kind.
Bytes decompress_bytes(BytesView file);

// decompress_bytes, handing the output to `sink` in pieces as it is
// decoded, by the path decompress takes (a framed container frame by
// frame; the raw form and codecs whose streams can arrive in pieces are
// decoded beside the sink). The digest is
// checked after the last piece: a caller keeps nothing it was handed
// unless this returns. Same errors as decompress_bytes.
void decompress_into(BytesView file, const std::function<void(BytesView)>& sink);

// The bundle extractor: (bundle path, output directory) -> number of
// entries written. The bundle module installs it; absent by default.
using BundleExtractor = std::function<size_t(const std::string& path, const std::string& outdir)>;
void set_bundle_extractor(BundleExtractor extractor);

}  // namespace kz9
