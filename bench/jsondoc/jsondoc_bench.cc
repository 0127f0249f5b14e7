// Size of the jsondoc stream set for each input file, every stream
// compressed on its own with xz at preset 9 (as the container packs it),
// next to the plain xz stream of the file. Round-trips every file.
//
//   jsondoc_bench FILE...
#include <cstdio>
#include <string>

#include "codecs/jsondoc/jsondoc.h"
#include "core/fields/component.h"
#include "core/files.h"
#include "core/program.h"
#include "core/text.h"

int main(int argc, char** argv) {
  if (auto status = base::answer_usage(argc, argv, 0, "usage: jsondoc_bench FILE...\n")) return *status;
  std::printf("%-24s %12s %12s %12s %8s\n", "file", "input", "jsondoc", "xz -9", "gain");
  for (int i = 1; i < argc; ++i) {
    const base::Bytes data = base::read_file(argv[i]);
    auto r = jsondoc_codec::encode_document(data);
    if (jsondoc_codec::decode_document(r.streams) != data) {
      std::printf("%s: ROUND TRIP FAILED\n", argv[i]);
      return 1;
    }
    uint64_t packed = 6;  // container magic, codec id, stream count
    for (const auto& [name, bytes] : r.streams) packed += name.size() + 8 + base::compress_stream(bytes, 9).size();
    const uint64_t plain = base::compress_stream(data, 9).size();
    std::printf("%-24s %12s %12s %12s %7.1f%%\n", base::base_name(argv[i]).c_str(), base::group_u(data.size()).c_str(),
                base::group_u(packed).c_str(), base::group_u(plain).c_str(),
                (1.0 - static_cast<double>(packed) / static_cast<double>(plain)) * 100.0);
  }
  return 0;
}
