// get, verify, info, clip, GIF export and redaction on real containers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "apps/media/build.h"
#include "apps/media/ops.h"
#include "apps/media/queries.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/testing/test_util.h"

namespace kz9_media {
namespace {

// Builds a ten-frame container in a temporary folder before each test and keeps its bytes, payload
// start and index records, against which the tests compare.
class MediaOps : public testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(5);
    for (size_t k = 0; k < 10; ++k) {
      // Frames 2, 5 and 8 are colour, the rest grey.
      FrameArray f = k % 3 == 2 ? FrameArray::rgb(12, 16) : FrameArray::grey(12, 16);
      // Samples of frame k lie from 16k to 16k + 63, at most 207 for frame 9, so the byte does not
      // wrap and brightness rises from frame to frame.
      for (auto& v : f.data) v = static_cast<uint8_t>(rng() % 64 + 16 * k);
      frames.push_back(std::move(f));
    }
    build(frames, src);
    original = base::read_file(src);
    ci_ps = _index(src).ps;
    recs = _index(src).idx;
  }
  std::string at(const std::string& name) const { return dir.path() + "/" + name; }
  // Writes the source with `edit` applied to its bytes.
  void tamper(const std::function<void(base::Bytes&)>& edit) {
    // Starts from the untouched bytes, so edits do not add up from one call to the next.
    base::Bytes b = original;
    edit(b);
    base::write_file(src, b);
  }
  // A byte halfway through the payload, found from the index as it was before tampering.
  size_t payload_byte(size_t frame) const { return ci_ps + recs[frame].off + recs[frame].ln / 2; }
  // Records of 181 bytes follow a 17-byte header. entry(10) = 1827 is just past the last of them,
  // where the global digest starts.
  size_t entry(size_t frame) const { return 17 + 181 * frame; }

  // Declared before src, whose initialiser uses its path.
  base::TempDir dir;
  std::string src = dir.path() + "/src.kz9";
  std::vector<FrameArray> frames;
  base::Bytes original;
  uint64_t ci_ps = 0;
  std::vector<FrameRecord> recs;
};

TEST_F(MediaOps, TamperingIsFoundAndLocatedByVerifyAndGet) {
  struct Case {
    const char* name;
    std::function<void(base::Bytes&)> edit;
    bool ok;
    std::optional<size_t> bad;  // first bad frame named by verify
    std::vector<size_t> refused;  // frames get refuses
  };
  // Offsets inside a record, as the cases use them: 0 payload offset, 12 time, 17 shape, 21
  // digest, 60 within the feature. Changes to time, shape and feature still verify because the
  // digests cover payload bytes alone.
  const Case cases[] = {
      {"intact", [](base::Bytes&) {}, true, std::nullopt, {}},
      {"payload byte of frame 3", [&](base::Bytes& b) { b[payload_byte(3)] ^= 1; }, false, 3, {3}},
      {"payloads of frames 2 and 7", [&](base::Bytes& b) { b[payload_byte(7)] ^= 1, b[payload_byte(2)] ^= 1; }, false, 2, {2, 7}},
      {"stored digest of frame 4", [&](base::Bytes& b) { b[entry(4) + 21] ^= 1; }, false, 4, {4}},
      {"global digest", [&](base::Bytes& b) { b[entry(10)] ^= 1; }, false, std::nullopt, {}},
      {"cut inside the last payload", [&](base::Bytes& b) { b.resize(b.size() - 3); }, false, 9, {9}},
      {"offset of frame 1 moved", [&](base::Bytes& b) { b[entry(1)] ^= 1; }, false, 1, {1}},
      {"time, shape and feature changed", [&](base::Bytes& b) { b[entry(5) + 12] ^= 1, b[entry(5) + 17] ^= 1, b[entry(5) + 60] ^= 1; }, true, std::nullopt, {}},
      {"bytes appended", [](base::Bytes& b) { b += "trailing"; }, true, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    tamper(c.edit);
    const VerifyResult v = verify(src);
    EXPECT_EQ(v.ok, c.ok) << c.name;
    EXPECT_EQ(v.first_bad, c.bad) << c.name;
    // Asks for the undamaged frames as well, so a refusal that spreads beyond the damaged ones
    // fails the case.
    for (size_t i = 0; i < 10; ++i) {
      const bool refused = std::find(c.refused.begin(), c.refused.end(), i) != c.refused.end();
      try {
        get(src, static_cast<int64_t>(i));
        EXPECT_FALSE(refused) << c.name << ": frame " << i << " handed out";
      } catch (const base::ValueError& e) {
        EXPECT_TRUE(refused) << c.name << ": frame " << i << ": " << e.what();
        EXPECT_EQ(std::string(e.what()), "frame " + std::to_string(i) + " integrity check failed");
      }
    }
  }
  // The message carries the number as passed.
  tamper([&](base::Bytes& b) { b[payload_byte(3)] ^= 1; });
  // Position -7 of ten is frame 3, the damaged one.
  try {
    get(src, -7, at("out.png"));
    ADD_FAILURE();
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(), "frame -7 integrity check failed");
  }
  // The digest is checked before the packet is written, so no file is left.
  EXPECT_FALSE(base::path_exists(at("out.png")));
}

