/*
 * Reads whole containers and produces single frames, checks, summaries, clips, GIFs and redacted
 * copies. Operations that write start with refuse_output, then open the container with _index and
 * fetch payloads through its file and payload start. Payloads copied to an output pass through
 * checked_payload, so a damaged one is not given a fresh digest. clip and redact collect their
 * records in a ContainerWriter and write once reading is done; GIFs are built whole in memory by
 * encode_gif before the file is written.
 */
#include "apps/media/ops.h"

#include <gif_lib.h>

#include <cmath>
#include <set>

#include "apps/media/format.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/text.h"

namespace kz9_media {
namespace {

[[noreturn]] void integrity_failed(int64_t i) { throw base::ValueError("frame " + std::to_string(i) + " integrity check failed"); }

// The payload of record `r`, refused unless it matches its stored digest.
base::Bytes checked_payload(ContainerIndex& ci, const FrameRecord& r, int64_t shown_as) {
  base::Bytes p = _payload(ci.f, ci.ps, r);
  // The digest covers the payload bytes alone, not time, shape or feature. shown_as is the number
  // the caller passed, so a request for -7 is reported as -7.
  if (base::sha256(p) != r.sha) integrity_failed(shown_as);
  return p;
}

Feature stored_feature(const FrameRecord& r) { return feature_from_values(r.feat); }

// ---- animated GIF ----

struct GifOut {
  base::Bytes bytes;
};
int gif_write(GifFileType* gif, const GifByteType* data, int len) {
  static_cast<GifOut*>(gif->UserData)->bytes.append(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  // giflib treats a count other than len as a failed write.
  return len;
}

struct ColorMap {
  ColorMapObject* map;
  explicit ColorMap(int n) : map(GifMakeMapObject(n, nullptr)) {
    if (!map) throw std::bad_alloc();
  }
  ~ColorMap() { GifFreeMapObject(map); }
  ColorMap(const ColorMap&) = delete;
  ColorMap& operator=(const ColorMap&) = delete;
};

[[noreturn]] void gif_failed(int code) { throw base::ValueError(std::string("GIF writing failed: ") + GifErrorString(code)); }

// One frame's palette and pixel indices.
void gif_frame(const FrameArray& fr, ColorMap& cmap, std::vector<GifByteType>& pixels) {
  const size_t n = fr.H * fr.W;
  pixels.resize(n);
  if (fr.C == 1) {
    // An exact 256-level grey palette: pixel index = grey level.
    for (int k = 0; k < 256; ++k) cmap.map->Colors[k] = {static_cast<GifByteType>(k), static_cast<GifByteType>(k), static_cast<GifByteType>(k)};
    std::copy(fr.data.begin(), fr.data.end(), pixels.begin());
    return;
  }
  // giflib's quantiser takes three separate planes, while the frame interleaves them. Three
  // samples per pixel are assumed, which holds for frames from _png_decode with C other than 1.
  std::vector<GifByteType> r(n), g(n), b(n);
  for (size_t i = 0; i < n; ++i) {
    r[i] = fr.data[3 * i];
    g[i] = fr.data[3 * i + 1];
    b[i] = fr.data[3 * i + 2];
  }
  int size = 256;
  if (GifQuantizeBuffer(static_cast<unsigned>(fr.W), static_cast<unsigned>(fr.H), &size, r.data(), g.data(), b.data(), pixels.data(),
                        cmap.map->Colors) == GIF_ERROR)
    throw base::ValueError("GIF colour reduction failed");
}

base::Bytes encode_gif(const std::vector<FrameArray>& frames, int delay_cs) {
  int err = 0;
  GifOut out;
  GifFileType* gif = EGifOpen(&out, gif_write, &err);
  if (!gif) gif_failed(err);
  // Closes the file on the throwing paths below. `out` is declared earlier and so outlives it,
  // which matters because closing still writes through gif_write.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      if (g) EGifCloseFile(g, nullptr);
    }
  } closer{gif};
  // Frames of 16 x 12 and 20 x 8 share a 20 x 12 screen. Sides fit the format's 16-bit fields
  // because _png_decode refuses more than 65535.
  size_t sw = 0, sh = 0;
  for (const auto& f : frames) {
    sw = std::max(sw, f.W);
    sh = std::max(sh, f.H);
  }
  // The header goes out with the screen descriptor, so the version has to be set before it.
  EGifSetGifVersion(gif, true);
  if (EGifPutScreenDesc(gif, static_cast<int>(sw), static_cast<int>(sh), 8, 0, nullptr) == GIF_ERROR) gif_failed(gif->Error);
  // NETSCAPE2.0 application block: loop count 0 (forever).
  const GifByteType loop[3] = {1, 0, 0};
  if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
      EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_ERROR || EGifPutExtensionBlock(gif, 3, loop) == GIF_ERROR ||
      EGifPutExtensionTrailer(gif) == GIF_ERROR)
    gif_failed(gif->Error);
  std::vector<GifByteType> pixels;
  for (const auto& f : frames) {
    ColorMap cmap(256);
    gif_frame(f, cmap, pixels);
    GraphicsControlBlock gcb{DISPOSE_DO_NOT, false, delay_cs, NO_TRANSPARENT_COLOR};
    GifByteType ext[4];
    const size_t len = EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext) == GIF_ERROR) gif_failed(gif->Error);
    if (EGifPutImageDesc(gif, 0, 0, static_cast<int>(f.W), static_cast<int>(f.H), false, cmap.map) == GIF_ERROR) gif_failed(gif->Error);
    for (size_t y = 0; y < f.H; ++y)
      if (EGifPutLine(gif, pixels.data() + y * f.W, static_cast<int>(f.W)) == GIF_ERROR) gif_failed(gif->Error);
  }
  // Released first, or the close below would be followed by a second one from the destructor. That
  // close writes the trailer and can fail, so the bytes are taken afterwards.
  closer.g = nullptr;
  if (EGifCloseFile(gif, &err) == GIF_ERROR) gif_failed(err);
  return std::move(out.bytes);
}

}  // namespace

