// Index queries on a large container of opaque packets (build_payloads):
// the time of each query, and the bytes that get reads from the file.
//
//   media_query_bench WORK_DIR [FRAMES] [PAYLOAD_BYTES]
//
// FRAMES defaults to 100000 and PAYLOAD_BYTES to 64; with 20000 frames of
// 100000 bytes the container is 2 GB.
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "apps/media/build.h"
#include "apps/media/ops.h"
#include "apps/media/queries.h"
#include "bench/common/bench_util.h"
#include "core/files.h"
#include "core/program.h"

namespace {

// Bytes this process has read through read system calls so far.
uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

template <typename F>
void timed(const char* name, F&& f) {
  const double t0 = kz9_bench::now();
  const size_t n = f();
  std::printf("%-28s %8.1f ms  (%zu results)\n", name, (kz9_bench::now() - t0) * 1000, n);
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "usage: media_query_bench WORK_DIR [FRAMES] [PAYLOAD_BYTES]\n";
  if (auto status = base::answer_usage(argc, argv, 1, usage)) return *status;
  const std::string path = std::string(argv[1]) + "/bench.kz9";
  const size_t frames = argc > 2 ? std::stoul(argv[2]) : 100000;
  const size_t payload = argc > 3 ? std::stoul(argv[3]) : 64;
  std::mt19937 rng(1);
  std::vector<std::vector<double>> feats(frames, std::vector<double>(64));
  double level = 0;
  for (auto& f : feats) {
    if (rng() % 500 == 0) level = static_cast<double>(rng() % 200) - 100;  // scene changes
    for (auto& v : f) v = level + static_cast<double>(rng() % 16);
  }
  size_t made = 0;
  base::Bytes packet(payload, 'p');
  const double b0 = kz9_bench::now();
  const auto r = kz9_media::build_payloads(
      [&]() -> std::optional<base::Bytes> {
        if (made == frames) return std::nullopt;
        packet[0] = static_cast<char>(made++);
        return packet;
      },
      path, feats);
  std::printf("build_payloads: %zu frames, %llu bytes, %.1f ms\n", frames, static_cast<unsigned long long>(r.bytes),
              (kz9_bench::now() - b0) * 1000);

  timed("query_time", [&] { return kz9_media::query_time(path, 100, 200).size(); });
  timed("query_similar", [&] { return kz9_media::query_similar(path, 1234).size(); });
  timed("scene_cuts", [&] { return kz9_media::scene_cuts(path).size(); });
  timed("query_motion", [&] { return kz9_media::query_motion(path, 1.0).size(); });
  timed("search_by_image", [&] { return kz9_media::search_by_image(path, kz9_media::FrameArray::grey(48, 64)).size(); });
  timed("info", [&] { return static_cast<size_t>(kz9_media::info(path).frames); });
  const uint64_t before = bytes_read();
  const double g0 = kz9_bench::now();
  try {
    kz9_media::get(path, static_cast<int64_t>(frames / 2));
  } catch (const base::Error&) {
    // opaque packets do not decode; the read and the digest check are measured
  }
  std::printf("%-28s %8.1f ms  (%llu bytes read; index %zu + payload %zu)\n", "get (one frame)", (kz9_bench::now() - g0) * 1000,
              static_cast<unsigned long long>(bytes_read() - before), 49 + 181 * frames, payload);
  return 0;
}
