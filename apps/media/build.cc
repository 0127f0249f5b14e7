/*
 * Turns packets or pixel frames into a container. Each build feeds a ContainerWriter one record at
 * a time, in source order, and calls its write once after the source has run dry, so an error on
 * the way ends the call before any output is written. The overloads taking vectors wrap them in a
 * source and hand over to the streaming ones. Pixel frames go through batches that worker threads
 * encode, while the calling thread alone reads the source and touches the writer.
 */
#include "apps/media/build.h"

#include <cmath>
#include <cstdlib>
#include <thread>

#include "apps/media/format.h"
#include "core/errors.h"
#include "core/resources.h"

namespace kz9_media {
namespace {

double frame_time(uint64_t i, double fps) {
  if (fps == 0) throw base::ValueError("float division by zero (frame rate 0)");
  return static_cast<double>(i) / fps;
}

// Cuts toward zero, so 48.9 gives 48 and -0.5 gives 0. The 9.2e18 bound lies just under the
// int64_t limit of about 9.223e18, which keeps the cast defined.
int64_t shape_value(double v) {
  if (!std::isfinite(v)) throw base::ValueError("shape value " + std::to_string(v) + " is not a whole number");
  const double cut = std::trunc(v);
  if (cut < -9.2e18 || cut > 9.2e18) throw base::ValueError("shape value out of range");
  return static_cast<int64_t>(cut);
}

struct EncodedFrame {
  base::Bytes packet;
  Feature feat{};
  std::exception_ptr error;
};

// An exception that leaves a thread's function ends the process, so it is kept in the slot for the
// calling thread to rethrow.
void encode_one(const FrameArray& fr, EncodedFrame& out) {
  try {
    out.packet = _png_encode(fr);
    out.feat = _feat(fr);
  } catch (...) {
    out.error = std::current_exception();
  }
}

}  // namespace

BuildResult build_payloads(const PacketSource& payloads, const std::string& out_path,
                           const std::optional<std::vector<std::vector<double>>>& feats,
                           const std::optional<std::vector<std::array<double, 3>>>& shapes, double fps) {
  ContainerWriter w;
  // An empty shape list counts as none given, whereas an empty feature list still fails at the
  // first packet.
  const bool use_shapes = shapes && !shapes->empty();
  uint64_t i = 0;
  while (std::optional<base::Bytes> p = payloads()) {
    int64_t H = 0, W = 0, C = 1;
    if (use_shapes) {
      // The source's length is unknown beforehand, so the lists are checked packet by packet;
      // surplus entries are ignored.
      if (i >= shapes->size()) throw base::IndexError("no shape for packet " + std::to_string(i));
      const auto& s = (*shapes)[i];
      H = shape_value(s[0]);
      W = shape_value(s[1]);
      C = shape_value(s[2]);
    }
    Feature f{};
    if (feats) {
      if (i >= feats->size()) throw base::IndexError("no feature for packet " + std::to_string(i));
      f = feature_from_values((*feats)[i]);
    }
    w.add(*p, frame_time(i, fps), H, W, C, f);
    ++i;
  }
  const auto written = w.write(out_path, fps);
  return {out_path, w.frames(), written.bytes, written.ps};
}

BuildResult build_payloads(const std::vector<base::Bytes>& payloads, const std::string& out_path,
                           const std::optional<std::vector<std::vector<double>>>& feats,
                           const std::optional<std::vector<std::array<double, 3>>>& shapes, double fps) {
  size_t next = 0;
  return build_payloads(
      [&]() -> std::optional<base::Bytes> {
        if (next == payloads.size()) return std::nullopt;
        return payloads[next++];
      },
      out_path, feats, shapes, fps);
}

BuildResult build(const FrameSource& frames, const std::string& out_path, double fps) {
  ContainerWriter w;
  const unsigned workers = base::encode_workers(64);  // frames in flight, under the resource policy
  // Bounds the raw frames held at once: 4 workers give batches of 8.
  const size_t batch_size = workers * 2;
  std::vector<FrameArray> batch;
  std::vector<EncodedFrame> done;
  bool more = true;
  while (more) {
    batch.clear();
    while (batch.size() < batch_size) {
      std::optional<FrameArray> fr = frames();
      if (!fr) {
        // A partly filled batch is still encoded below before the loop ends.
        more = false;
        break;
      }
      if (fr->ndim < 2) throw base::ValueError("a frame needs at least two dimensions");
      batch.push_back(std::move(*fr));
    }
    if (batch.empty()) break;
    // Times first: a zero rate fails before any encoding work.
    for (size_t k = 0; k < batch.size(); ++k) frame_time(w.frames() + k, fps);
    // Fresh slots drop the previous batch's errors, and sizing them before the threads start means
    // no slot moves while being written.
    done.assign(batch.size(), EncodedFrame{});
    if (workers <= 1 || batch.size() == 1) {
      for (size_t k = 0; k < batch.size(); ++k) encode_one(batch[k], done[k]);
    } else {
      std::vector<std::thread> pool;
      const size_t nthreads = std::min<size_t>(workers, batch.size());
      for (size_t t = 0; t < nthreads; ++t)
        pool.emplace_back([&, t] {
          // Threads stride through the batch: with 3 threads and 7 frames, thread 0 takes 0, 3, 6,
          // thread 1 takes 1, 4 and thread 2 takes 2, 5. No two write the same slot, so no lock is
          // needed.
          for (size_t k = t; k < batch.size(); k += nthreads) encode_one(batch[k], done[k]);
        });
      for (auto& th : pool) th.join();
    }
    // Going in frame order keeps the records in sequence and makes the lowest failing frame of the
    // batch the one reported, whichever thread failed first.
    for (size_t k = 0; k < batch.size(); ++k) {
      if (done[k].error) std::rethrow_exception(done[k].error);
      const FrameArray& fr = batch[k];
      const int64_t C = fr.ndim == 2 ? 1 : static_cast<int64_t>(fr.C);
      w.add(done[k].packet, frame_time(w.frames(), fps), static_cast<int64_t>(fr.H), static_cast<int64_t>(fr.W), C, done[k].feat);
      // Swapping with a temporary frees the packet's buffer now; clearing it could keep the
      // capacity until the next batch.
      base::Bytes().swap(done[k].packet);
    }
  }
  const auto written = w.write(out_path, fps);
  return {out_path, w.frames(), written.bytes, written.ps};
}

BuildResult build(const std::vector<FrameArray>& frames, const std::string& out_path, double fps) {
  size_t next = 0;
  return build(
      [&]() -> std::optional<FrameArray> {
        if (next == frames.size()) return std::nullopt;
        return frames[next++];
      },
      out_path, fps);
}

std::vector<FrameArray> frames_from_video(const std::string& path, int64_t max_frames, int64_t every) {
  FrameSource src = open_video_frames(path, max_frames, every);
  std::vector<FrameArray> out;
  while (std::optional<FrameArray> fr = src()) out.push_back(std::move(*fr));
  return out;
}

}  // namespace kz9_media
