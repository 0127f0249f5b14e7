// Size of the embed stream set for each .npy file, every stream
// compressed on its own with xz at preset 9 (as the container packs it;
// the planes the codec names as incompressible are stored as they are),
// next to the plain xz stream of the file. Round-trips every file.
//
//   embed_bench FILE...
#include <algorithm>
#include <cstdio>
#include <string>

#include "codecs/embed/lossless_embed.h"
#include "core/fields/component.h"
#include "core/files.h"
#include "core/program.h"
#include "core/text.h"

int main(int argc, char** argv) {
  if (auto status = base::answer_usage(argc, argv, 0, "usage: embed_bench FILE...\n")) return *status;
  std::printf("%-24s %12s %12s %12s %8s\n", "file", "input", "embed", "xz -9", "gain");
  for (int i = 1; i < argc; ++i) {
    const base::Bytes data = base::read_file(argv[i]);
    auto r = embed_codec::encode_array(data);
    if (embed_codec::decode_array(r.streams) != data) {
      std::printf("%s: ROUND TRIP FAILED\n", argv[i]);
      return 1;
    }
    const auto stored = embed_codec::incompressible_planes(r.streams);
    uint64_t packed = 6;  // container magic, codec id, stream count
    for (const auto& [name, bytes] : r.streams) {
      const bool as_is = std::find(stored.begin(), stored.end(), name) != stored.end();
      packed += name.size() + 8 + (as_is ? bytes.size() : base::compress_stream(bytes, 9).size());
    }
    const uint64_t plain = base::compress_stream(data, 9).size();
    std::printf("%-24s %12s %12s %12s %7.1f%%\n", base::base_name(argv[i]).c_str(), base::group_u(data.size()).c_str(),
                base::group_u(packed).c_str(), base::group_u(plain).c_str(),
                (1.0 - static_cast<double>(packed) / static_cast<double>(plain)) * 100.0);
  }
  return 0;
}
