// Operations on whole containers: one frame out, verification, summary,
// clips, GIF export and redaction.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/media/image.h"

namespace kz9_media {

// Every operation that writes a file refuses, before it reads anything, an
// output whose folder cannot take a new file (base::check_output_folder)
// and an output that is the container however it is named
// ("input and output are the same file: ...", base::refuse_same_file): a
// clip or a redacted copy is a new container, never the source rewritten.
// refuse_output(input, output) is both checks, for the builders' callers
// too.
void refuse_output(const std::string& path, const std::string& out_path);

// Frame `i` (negative from the end) after its payload matched its stored
// digest: the decoded frame and the digest as lower-case hex. With a
// non-empty `out_file` the packet is first written there (atomically).
// Raises IndexError for a position that names no frame and ValueError
// "frame <i> integrity check failed" for a payload that does not match.
std::pair<FrameArray, std::string> get(const std::string& path, int64_t i, const std::optional<std::string>& out_file = std::nullopt);

// Recomputes every frame digest and the global digest: ok, and the first
// frame whose payload does not match its digest.
struct VerifyResult {
  bool ok = false;
  std::optional<size_t> first_bad;
};
VerifyResult verify(const std::string& path);

// Summary from the header and index: "frames", "fps", "duration_s" (none
// for an empty index, printed as the integer 0), "resolution", "bytes".
struct MediaInfo {
  uint64_t frames = 0;
  double fps = 0;
  std::optional<double> duration_s;  // last t minus first t, to 2 decimals
  std::string resolution;            // "WxH" of frame 0, "-" when empty
  uint64_t bytes = 0;
};
MediaInfo info(const std::string& path);

// Result of clip: keys "path", "frames", "bytes".
struct ClipResult {
  std::string path;
  uint64_t frames = 0;
  uint64_t bytes = 0;
};
// Copies the selected frames' payloads (in the order given, negative
// positions from the end) into a new container timed from 0 at the source
// rate. Every copied payload must match its stored digest ("frame <i>
// integrity check failed" otherwise); nothing is written before all are read.
ClipResult clip(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_path);

// Writes the selected frames, decoded, as an animated GIF looping forever,
// each frame shown 1000 / fps ms (truncated; stored in centiseconds,
// rounded). No file for an empty selection. Returns `out_gif`.
std::string export_gif(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_gif, double fps = 10);

// Result of redact: keys "path", "frames", "redacted".
struct RedactResult {
  std::string path;
  uint64_t frames = 0;
  uint64_t redacted = 0;  // distinct values in the selection
};
// A copy in which the chosen frames are black PNG frames of their shape
// (time and feature kept) and every digest is fresh. Frame numbers must
// name frames (0 <= i < n; IndexError otherwise) and every kept payload
// must match its digest; both are checked before anything is written.
RedactResult redact(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_path);

}  // namespace kz9_media
