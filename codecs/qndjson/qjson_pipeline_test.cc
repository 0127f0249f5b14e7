// The qjson codec through the registry and the compress pipelines: the
// verification gate accepts its containers and decompress restores them.
#include <gtest/gtest.h>

#include <string>

#include "codecs/qndjson/queryable_json.h"
#include "container/compress.h"
#include "container/compress_queryable.h"
#include "container/decompress.h"
#include "container/registry.h"
#include "core/files.h"

namespace {

// Every 50th object, from the first on, is followed by a line that is not JSON and so does not fit
// the template. For n = 2000 that makes 2040 lines, 40 of them checkpoints, so both rows and
// verbatim lines are exercised.
std::string events(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "{\"ts\": " + std::to_string(1700000000 + i * 3) + ", \"level\": \"" + (i % 7 ? "info" : "warn") +
           "\", \"ms\": " + std::to_string((i * 37) % 500) + "." + std::to_string(i % 10) + ", \"ok\": true}\n";
    if (i % 50 == 0) out += "# checkpoint " + std::to_string(i) + "\n";
  }
  return out;
}

TEST(QJsonPipeline, RegistryBuildsTheCodecWithItsRowGroupAndBackend) {
  kz9::MakeCodecOptions o;
  o.row_group = 100;
  o.block_backend = "zstd";
  kz9::CodecPtr codec = kz9::make_codec("qjson", o);
  // The row group and backend are read through the concrete type; the assertion stops the test
  // before a failed cast is dereferenced.
  auto* q = dynamic_cast<qndjson_codec::QueryableJSON*>(codec.get());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->row_group(), 100u);
  EXPECT_EQ(q->block_backend, std::optional<std::string>("zstd"));
  EXPECT_TRUE(q->has_encode_streaming());
}

TEST(QJsonPipeline, WholeFileAndStreamingCompressPassTheGateAndDecompressExactly) {
  base::TempDir dir("qjson-pipe");
  std::string in = dir.path() + "/in.ndjson";
  std::string data = events(2000);
  base::write_file(in, data);
  for (const char* backend : {"auto", "zstd"}) {
    // Names the backend in the message when a check inside the loop fails.
    SCOPED_TRACE(backend);
    kz9::CompressOptions opt;
    opt.quiet = true;
    opt.keep_queryable = true;
    // Neither 256 nor the 300 used for streaming divides 2000, so with every object stored as a
    // row the last group is partly filled: 208 rows here, 200 there.
    opt.row_group = 256;
    opt.block_backend = backend;
    std::string out = dir.path() + "/whole.kz9";
    kz9::compress("qjson", in, out, opt);
    EXPECT_EQ(kz9::kz9_codec_id(out), std::optional<int>(8));
    EXPECT_EQ(kz9::decompress_bytes(base::read_file(out)), data);
  }
  std::string out = dir.path() + "/stream.kz9";
  kz9::QueryableStreamOptions sopt;
  sopt.row_group = 300;
  kz9::compress_queryable_streaming("qjson", in, out, sopt);
  EXPECT_EQ(kz9::decompress_bytes(base::read_file(out)), data);
}

}  // namespace