void refuse_output(const std::string& path, const std::string& out_path) {
  base::refuse_same_file(path, out_path);
  base::check_output_folder(out_path);
}

std::pair<FrameArray, std::string> get(const std::string& path, int64_t i, const std::optional<std::string>& out_file) {
  if (out_file && !out_file->empty()) refuse_output(path, *out_file);
  base::Bytes packet;
  std::string sha;
  {
    ContainerIndex ci = _index(path);
    const FrameRecord& r = ci.idx[frame_position(i, ci.idx.size())];
    packet = checked_payload(ci, r, i);
    sha = hex_digest(r.sha);
  }
  // Written before decoding, so a packet that is not a PNG still lands in the file even though the
  // call then throws.
  if (out_file && !out_file->empty()) base::write_file_atomic(*out_file, packet, base::Durability::kDurable);
  return {_png_decode(packet), sha};
}

VerifyResult verify(const std::string& path) {
  ContainerIndex ci = _index(path);
  base::Sha256 global;
  VerifyResult res;
  for (size_t i = 0; i < ci.idx.size(); ++i) {
    const base::Bytes p = _payload(ci.f, ci.ps, ci.idx[i]);
    global.update(p);
    // Once a bad frame is found further frame digests are skipped, but the loop goes on because
    // the global digest needs the remaining payloads. The optional is tested for holding a value,
    // so frame 0 counts too.
    if (!res.first_bad && base::sha256(p) != ci.idx[i].sha) res.first_bad = i;
  }
  ci.f.close();
  // Damage to the stored global digest alone gives ok false with first_bad empty.
  res.ok = global.digest() == ci.gh && !res.first_bad;
  return res;
}

MediaInfo info(const std::string& path) {
  std::vector<FrameRecord> recs;
  double fps;
  {
    ContainerIndex ci = _index(path);
    recs = std::move(ci.idx);
    fps = ci.fps;
  }
  MediaInfo m;
  m.frames = recs.size();
  m.fps = fps;
  if (recs.empty()) {
    m.resolution = "-";
  } else {
    // Two decimals, nearest to the exact binary difference, ties to even.
    m.duration_s = base::round_decimals(recs.back().t - recs.front().t, 2);
    m.resolution = std::to_string(recs.front().W) + "x" + std::to_string(recs.front().H);
  }
  m.bytes = base::file_size(path);
  return m;
}

