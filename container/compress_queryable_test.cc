#include "container/compress_queryable.h"

#include <gtest/gtest.h>

#include "container/pack.h"
#include "container/pipeline_test_codecs.h"
#include "core/files.h"
#include "core/sha256.h"

namespace kz9 {
namespace {

using testing_codecs::Behaviour;
using testing_codecs::Calls;
using testing_codecs::Shape;

class QueryableStream : public testing::Test {
 protected:
  std::string path(const std::string& n) const { return dir.path() + "/" + n; }
  base::TempDir dir;
};

TEST_F(QueryableStream, WritesTheQueryableContainerWhateverItsSize) {
  const std::string data = "x,y\n1,2\n3,4\n";
  base::write_file(path("t.csv"), data);
  Calls calls;
  Behaviour b{Shape::kBloat};  // raw would be far smaller; no raw alternative here
  b.streaming = true;
  QueryableStreamOptions o;
  o.row_group = 2;
  o.delimiter = ";";
  testing::internal::CaptureStdout();
  uint64_t n = compress_queryable_streaming_with(testing_codecs::factory(b, &calls), "qcolumnar", path("t.csv"),
                                                 path("t.kz9"), o);
  std::string out = testing::internal::GetCapturedStdout();
  Bytes file = base::read_file(path("t.kz9"));
  EXPECT_EQ(n, file.size());
  EXPECT_EQ(file.substr(0, 5), Bytes(MAGIC) + Bytes(1, '\x07'));
  EXPECT_EQ(file.substr(file.size() - INTEG_LEN), base::sha256(data) + Bytes(INTEG_MAGIC));
  // The packed body is the stream set of the in-memory encoder.
  testing_codecs::TestCodec mem(b, nullptr);
  EXPECT_EQ(BytesView(file).substr(5, file.size() - 5 - INTEG_LEN), pack(mem.encode(path("t.csv"), {}).streams).blob);
  // The row group reaches the codec and its streaming encoder, not the verifier.
  ASSERT_EQ(calls.options.size(), 2u);
  EXPECT_EQ(calls.options[0].row_group, 2u);
  EXPECT_EQ(calls.options[0].delimiter, ";");
  EXPECT_FALSE(calls.options[1].row_group.has_value());
  EXPECT_EQ(calls.options[1].delimiter, ",");
  EXPECT_EQ(calls.streaming_row_groups, (std::vector<std::optional<uint64_t>>{2}));
  EXPECT_EQ(out.substr(0, out.find('\n')), "[qcolumnar stream] t.csv");
  EXPECT_NE(out.find("% of original)  [bounded-memory]\n  stats    : {'bytes': 12, 'streaming': True}\n"),
            std::string::npos)
      << out;
}

TEST_F(QueryableStream, RefusalsWriteNothing) {
  base::write_file(path("t.csv"), "");
  base::write_file(path("t.kz9"), "old");
  Behaviour no_streaming{Shape::kIdentity};
  EXPECT_THROW(compress_queryable_streaming_with(testing_codecs::factory(no_streaming), "qjson", path("t.csv"),
                                                 path("t.kz9"), {}),
               base::ValueError);
  Behaviour wrong{Shape::kIdentity, /*corrupt_decode=*/true};
  wrong.streaming = true;
  testing::internal::CaptureStdout();
  try {
    compress_queryable_streaming_with(testing_codecs::factory(wrong), "qjson", path("t.csv"), path("t.kz9"), {});
    ADD_FAILURE() << "no exit request";
  } catch (const base::ExitRequest& r) {
    EXPECT_EQ(r.status, 2);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n");
  EXPECT_EQ(base::read_file(path("t.kz9")), "old");
  // An empty input that encodes reports "empty input".
  Behaviour ok{Shape::kIdentity};
  ok.streaming = true;
  testing::internal::CaptureStdout();
  compress_queryable_streaming_with(testing_codecs::factory(ok), "qjson", path("t.csv"), path("t.kz9"), {});
  EXPECT_NE(testing::internal::GetCapturedStdout().find(" bytes  (empty input)  [bounded-memory]"), std::string::npos);
}

}  // namespace
}  // namespace kz9
