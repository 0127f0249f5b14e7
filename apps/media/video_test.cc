// Frames from Y4M files and from the video decoder, with ffmpeg as the peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "apps/media/build.h"
#include "apps/media/cli.h"
#include "apps/media/ops.h"
#include "apps/media/queries.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/testing/test_util.h"

namespace kz9_media {
namespace {

class MediaVideo : public testing::Test {
 protected:
  std::string at(const std::string& name) const { return dir.path() + "/" + name; }
  // ffmpeg with the given arguments, output into the test folder.
  void ffmpeg(const std::string& args) { ASSERT_EQ(base::run_status("cd '" + dir.path() + "' && ffmpeg -v error -y " + args), 0) << args; }
  // The frames ffmpeg itself decodes from `file` in `pix_fmt`.
  base::Bytes raw(const std::string& file, const std::string& pix_fmt, const std::string& filter = "") {
    return base::run_output("ffmpeg -v error -i '" + at(file) + "' " + filter + "-f rawvideo -pix_fmt " + pix_fmt + " -").second;
  }
  static base::Bytes joined(const std::vector<FrameArray>& frames) {
    base::Bytes b;
    for (const auto& f : frames) b.append(f.data.begin(), f.data.end());
    return b;
  }
  base::TempDir dir;
};

TEST_F(MediaVideo, Y4mGivesTheLumaPlanesOfEveryChromaLayout) {
  const char* formats[] = {"yuv420p", "yuv444p", "yuv422p", "gray"};
  for (const char* fmt : formats) {
    for (const char* size : {"64x48", "63x47"}) {
      const std::string name = std::string(fmt) + size + ".y4m";
      ffmpeg("-f lavfi -i testsrc=size=" + std::string(size) + ":rate=30 -frames:v 5 -pix_fmt " + fmt + " -strict -1 " + name);
      const std::vector<FrameArray> frames = frames_from_video(at(name));
      ASSERT_EQ(frames.size(), 5u) << name;
      EXPECT_EQ(frames[0].ndim, 2);
      EXPECT_TRUE(joined(frames) == raw(name, "gray", "-vf extractplanes=y ")) << name;
    }
  }
}

TEST_F(MediaVideo, Y4mLimitsStepsAndDamage) {
  // A hand-made file: W4 H2, three frames of 8 luma and 4 chroma bytes.
  base::Bytes y4m = "YUV4MPEG2 W4 H2 F30:1 C420jpeg\n";
  for (char k = 0; k < 3; ++k) {
    y4m += k == 1 ? "FRAME Ixyz\n" : "FRAME\n";
    for (char b = 0; b < 8; ++b) y4m += static_cast<char>(10 * k + b);
    y4m += "cccc";
  }
  base::write_file(at("hand.Y4M"), y4m);
  const std::vector<FrameArray> frames = frames_from_video(at("hand.Y4M"));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].H, 2u);
  EXPECT_EQ(frames[2].W, 4u);
  EXPECT_EQ(frames[2].data, (std::vector<uint8_t>{20, 21, 22, 23, 24, 25, 26, 27}));
  EXPECT_EQ(frames_from_video(at("hand.Y4M"), 2).size(), 2u);
  EXPECT_EQ(frames_from_video(at("hand.Y4M"), 0).size(), 0u);
  const std::vector<FrameArray> stepped = frames_from_video(at("hand.Y4M"), 120, 2);
  ASSERT_EQ(stepped.size(), 2u);
  EXPECT_EQ(stepped[1].data, frames[2].data);

  base::write_file(at("chroma_cut.y4m"), y4m.substr(0, y4m.size() - 2));
  EXPECT_EQ(frames_from_video(at("chroma_cut.y4m")).size(), 3u);
  base::write_file(at("luma_cut.y4m"), y4m.substr(0, y4m.size() - 6));
  EXPECT_THROW(frames_from_video(at("luma_cut.y4m")), base::ValueError);
  base::write_file(at("no_size.y4m"), "YUV4MPEG2 F30:1\nFRAME\n");
  base::write_file(at("alpha.y4m"), "YUV4MPEG2 W4 H2 C444alpha\nFRAME\n01234567");
  // A refused header closes its file: as many descriptors are open after.
  const long before = base::open_descriptors();
  for (int round = 0; round < 3; ++round) {
    EXPECT_THROW(frames_from_video(at("no_size.y4m")), base::ValueError);
    EXPECT_THROW(frames_from_video(at("alpha.y4m")), base::ValueError);
  }
  EXPECT_EQ(base::open_descriptors(), before);
  EXPECT_THROW(frames_from_video(at("hand.Y4M"), 120, 0), base::ValueError);
}

TEST_F(MediaVideo, DecodedFramesAreExactAndStepped) {
  ffmpeg("-f lavfi -i testsrc=size=64x48:rate=30 -frames:v 10 -c:v ffv1 -pix_fmt bgr0 rgb.mkv");
  const std::vector<FrameArray> all = frames_from_video(at("rgb.mkv"));
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[0].C, 3u);
  EXPECT_TRUE(joined(all) == raw("rgb.mkv", "rgb24"));
  const std::vector<FrameArray> every3 = frames_from_video(at("rgb.mkv"), 120, 3);
  ASSERT_EQ(every3.size(), 4u);
  EXPECT_EQ(every3[3], all[9]);
  const std::vector<FrameArray> two = frames_from_video(at("rgb.mkv"), 2, 3);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], all[3]);
  EXPECT_EQ(frames_from_video(at("rgb.mkv"), 0).size(), 1u);  // the limit test follows the append

  ffmpeg("-f lavfi -i testsrc=size=64x48:rate=30 -frames:v 3 -c:v ffv1 -pix_fmt gray grey.mkv");
  const std::vector<FrameArray> grey = frames_from_video(at("grey.mkv"));
  ASSERT_EQ(grey.size(), 3u);
  EXPECT_EQ(grey[0].ndim, 2);
  EXPECT_TRUE(joined(grey) == raw("grey.mkv", "gray"));

  base::write_file(at("junk.mp4"), "not a video at all");
  EXPECT_THROW(frames_from_video(at("junk.mp4")), base::ValueError);
}

