/*
 * Feeds arbitrary bytes to the container, Y4M and PNG readers and aborts when an accepted input
 * breaks a promise about its result. Errors of type base::Error count as a proper refusal, while
 * other exceptions escape to the caller.
 */
#include "apps/media/fuzz/fuzz_entries.h"

#include <cstdlib>

#include "apps/media/build.h"
#include "apps/media/ops.h"
#include "core/errors.h"
#include "core/files.h"

namespace media_fuzz {
namespace {

// Created on first use and shared by later calls, so each input overwrites the files of the one
// before.
const base::TempDir& work() {
  static base::TempDir dir("kz9-media-fuzz");
  return dir;
}

}  // namespace

void index_one(base::BytesView data) {
  const std::string in = work().path() + "/in.kz9", out = work().path() + "/out.kz9";
  base::write_file(in, data);
  try {
    kz9_media::verify(in);
    kz9_media::info(in);
    const size_t n = kz9_media::_index(in).idx.size();
    std::vector<int64_t> picked;
    for (size_t i = 0; i < n && i < 4; ++i) {
      picked.push_back(static_cast<int64_t>(i));
      // Caught per frame, so one refused frame does not keep the rest, or the clip, from being
      // tried.
      try {
        kz9_media::get(in, static_cast<int64_t>(i));
      } catch (const base::Error&) {
      }
    }
    kz9_media::clip(in, picked, out);
    if (!kz9_media::verify(out).ok) std::abort();  // a written clip always verifies
  } catch (const base::Error&) {
  }
}

void y4m_one(base::BytesView data) {
  const std::string in = work().path() + "/in.y4m";
  base::write_file(in, data);
  try {
    for (const auto& f : kz9_media::frames_from_video(in, 8)) {
      if (f.data.size() != f.H * f.W) std::abort();
    }
  } catch (const base::Error&) {
  }
}

void png_one(base::BytesView data) {
  kz9_media::FrameArray f;
  try {
    f = kz9_media::_png_decode(data);
  } catch (const base::Error&) {
    return;
  }
  // Outside the try block, so an error while encoding or decoding again is not taken for a
  // refusal.
  if (f.data.size() != f.H * f.W * f.C) std::abort();
  if (f.H && f.W && !(kz9_media::_png_decode(kz9_media::_png_encode(f)) == f)) std::abort();
}

}  // namespace media_fuzz
