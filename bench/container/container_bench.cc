// kz9_container_bench [MiB] [preset]
//
// Generates a stream set of eight columns (MiB in total, default 64) that
// look like a log's fields, then times pack with one encoder thread and
// with the default pool, unpack, and decompress of a raw container. Prints
// one line per measurement: name, seconds, MiB/s of uncompressed data.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/common/bench_util.h"
#include "container/kz9.h"
#include "core/files.h"
#include "core/program.h"

namespace {

using Clock = std::chrono::steady_clock;

using kz9_bench::seconds_since;

base::StreamSet make_streams(size_t total) {
  base::StreamSet s;
  const size_t per = total / 8;
  uint64_t x = 12345;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const char* words[] = {"alice", "bob", "carol", "dave", "sshd", "session", "opened", "closed", "for", "user"};
  for (int c = 0; c < 8; ++c) {
    base::Bytes col;
    col.reserve(per + 64);
    // Every column mixes the same kinds of fields (in its own proportion),
    // so the columns cost about the same to compress.
    while (col.size() < per) {
      switch ((c + next() % 5) % 3) {
        case 0: col += std::to_string(1700000000 + next() % 100000) + "\n"; break;
        case 1: col += words[next() % 10]; col += ' '; break;
        default: col += "10.0." + std::to_string(next() % 256) + "." + std::to_string(next() % 256) + "\n"; break;
      }
    }
    s.set("col" + std::to_string(c), col);
  }
  return s;
}

void report(const char* name, double secs, size_t bytes) {
  std::printf("%-28s %8.3f s  %9.1f MiB/s\n", name, secs, bytes / 1048576.0 / secs);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = base::answer_usage(argc, argv, 0, "usage: kz9_container_bench [MiB] [PRESET]\n")) return *status;
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int preset = argc > 2 ? std::atoi(argv[2]) : 6;
  const size_t total = mib << 20;
  base::StreamSet streams = make_streams(total);
  std::printf("stream set: 8 streams, %zu MiB, xz preset %d\n", mib, preset);

  ::setenv("KZ9_ENCODE_WORKERS", "1", 1);
  auto t0 = Clock::now();
  kz9::Packed serial = kz9::pack(streams, preset);
  report("pack, 1 worker", seconds_since(t0), total);
  ::unsetenv("KZ9_ENCODE_WORKERS");
  t0 = Clock::now();
  kz9::Packed parallel = kz9::pack(streams, preset);
  report("pack, default workers", seconds_since(t0), total);
  std::printf("identical output: %s, packed %zu bytes\n", serial.blob == parallel.blob ? "yes" : "NO",
              parallel.blob.size());

  t0 = Clock::now();
  base::StreamSet back = kz9::unpack(parallel.blob);
  report("unpack", seconds_since(t0), total);
  if (!(back == streams)) std::printf("unpack MISMATCH\n");

  base::Bytes flat;
  for (const auto& [name, body] : streams) flat += body;
  base::Bytes raw = kz9::_append_integrity(base::Bytes(kz9::MAGIC) + static_cast<char>(kz9::RAW_ID) +
                                               static_cast<char>(kz9::B_ZSTD) + kz9::_backend_compress(flat, kz9::B_ZSTD, 3),
                                           flat);
  base::TempDir dir;
  base::write_file(dir.path() + "/in.kz9", raw);
  t0 = Clock::now();
  kz9::decompress(dir.path() + "/in.kz9", dir.path() + "/out");
  report("decompress raw zstd", seconds_since(t0), total);
  return 0;
}