TEST_F(MediaOps, GetReadsOneFrameAndCanKeepItsPacket) {
  const auto [last, sha] = get(src, -1, at("nine.png"));
  EXPECT_EQ(last, frames[9]);
  EXPECT_EQ(get(src, 9).second, sha);
  EXPECT_EQ(sha, base::sha256_hex(base::read_file(at("nine.png"))));
  EXPECT_EQ(base::read_file(at("nine.png")).size(), recs[9].ln);
  EXPECT_EQ(get(src, 2).first, frames[2]);
  EXPECT_THROW(get(src, 10), base::IndexError);
  // Ten frames accept positions -10 to 9.
  EXPECT_THROW(get(src, -11), base::IndexError);
  // Opaque packets: written out, then refused by the decoder.
  build_payloads({"\x00\x00\x01\xb3video"}, at("opaque.kz9"));
  EXPECT_THROW(get(at("opaque.kz9"), 0, at("packet.bin")), base::ValueError);
  EXPECT_EQ(base::read_file(at("packet.bin")), "\x00\x00\x01\xb3video");
  // An empty name counts as no output file, so this fails in the decoder and not on the path.
  EXPECT_THROW(get(at("opaque.kz9"), 0, std::string()), base::ValueError);
}

TEST_F(MediaOps, InfoSummarisesTheIndex) {
  const MediaInfo m = info(src);
  EXPECT_EQ(m.frames, 10u);
  EXPECT_EQ(m.fps, 30.0);
  // Last time minus first: frame 9 is at 9 / 30, so ten frames span 0.3 seconds and not 0.333.
  EXPECT_EQ(m.duration_s, 0.3);
  EXPECT_EQ(m.resolution, "16x12");
  EXPECT_EQ(m.bytes, original.size());
  build_payloads(std::vector<base::Bytes>{}, at("e.kz9"));
  EXPECT_EQ(info(at("e.kz9")).duration_s, std::nullopt);
  EXPECT_EQ(info(at("e.kz9")).resolution, "-");
  // With no payloads the global digest is that of empty input, and it still has to match.
  EXPECT_TRUE(verify(at("e.kz9")).ok);
}

TEST_F(MediaOps, ClipCopiesTheSelectionInOrderUnderFreshTimes) {
  const ClipResult r = clip(src, {3, 1, 3, -1}, at("clip.kz9"));
  EXPECT_EQ(r.frames, 4u);
  EXPECT_EQ(r.bytes, base::file_size(at("clip.kz9")));
  EXPECT_TRUE(verify(at("clip.kz9")).ok);
  ContainerIndex ci = _index(at("clip.kz9"));
  const size_t order[] = {3, 1, 3, 9};
  for (size_t j = 0; j < 4; ++j) {
    EXPECT_EQ(ci.idx[j].sha, recs[order[j]].sha);
    EXPECT_EQ(ci.idx[j].feat, recs[order[j]].feat);
    EXPECT_EQ(ci.idx[j].C, recs[order[j]].C);
    EXPECT_EQ(static_cast<float>(ci.idx[j].t), static_cast<float>(j / 30.0));
  }
  // Payloads are packed in clip order, so the third starts after those of frames 3 and 1.
  EXPECT_EQ(ci.idx[2].off, recs[3].ln + recs[1].ln);
  EXPECT_EQ(info(at("clip.kz9")).duration_s, 0.1);

  const ClipResult empty = clip(src, {}, at("none.kz9"));
  // A header of 17 bytes and a digest of 32, with no records.
  EXPECT_EQ(empty.bytes, 49u);
  EXPECT_TRUE(verify(at("none.kz9")).ok);
  // The first index is valid; the second fails after one frame was already collected, and still no
  // file appears.
  EXPECT_THROW(clip(src, {1, 10}, at("bad.kz9")), base::IndexError);
  EXPECT_FALSE(base::path_exists(at("bad.kz9")));
  // A damaged frame is refused rather than stamped with a fresh digest.
  tamper([&](base::Bytes& b) { b[payload_byte(1)] ^= 1; });
  EXPECT_THROW(clip(src, {0, 1}, at("bad.kz9")), base::ValueError);
  EXPECT_FALSE(base::path_exists(at("bad.kz9")));
  // A clip is a new container: the source named as the output is refused
  // before anything is written.
  base::write_file(src, original);
  EXPECT_THROW(clip(src, {2}, src), base::SameFileRefused);
  EXPECT_EQ(base::read_file(src), original);
  EXPECT_TRUE(verify(src).ok);
}

