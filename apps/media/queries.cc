/*
 * Answers a query from one fresh reading of a container's frame records, held in memory after the
 * file is closed. Time queries filter the records by their bounds. Similarity queries measure one
 * distance per candidate and pass the pairs to a shared ranking step, while cuts and motion share
 * one scoring of consecutive distances. No state is kept between calls, so a repeated query reads
 * the index again.
 */
#include "apps/media/queries.h"

#include <algorithm>
#include <cmath>

#include "apps/media/format.h"
#include "core/errors.h"

namespace kz9_media {
namespace {

std::vector<FrameRecord> records(const std::string& path) {
  ContainerIndex ci = _index(path);
  ci.f.close();
  // The move is spelled out because a plain return would copy the whole index: a member of a local
  // is not moved by itself.
  return std::move(ci.idx);
}

Ranked nearest(Ranked pairs, int64_t k) {
  if (k < 0) throw base::ValueError("result count must not be negative, not " + std::to_string(k));
  // Distances that are not numbers (caller-supplied NaN features) go last.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    // NaN compares false with every number, which would break the ordering the sort relies on;
    // here two NaNs tie and a NaN follows any number.
    if (std::isnan(a.second)) return false;
    return std::isnan(b.second) || a.second < b.second;
  });
  if (pairs.size() > static_cast<size_t>(k)) pairs.resize(static_cast<size_t>(k));
  return pairs;
}

Positions unusual_changes(const std::string& path, double z) {
  const std::vector<FrameRecord> recs = records(path);
  // A single frame has no change to score, and with no distances the mean would divide by zero.
  if (recs.size() < 2) return {};
  std::vector<double> d(recs.size() - 1);
  for (size_t j = 1; j < recs.size(); ++j) d[j - 1] = feature_distance(recs[j].feat, recs[j - 1].feat);
  const double m = static_cast<double>(d.size());
  double sum = 0;
  for (double v : d) sum += v;
  const double mu = sum / m;
  double sq = 0;
  for (double v : d) sq += (v - mu) * (v - mu);
  const double s = std::sqrt(sq / m) + 1e-9;
  Positions out;
  // d[j - 1] is the step into frame j, so the later frame of a change is reported and frame 0
  // never is.
  for (size_t j = 1; j < recs.size(); ++j)
    if ((d[j - 1] - mu) / s > z) out.push_back(j);
  return out;
}

}  // namespace

double feature_distance(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size())
    throw base::ValueError("features of " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + " values cannot be compared");
  float sum = 0;
  for (size_t k = 0; k < a.size(); ++k) {
    const float diff = a[k] - b[k];
    sum += diff * diff;
  }
  return static_cast<double>(std::sqrt(sum));
}

Positions query_time(const std::string& path, double t0, double t1) {
  const std::vector<FrameRecord> recs = records(path);
  Positions out;
  for (size_t i = 0; i < recs.size(); ++i)
    if (t0 <= recs[i].t && recs[i].t <= t1) out.push_back(i);
  return out;
}

Ranked query_similar(const std::string& path, int64_t ref_i, int64_t k) {
  // Repeats the test in nearest() so that a bad k is refused before the container is read.
  if (k < 0) throw base::ValueError("result count must not be negative, not " + std::to_string(k));
  const std::vector<FrameRecord> recs = records(path);
  const size_t ref = frame_position(ref_i, recs.size());
  Ranked pairs;
  pairs.reserve(recs.size());
  for (size_t i = 0; i < recs.size(); ++i)
    if (i != ref) pairs.emplace_back(i, feature_distance(recs[i].feat, recs[ref].feat));
  return nearest(std::move(pairs), k);
}

Positions scene_cuts(const std::string& path, double z) { return unusual_changes(path, z); }
Positions query_motion(const std::string& path, double z) { return unusual_changes(path, z); }

Ranked search_by_image(const std::string& path, const FrameArray& query_img, int64_t k) {
  if (k < 0) throw base::ValueError("result count must not be negative, not " + std::to_string(k));
  const Feature qf = _feat(query_img);
  std::vector<float> q(qf.size());
  for (size_t i = 0; i < qf.size(); ++i) q[i] = half_to_float(qf[i]);
  const std::vector<FrameRecord> recs = records(path);
  Ranked pairs;
  pairs.reserve(recs.size());
  for (size_t i = 0; i < recs.size(); ++i) pairs.emplace_back(i, feature_distance(recs[i].feat, q));
  return nearest(std::move(pairs), k);
}

}  // namespace kz9_media