TEST_F(MediaVideo, ARedToBlueCutIsFound) {
  // The feature is grey with its mean removed, so the scenes differ in
  // layout: a red left half, then a blue right half (plain red and plain
  // blue frames have the same, flat, feature).
  ffmpeg("-f lavfi -i color=c=black:size=64x48:rate=30:duration=0.5,drawbox=x=0:y=0:w=32:h=48:color=red:t=fill "
         "-f lavfi -i color=c=black:size=64x48:rate=30:duration=0.5,drawbox=x=32:y=0:w=32:h=48:color=blue:t=fill "
         "-filter_complex '[0:v][1:v]concat=n=2:v=1' -c:v ffv1 -pix_fmt bgr0 cut.mkv");
  const BuildResult r = build(open_video_frames(at("cut.mkv")), at("cut.kz9"));
  EXPECT_EQ(r.frames, 30u);
  EXPECT_EQ(scene_cuts(at("cut.kz9")), Positions{15});
}

// A build records the source's rate (divided by the step), so that time
// queries find the frames shown in that window of the source; a build
// that the frame limit cut short says so.
TEST_F(MediaVideo, BuildsKeepTheSourceRateAndSayWhenTheLimitCut) {
  struct Case {
    const char* file;
    int rate, frames, step;
    bool capped;
  } cases[] = {
      {"ten.mkv", 10, 30, 1, false},
      {"quarter.mkv", 25, 50, 2, false},
      {"ten.y4m", 10, 30, 3, false},
      {"long.mkv", 25, 130, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = c.file;
    const bool y4m = file.size() > 4 && file.substr(file.size() - 4) == ".y4m";
    ffmpeg("-f lavfi -i testsrc=size=32x24:rate=" + std::to_string(c.rate) + " -frames:v " + std::to_string(c.frames) +
           (y4m ? " -pix_fmt yuv420p " : " -c:v ffv1 -pix_fmt bgr0 ") + file);
    std::ostringstream out, err;
    ASSERT_EQ(cli({"build", at(file), at(file + ".kz9"), std::to_string(c.step)}, out, err), 0);
    const size_t kept = std::min<size_t>((c.frames + c.step - 1) / c.step, 120);
    const std::string note = "note: a build keeps at most 120 frames; later frames of " + at(file) + " were left out\n";
    EXPECT_EQ(out.str().rfind("built " + std::to_string(kept) + " frames -> ", 0), 0u) << out.str();
    EXPECT_EQ(out.str().find(note) != std::string::npos, c.capped) << out.str();
    // The rate is stored in single precision.
    EXPECT_EQ(static_cast<float>(info(at(file + ".kz9")).fps), static_cast<float>(static_cast<double>(c.rate) / c.step));

    // The frames the source shows between 0.95 s and 2.05 s, by brute force.
    Positions want;
    for (size_t i = 0; i < kept; ++i) {
      const double t = static_cast<double>(i * c.step) / c.rate;
      if (0.95 <= t && t <= 2.05) want.push_back(i);
    }
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(query_time(at(file + ".kz9"), 0.95, 2.05), want);
    // The first of them is the source's frame at that time, pixel for pixel.
    const base::Bytes all = raw(file, y4m ? "gray" : "rgb24", y4m ? "-vf extractplanes=y " : "");
    const size_t frame_bytes = 32 * 24 * (y4m ? 1 : 3);
    const FrameArray got = get(at(file + ".kz9"), static_cast<int64_t>(want[0])).first;
    EXPECT_TRUE(base::Bytes(got.data.begin(), got.data.end()) == all.substr(want[0] * c.step * frame_bytes, frame_bytes));
  }
}

// Errors name the path the user gave, never a temporary beside it.
TEST_F(MediaVideo, ErrorsNameTheUsersPath) {
  ffmpeg("-f lavfi -i testsrc=size=32x24:rate=10 -frames:v 2 -pix_fmt yuv420p v.y4m");
  const std::string missing = at("no/such/dir/v.kz9");
  try {
    std::ostringstream out, err;
    cli({"build", at("v.y4m"), missing}, out, err);
    ADD_FAILURE() << "a build into a missing folder succeeded";
  } catch (const base::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open '" + missing + "': no such file");
  }
  std::ostringstream built, built_err;
  ASSERT_EQ(cli({"build", at("v.y4m"), at("v.kz9")}, built, built_err), 0);
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"get", at("v.kz9"), "0", at("no/f.png")},
                                               std::vector<std::string>{"export", at("v.kz9"), at("no/g.gif"), "0"}}) {
    std::ostringstream out, err;
    EXPECT_THAT([&] { cli(argv, out, err); },
                testing::ThrowsMessage<base::FileNotFoundError>(
                    testing::HasSubstr("'" + argv[argv[0] == "get" ? 3 : 2] + "': no such file")));
  }
}

}  // namespace
}  // namespace kz9_media
