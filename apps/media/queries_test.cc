// Index queries on containers with chosen features.
#include <gtest/gtest.h>

#include <cmath>

#include "apps/media/build.h"
#include "apps/media/queries.h"
#include "core/errors.h"
#include "core/files.h"

namespace kz9_media {
namespace {

// A container of one-byte packets whose features are 64 copies of the
// given values.
std::string with_features(const base::TempDir& dir, const std::string& name, const std::vector<double>& levels, double fps = 30) {
  std::vector<base::Bytes> packets;
  std::vector<std::vector<double>> feats;
  for (double v : levels) {
    packets.push_back("p");
    // 64 equal values make distances easy to predict: levels a and b lie sqrt(64) * |a - b| = 8 *
    // |a - b| apart, so 0 and 0.5 are 4.0 apart.
    feats.emplace_back(64, v);
  }
  const std::string path = dir.path() + "/" + name;
  build_payloads(packets, path, feats, std::nullopt, fps);
  return path;
}

TEST(MediaQueries, SimilarAndImageSearchRankByDistance) {
  base::TempDir dir;
  const std::string p = with_features(dir, "q.kz9", {0, 1, 0, 0.5});
  EXPECT_EQ(query_similar(p, 0), (Ranked{{2, 0.0}, {3, 4.0}, {1, 8.0}}));
  EXPECT_EQ(query_similar(p, 0, 2), (Ranked{{2, 0.0}, {3, 4.0}}));
  EXPECT_EQ(query_similar(p, 0, 0), Ranked{});
  // A negative reference counts from the end and is the frame left out.
  EXPECT_EQ(query_similar(p, -1), (Ranked{{0, 4.0}, {1, 4.0}, {2, 4.0}}));
  // Four frames accept positions -4 to 3, so 4 and -5 are the first ones outside on either side.
  EXPECT_THROW(query_similar(p, 4), base::IndexError);
  EXPECT_THROW(query_similar(p, -5), base::IndexError);
  EXPECT_THROW(query_similar(p, 0, -1), base::ValueError);
  // No frame is left out here, unlike query_similar(): both level-0 frames appear at distance 0,
  // in ascending position.
  EXPECT_EQ(search_by_image(p, FrameArray::grey(10, 10)), (Ranked{{0, 0.0}, {2, 0.0}, {3, 4.0}, {1, 8.0}}));

  const std::string same = with_features(dir, "same.kz9", {3, 3, 3, 3, 3, 3, 3});
  // All distances tie, so the stable sort decides: the reference 2 is skipped and the three lowest
  // positions remain.
  EXPECT_EQ(query_similar(same, 2, 3), (Ranked{{0, 0.0}, {1, 0.0}, {3, 0.0}}));
}

TEST(MediaQueries, CutsAndMotionScoreAgainstTheSpreadOfDistances) {
  base::TempDir dir;
  // One change among 8 distances scores sqrt(7) = 2.6458: both find it.
  const std::string nine = with_features(dir, "nine.kz9", {0, 0, 0, 0, 0, 1, 1, 1, 1});
  // The distances are seven 0s and one 8: mean 1, deviation sqrt((7 * 1 + 49) / 8) = sqrt(7),
  // score 7 / sqrt(7). The change from frame 4 to frame 5 is reported as 5.
  EXPECT_EQ(scene_cuts(nine), Positions{5});
  EXPECT_EQ(query_motion(nine), Positions{5});
  // Among 7 distances it scores sqrt(6) = 2.4495: below the cut threshold.
  const std::string eight = with_features(dir, "eight.kz9", {0, 0, 0, 0, 1, 1, 1, 1});
  EXPECT_EQ(scene_cuts(eight), Positions{});
  EXPECT_EQ(query_motion(eight), Positions{4});
  // The two thresholds bracket the score of about 2.44949, so a sample deviation (dividing by 6
  // instead of 7) would fail here.
  EXPECT_EQ(scene_cuts(eight, 2.449), Positions{4});
  EXPECT_EQ(scene_cuts(eight, 2.4495), Positions{});
  // Equal distances: nothing, unless the threshold is negative.
  const std::string still = with_features(dir, "still.kz9", {2, 2, 2, 2});
  // Each score is 0 / 1e-9 = 0, and the comparison is strict, so a threshold of 0 matches nothing.
  EXPECT_EQ(query_motion(still, 0), Positions{});
  EXPECT_EQ(query_motion(still, -1), (Positions{1, 2, 3}));
}

TEST(MediaQueries, TimeBoundsAreInclusiveOnTheStoredBinary32) {
  base::TempDir dir;
  const std::string p = with_features(dir, "t.kz9", {0, 0, 0, 0}, 10);
  EXPECT_EQ(query_time(p, 0, 0.1), Positions{0});  // frame 1 is stored as 0.10000000149011612
  EXPECT_EQ(query_time(p, 0, 0.1000001), (Positions{0, 1}));
  // Both bounds equal stored times exactly, so frames 1 and 3 are in only because the comparisons
  // include equality.
  EXPECT_EQ(query_time(p, 0.10000000149011612, 0.30000001192092896), (Positions{1, 2, 3}));
  EXPECT_EQ(query_time(p, 0.2, 0.1), Positions{});
  // Comparisons with NaN are false, so a NaN bound selects no frame and raises nothing.
  EXPECT_EQ(query_time(p, NAN, 1), Positions{});
}

TEST(MediaQueries, EmptyAndSingleFrameContainers) {
  base::TempDir dir;
  const std::string empty = with_features(dir, "e.kz9", {});
  EXPECT_EQ(query_time(empty, 0, 1e9), Positions{});
  EXPECT_EQ(scene_cuts(empty), Positions{});
  // Even a negative threshold finds nothing without two frames to compare.
  EXPECT_EQ(query_motion(empty, -5), Positions{});
  EXPECT_EQ(search_by_image(empty, FrameArray::grey(3, 3)), Ranked{});
  // An empty container has no valid reference, not even 0, whereas the image search above needs
  // none and returns an empty ranking.
  EXPECT_THROW(query_similar(empty, 0), base::IndexError);
  const std::string one = with_features(dir, "o.kz9", {1});
  EXPECT_EQ(scene_cuts(one, -100), Positions{});
  EXPECT_EQ(query_similar(one, 0), Ranked{});
  EXPECT_EQ(search_by_image(one, FrameArray::grey(3, 3)).size(), 1u);
  EXPECT_THROW(query_time(dir.path() + "/missing.kz9", 0, 1), base::FileNotFoundError);
}

}  // namespace
}  // namespace kz9_media
