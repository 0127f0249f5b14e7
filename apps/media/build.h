// Writing containers: from packets the caller already holds (carried
// byte for byte), and from pixel frames (stored as PNG packets); reading
// frames from Y4M files and, through the video decoder, any other video.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/media/image.h"
#include "core/bytes.h"

namespace kz9_media {

// Result of the builders: keys "path", "frames", "bytes", "payload_start".
struct BuildResult {
  std::string path;
  uint64_t frames = 0;
  uint64_t bytes = 0;          // file size read back after writing
  uint64_t payload_start = 0;  // 49 + 181 * frames
};

// Packets in order, read once: each call gives the next, or none at the end.
using PacketSource = std::function<std::optional<base::Bytes>()>;
// Frames in order, read once.
using FrameSource = std::function<std::optional<FrameArray>()>;

// Writes `payloads` verbatim as a container. `feats` (when given) holds one
// feature per packet, flattened row-major, narrowed to binary16 and fitted
// to 64 values; `shapes` (when given and not empty) one (H, W, C) per
// packet, fractions cut toward zero. Without shapes a record holds H 0,
// W 0, C 1. Times are i / fps. Every field is checked before the output is
// opened; a missing feature or shape is an IndexError.
BuildResult build_payloads(const PacketSource& payloads, const std::string& out_path,
                           const std::optional<std::vector<std::vector<double>>>& feats = std::nullopt,
                           const std::optional<std::vector<std::array<double, 3>>>& shapes = std::nullopt,
                           double fps = 30.0);
BuildResult build_payloads(const std::vector<base::Bytes>& payloads, const std::string& out_path,
                           const std::optional<std::vector<std::vector<double>>>& feats = std::nullopt,
                           const std::optional<std::vector<std::array<double, 3>>>& shapes = std::nullopt,
                           double fps = 30.0);

// Stores each frame as its PNG packet with its time i / fps, shape, digest
// and feature. Frames are encoded on parallel workers in batches (the
// packets are the same bytes as a serial run); nothing is opened before
// every frame is encoded.
BuildResult build(const FrameSource& frames, const std::string& out_path, double fps = 30.0);
BuildResult build(const std::vector<FrameArray>& frames, const std::string& out_path, double fps = 30.0);

// Frames of the video at `path`, at most `max_frames`, every `every`-th:
// luma planes (H x W) of a ".y4m" file (any case), otherwise the decoder's
// frames as RGB (H x W x 3) or grey (H x W) for grey formats.
std::vector<FrameArray> frames_from_video(const std::string& path, int64_t max_frames = 120, int64_t every = 1);

// The same frames as a one-pass source, decoded as they are asked for.
FrameSource open_video_frames(const std::string& path, int64_t max_frames = 120, int64_t every = 1);

// A video opened for building: its frames as a one-pass source, the rate
// they stand for, and whether the frame limit left frames out.
struct VideoFrames {
  FrameSource frames;
  // The source's frame rate divided by the step: the Y4M header's F field,
  // the container's frame rate otherwise; 30 when the file states none.
  double fps = 30.0;
  // Asked after the last frame was taken: true when the video holds a
  // frame the step would have taken beyond `max_frames` (reads on to
  // find out, at most one step further).
  std::function<bool()> capped;
};
VideoFrames open_video(const std::string& path, int64_t max_frames = 120, int64_t every = 1);

}  // namespace kz9_media