ClipResult clip(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_path) {
  refuse_output(path, out_path);
  ContainerWriter w;
  double fps;
  {
    ContainerIndex ci = _index(path);
    fps = ci.fps;
    for (size_t j = 0; j < indices.size(); ++j) {
      const FrameRecord& r = ci.idx[frame_position(indices[j], ci.idx.size())];
      // Tested here because the time below divides by the rate; an empty selection does not reach
      // it.
      if (fps == 0) throw base::ValueError("float division by zero (frame rate 0)");
      const base::Bytes p = checked_payload(ci, r, indices[j]);
      // Times follow the position in the selection, not the source: {3, 1, 3, -1} at 30 frames a
      // second gives 0, 1/30, 2/30 and 3/30.
      w.add(p, static_cast<double>(j) / fps, r.H, r.W, r.C, stored_feature(r));
    }
  }
  const auto written = w.write(out_path, fps);
  return {out_path, w.frames(), written.bytes};
}

std::string export_gif(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_gif, double fps) {
  refuse_output(path, out_gif);
  std::vector<FrameArray> frames;
  {
    ContainerIndex ci = _index(path);
    for (int64_t i : indices) {
      const FrameRecord& r = ci.idx[frame_position(i, ci.idx.size())];
      FrameArray fr = _png_decode(_payload(ci.f, ci.ps, r));
      frames.push_back(std::move(fr));
    }
  }
  if (frames.empty()) return out_gif;
  // Written as a negation so that NaN is refused too.
  if (!(fps > 0)) throw base::ValueError("float division by zero (display rate must be positive)");
  // At 30 frames a second 33.3 becomes 33 ms, then 3.3 becomes 3 centiseconds; at 40, 25 ms is 2.5
  // and goes to the even 2.
  const double ms = std::trunc(1000.0 / fps);
  const double cs = std::nearbyint(ms / 10.0);
  // The delay is a 16-bit field.
  if (cs > 65535) throw base::ValueError("frame display time too long for GIF");
  base::write_file_atomic(out_gif, encode_gif(frames, static_cast<int>(cs)), base::Durability::kDurable);
  return out_gif;
}

RedactResult redact(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_path) {
  refuse_output(path, out_path);
  // The set drops repeats, so {2, 2, 2, 0} counts as two. Negative numbers are not mapped from the
  // end here but refused below.
  const std::set<int64_t> chosen(indices.begin(), indices.end());
  ContainerWriter w;
  double fps;
  uint64_t n;
  {
    ContainerIndex ci = _index(path);
    fps = ci.fps;
    n = ci.idx.size();
    for (int64_t i : chosen)
      if (i < 0 || static_cast<uint64_t>(i) >= n)
        throw base::IndexError("frame " + std::to_string(i) + " is not in the container (" + std::to_string(n) + " frames)");
    for (size_t i = 0; i < ci.idx.size(); ++i) {
      const FrameRecord& r = ci.idx[i];
      if (chosen.count(static_cast<int64_t>(i))) {
        // The sample vector is zero-filled, hence black. size_t{r.H} makes the multiplication run
        // in size_t.
        FrameArray black = r.C == 1 ? FrameArray::grey(r.H, r.W) : FrameArray{r.H, r.W, r.C, 3, std::vector<uint8_t>(size_t{r.H} * r.W * r.C)};
        // The payload of a chosen frame is not read, so damage in it does not stop the redaction.
        w.add(_png_encode(black), r.t, r.H, r.W, r.C, stored_feature(r));
      } else {
        w.add(checked_payload(ci, r, static_cast<int64_t>(i)), r.t, r.H, r.W, r.C, stored_feature(r));
      }
    }
  }
  w.write(out_path, fps);
  return {out_path, n, chosen.size()};
}

}  // namespace kz9_media
