// The qjson2 codec through the registry and the compress pipeline: the
// verification gate accepts its containers (with the template blocks
// stored) and decompress restores them.
#include <gtest/gtest.h>

#include <string>

#include "codecs/qndjson_multi/multi_template_json.h"
#include "container/compress.h"
#include "container/decompress.h"
#include "container/registry.h"
#include "core/files.h"

namespace {

// Three event shapes and an occasional free-text line.
std::string events(int n) {
  std::string out;
  // Index i alone decides each line, so the same n gives the same text. Every third event has the
  // same shape.
  for (int i = 0; i < n; ++i) {
    switch (i % 3) {
      case 0:
        out += "{\"ts\": " + std::to_string(1700000000 + i) + ", \"level\": \"info\", \"ms\": " +
               std::to_string((i * 37) % 500) + "}\n";
        break;
      case 1:
        out += "{\"user\": {\"id\": " + std::to_string(i * 7) + "}, \"action\": \"login\"}\n";
        break;
      default:
        // This branch sees i % 3 == 2, so i % 9 can only be 2, 5 or 8 and the err values are E2,
        // E5 and E8.
        out += "{\"ts\": " + std::to_string(1700000000 + i) + ", \"err\": \"E" + std::to_string(i % 9) + "\"}\n";
    }
    // The first checkpoint comes at i = 0, right after the first event. For n = 3000 there are 60
    // of them, which makes 3060 lines that are not all JSON.
    if (i % 50 == 0) out += "# checkpoint " + std::to_string(i) + "\n";
  }
  return out;
}

TEST(QJson2Pipeline, RegistryBuildsTheCodecWithItsRowGroupAndBackend) {
  kz9::MakeCodecOptions o;
  o.row_group = 100;
  o.block_backend = "zstd";
  kz9::CodecPtr codec = kz9::make_codec("qjson2", o);
  // The cast gives null when the registry built another type, and the ASSERT stops the test before
  // q is used. q only borrows the object, which codec owns.
  auto* q = dynamic_cast<qndjson_multi_codec::MultiTemplateJSON*>(codec.get());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->row_group(), std::optional<uint64_t>(100));
  EXPECT_EQ(q->block_backend, std::optional<std::string>("zstd"));
  EXPECT_FALSE(q->has_encode_streaming());
  EXPECT_FALSE(q->has_encode_lines());
}

TEST(QJson2Pipeline, CompressPassesTheGateAndDecompressesExactly) {
  base::TempDir dir("qjson2-pipe");
  std::string in = dir.path() + "/in.ndjson";
  std::string data = events(3000);
  base::write_file(in, data);
  // Both passes write to the same out path, so the trace names the backend that failed.
  for (const char* backend : {"auto", "zstd"}) {
    SCOPED_TRACE(backend);
    kz9::CompressOptions opt;
    opt.quiet = true;
    opt.keep_queryable = true;
    opt.row_group = 256;
    opt.block_backend = backend;
    std::string out = dir.path() + "/out.kz9";
    kz9::compress("qjson2", in, out, opt);
    EXPECT_EQ(kz9::kz9_codec_id(out), std::optional<int>(11));
    EXPECT_EQ(kz9::decompress_bytes(base::read_file(out)), data);
  }
}

}  // namespace