TEST_F(MediaOps, RedactBlanksChosenFramesAndKeepsTheRest) {
  const RedactResult none = redact(src, {}, at("same.kz9"));
  EXPECT_EQ(none.redacted, 0u);
  // With nothing chosen the copy equals the source byte for byte, fresh digests included.
  EXPECT_EQ(base::read_file(at("same.kz9")), original);

  const RedactResult r = redact(src, {2, 2, 2, 0}, at("red.kz9"));
  EXPECT_EQ(r.frames, 10u);
  EXPECT_EQ(r.redacted, 2u);
  EXPECT_TRUE(verify(at("red.kz9")).ok);
  ContainerIndex ci = _index(at("red.kz9"));
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(ci.idx[i].feat, recs[i].feat) << i;
    EXPECT_EQ(ci.idx[i].t, recs[i].t) << i;
    // The two blanked payloads are new, so their digests are left out of the comparison.
    if (i != 0 && i != 2) {
      EXPECT_EQ(ci.idx[i].sha, recs[i].sha) << i;
    }
  }
  // Black packets can differ in length from the ones they replace, so later payloads move by the
  // sum of both changes. The arithmetic is signed because the shift can be negative.
  const int64_t shift = static_cast<int64_t>(ci.idx[0].ln) - recs[0].ln + static_cast<int64_t>(ci.idx[2].ln) - recs[2].ln;
  EXPECT_EQ(static_cast<int64_t>(ci.idx[5].off), static_cast<int64_t>(recs[5].off) + shift);
  EXPECT_EQ(get(at("red.kz9"), 0).first, FrameArray::grey(12, 16));
  EXPECT_EQ(get(at("red.kz9"), 2).first, FrameArray::rgb(12, 16));
  // Times and features are carried over, so motion answers must stay the same although the pixels
  // are gone.
  EXPECT_EQ(query_motion(at("red.kz9")), query_motion(src));

  // Refused before writing: numbers naming no frame, a damaged kept frame,
  // a frame without a shape.
  EXPECT_THROW(redact(src, {-1}, at("bad.kz9")), base::IndexError);
  EXPECT_THROW(redact(src, {10}, at("bad.kz9")), base::IndexError);
  build_payloads({"a", "b"}, at("opaque.kz9"));
  EXPECT_THROW(redact(at("opaque.kz9"), {1}, at("bad.kz9")), base::ValueError);
  tamper([&](base::Bytes& b) { b[payload_byte(6)] ^= 1; });
  try {
    // Frame 1 is blanked without being read; frame 6 is kept, so its damage stops the run.
    redact(src, {1}, at("bad.kz9"));
    ADD_FAILURE();
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(), "frame 6 integrity check failed");
  }
  EXPECT_FALSE(base::path_exists(at("bad.kz9")));
  // Never in place: the source named as the output is refused before
  // anything is written.
  base::write_file(src, original);
  EXPECT_THROW(redact(src, {4}, src), base::SameFileRefused);
  EXPECT_EQ(base::read_file(src), original);
  EXPECT_TRUE(verify(src).ok);
}

TEST_F(MediaOps, GifExportPlaysAsFfmpegReadsIt) {
  // Grey frames come back exactly through a 256-level palette.
  EXPECT_EQ(export_gif(src, {0, 1, 3}, at("grey.gif")), at("grey.gif"));
  const auto [st, raw] = base::run_output("ffmpeg -v error -i '" + at("grey.gif") + "' -f rawvideo -pix_fmt gray -");
  ASSERT_EQ(st, 0);
  EXPECT_EQ(raw, base::Bytes(frames[0].data.begin(), frames[0].data.end()) + base::Bytes(frames[1].data.begin(), frames[1].data.end()) +
                     base::Bytes(frames[3].data.begin(), frames[3].data.end()));
  const auto [st2, probe] = base::run_output("ffprobe -v error -show_frames -show_entries frame=pkt_duration_time -of csv=p=0 '" + at("grey.gif") + "'");
  // The default 10 frames a second gives 100 ms, stored as 10 centiseconds.
  EXPECT_EQ(probe, "0.100000\n0.100000\n0.100000\n");
  const base::Bytes gif = base::read_file(at("grey.gif"));
  EXPECT_EQ(gif.substr(0, 6), "GIF89a");
  // The length 16 is given because the text holds zero bytes: 11 for the name, then block size 3,
  // sub-block id 1, a two-byte count of 0 and the terminator.
  EXPECT_NE(gif.find(base::Bytes("NETSCAPE2.0\x03\x01\x00\x00\x00", 16)), std::string::npos);

  // Colour frames, 30 frames a second: 33 ms, stored as 3 centiseconds.
  export_gif(src, {2, 5, -1}, at("colour.gif"), 30);
  const auto [st3, probe3] = base::run_output("ffprobe -v error -show_frames -show_entries frame=pkt_duration_time -of csv=p=0 '" + at("colour.gif") + "'");
  EXPECT_EQ(probe3, "0.030000\n0.030000\n0.030000\n");
  export_gif(src, {4}, at("one.gif"));
  // -count_frames makes ffprobe decode and count, giving one frame for one index.
  EXPECT_EQ(base::run_output("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + at("one.gif") + "'").second, "1\n");

  EXPECT_EQ(export_gif(src, {}, at("none.gif")), at("none.gif"));
  EXPECT_FALSE(base::path_exists(at("none.gif")));
  EXPECT_THROW(export_gif(src, {11}, at("bad.gif")), base::IndexError);
  EXPECT_FALSE(base::path_exists(at("bad.gif")));
}

}  // namespace
}  // namespace kz9_media
