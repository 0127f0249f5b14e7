// vcf_codec_throughput INPUT [--speed]
// Times the VCF genotype codec on one file (encode and decode, variants
// per second) and estimates its container size: every stream compressed
// alone by xz at preset 9, plus the packed-stream-set headers, magic,
// codec byte and integrity trailer. Exit status 1 when the round trip is
// not exact.

#include <chrono>
#include <iostream>

#include "codecs/vcf/lossless_vcf.h"
#include "core/fields/component.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/program.h"
#include "core/text.h"
#include "core/varint.h"

namespace {

uint64_t xz9_size(base::BytesView data) { return base::compress_stream(data, 9).size(); }

}  // namespace

int main(int argc, char** argv) {
  if (auto status = base::answer_usage(argc, argv, 1, "usage: vcf_codec_throughput INPUT [--speed]\n")) return *status;
  using clock = std::chrono::steady_clock;
  base::Bytes raw = base::read_file(argv[1]);
  auto t0 = clock::now();
  base::SplitLines split = base::split_lines(raw);
  kz9::LinesResult enc = vcf_codec::LosslessVCF().encode_lines(split.lines, split.trailing_nl);
  double enc_s = std::chrono::duration<double>(clock::now() - t0).count();
  t0 = clock::now();
  base::Bytes back = vcf_codec::LosslessVCF().decode(enc.streams);
  double dec_s = std::chrono::duration<double>(clock::now() - t0).count();
  const bool lossless = back == raw;

  // --speed: times encode and decode only, without the size estimate.
  const bool sizes = !(argc > 2 && std::string(argv[2]) == "--speed");
  uint64_t size = 4 + 1 + 36 + base::encode_varint(enc.streams.size()).size();
  for (const auto& [name, data] : enc.streams) {
    if (!sizes) break;
    uint64_t body = xz9_size(data);
    size += base::encode_varint(name.size()).size() + name.size() + 1 + base::encode_varint(body).size() + body;
    std::cout << "  " << base::pad_left_align(name, 10) << base::grouped_field(static_cast<int64_t>(data.size()), 14)
              << " -> " << base::grouped_field(static_cast<int64_t>(body), 12) << "\n";
  }
  const double variants = static_cast<double>(enc.stats.at("structured").as_int());
  std::cout << "stats      " << base::repr(enc.stats) << "\n"
            << "input      " << base::group_u(raw.size()) << " bytes\n"
            << "container  " << base::group_u(size) << " bytes (" << base::fixed(100.0 * size / raw.size(), 2)
            << "%)\n"
            << "encode     " << base::group(static_cast<int64_t>(variants / enc_s)) << " variants/s ("
            << base::fixed(raw.size() / enc_s / 1e6, 1) << " MB/s)\n"
            << "decode     " << base::group(static_cast<int64_t>(variants / dec_s)) << " variants/s ("
            << base::fixed(raw.size() / dec_s / 1e6, 1) << " MB/s)\n"
            << "lossless   " << (lossless ? "yes" : "NO") << "\n";
  return lossless ? 0 : 1;
}
