// Read-only queries on the index alone: by time, by likeness to a frame or
// an outside image, scene cuts and motion. No payload is read.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "apps/media/image.h"

namespace kz9_media {

using Positions = std::vector<size_t>;                   // ascending frame positions
using Ranked = std::vector<std::pair<size_t, double>>;  // (position, distance), nearest first

// Euclidean distance of two features in single precision, widened.
// Raises ValueError when their lengths differ.
double feature_distance(const std::vector<float>& a, const std::vector<float>& b);

// Frames with t0 <= t <= t1 (the stored binary32 time, widened).
Positions query_time(const std::string& path, double t0, double t1);

// The k frames nearest frame `ref_i` (negative counts from the end), that
// frame left out; equal distances keep ascending position. Raises
// IndexError for a position that names no frame and ValueError for k < 0.
Ranked query_similar(const std::string& path, int64_t ref_i, int64_t k = 5);

// Frames whose distance from the previous frame lies more than `z`
// population standard deviations (+1e-9) above the mean distance.
Positions scene_cuts(const std::string& path, double z = 2.5);
Positions query_motion(const std::string& path, double z = 1.0);

// The k frames nearest the feature of `query_img`; the image's feature is
// computed before the container is opened.
Ranked search_by_image(const std::string& path, const FrameArray& query_img, int64_t k = 5);

}  // namespace kz9_media
