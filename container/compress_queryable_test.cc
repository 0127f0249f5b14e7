/*
 * Runs the bounded-memory compress end to end on files in a temporary folder, and feeds the
 * block-wise comparer behind its proof directly. Test codecs stand in where a case needs a bloated
 * encoding, a corrupt decode or a record of the options each build received; the last test uses
 * the real codec. Containers are read back and checked in parts against a digest and a stream set
 * computed separately from the same input.
 */
#include "container/compress_queryable.h"

#include <gtest/gtest.h>

#include "container/pack.h"
#include "container/pipeline_test_codecs.h"
#include "container/proof_gate.h"
#include "container/registry.h"
#include "core/files.h"
#include "core/sha256.h"

namespace kz9 {
namespace {

using testing_codecs::Behaviour;
using testing_codecs::Calls;
using testing_codecs::Shape;

// Googletest builds a new fixture for each test, so every test has its own folder and names such
// as "t.csv" can recur.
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
  // Both values differ from the defaults (no row group, ","), so the recorded options below can
  // tell the encoding codec from the verifier's.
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
  // The body lies between the 5-byte head (magic and codec id) and the trailer. pack() runs on its
  // own defaults here and the compress on those of QueryableStreamOptions, so changing one side
  // alone can break the equality.
  EXPECT_EQ(BytesView(file).substr(5, file.size() - 5 - INTEG_LEN), pack(mem.encode(path("t.csv"), {}).streams).blob);
  // The row group reaches the codec and its streaming encoder, not the verifier.
  ASSERT_EQ(calls.options.size(), 2u);
  // Build 0 is the encoder's; build 1 is the proof's, made from the domain name alone.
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
  // This content is a marker: both refused runs must leave it alone, which holds because the
  // output is touched only after the proof has passed.
  base::write_file(path("t.kz9"), "old");
  Behaviour no_streaming{Shape::kIdentity};
  EXPECT_THROW(compress_queryable_streaming_with(testing_codecs::factory(no_streaming), "qjson", path("t.csv"),
                                                 path("t.kz9"), {}),
               base::ValueError);
  Behaviour wrong{Shape::kIdentity, /*corrupt_decode=*/true};
  // With streaming on, this run gets past the check for an encoder and fails at the proof instead.
  wrong.streaming = true;
  testing::internal::CaptureStdout();
  try {
    compress_queryable_streaming_with(testing_codecs::factory(wrong), "qjson", path("t.csv"), path("t.kz9"), {});
    ADD_FAILURE() << "no refusal";
  } catch (const base::ProofRefused& r) {
    EXPECT_EQ(r.text(), "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(base::read_file(path("t.kz9")), "old");
  // An empty input that encodes reports "empty input".
  Behaviour ok{Shape::kIdentity};
  ok.streaming = true;
  testing::internal::CaptureStdout();
  // This run has to come last: it succeeds and replaces the marker checked above.
  compress_queryable_streaming_with(testing_codecs::factory(ok), "qjson", path("t.csv"), path("t.kz9"), {});
  EXPECT_NE(testing::internal::GetCapturedStdout().find(" bytes  (empty input)  [bounded-memory]"), std::string::npos);
}

// The proof reads the input again in blocks as the decoder's pieces
// arrive: pieces and blocks cut the bytes in different places.
TEST_F(QueryableStream, TheProofComparesPiecesWithTheInputAcrossManyReadBlocks) {
  struct Case {
    const char* name;
    Bytes file;
    std::vector<Bytes> pieces;
    bool same;
  };
  const Bytes text = "alpha,1\nbeta,22\ngamma,3\ndelta,4\n";  // 32 bytes: ten blocks of 3 and a short one
  // An output of 31 bytes ends inside the short last block, one of 30 exactly after the tenth full
  // block. In both, every byte fed matches, so it is finish() that has to notice the input left
  // over.
  const Case cases[] = {
      {"same, one piece", text, {text}, true},
      {"same, pieces across blocks", text, {text.substr(0, 1), text.substr(1, 13), "", text.substr(14)}, true},
      {"same, piece per byte", text, [&] {
         std::vector<Bytes> v;
         for (char c : text) v.emplace_back(1, c);
         return v;
       }(), true},
      {"last byte differs", text, {text.substr(0, 20), text.substr(20, 11) + "!"}, false},
      {"first byte differs", text, {"A" + text.substr(1)}, false},
      {"output stops short", text, {text.substr(0, 31)}, false},
      {"output stops at a block end", text, {text.substr(0, 30)}, false},
      {"output runs on", text, {text, "x"}, false},
      {"empty input, no output", "", {}, true},
      {"empty input, empty piece", "", {""}, true},
      {"empty input, output", "", {"\n"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::write_file(path("in"), c.file);
    FileComparer cmp(path("in"), 3);
    for (const Bytes& p : c.pieces) cmp.feed(p);
    ASSERT_EQ(cmp.finish(), c.same);
    // The digest and byte count are checked only after a match, the same condition under which the
    // compress uses them for its trailer and record.
    if (c.same) {
      EXPECT_EQ(cmp.digest(), base::sha256(c.file));
      EXPECT_EQ(cmp.bytes_read(), c.file.size());
    }
  }
  EXPECT_THROW(FileComparer(path("missing")), base::FileNotFoundError);
}

// A real queryable codec hands its output on in many pieces; the container
// is the one the whole-output proof made (same stream set, same digest).
TEST_F(QueryableStream, ProvesAnOutputOfManyPiecesAgainstTheInput) {
  Bytes data = "ts,site,temp\n";
  // Rows are added until the text reaches 3 MiB, so that the decoder has several pieces to
  // deliver; row 1, for example, is "1700000003,s119,16.1".
  for (int i = 0; data.size() < (3u << 20); ++i)
    data += std::to_string(1700000000 + 3 * i) + ",s" + std::to_string(i * 7919 % 200) + "," +
            std::to_string(15 + i % 10) + "." + std::to_string(i % 100) + "\n";
  base::write_file(path("t.csv"), data);
  QueryableStreamOptions o;
  o.quiet = true;
  o.preset = 1;
  const uint64_t n = compress_queryable_streaming("qcolumnar", path("t.csv"), path("t.kz9"), o);
  const Bytes file = base::read_file(path("t.kz9"));
  EXPECT_EQ(n, file.size());
  EXPECT_EQ(file.substr(file.size() - INTEG_LEN), base::sha256(data) + Bytes(INTEG_MAGIC));
  CodecPtr codec = make_codec("qcolumnar", {});
  StreamSet streams = unpack(file, MAGIC.size() + 1);
  // Preset 1 and B_XZ repeat the settings of the run above, as the packed bytes depend on them.
  EXPECT_EQ(BytesView(file).substr(MAGIC.size() + 1, file.size() - MAGIC.size() - 1 - INTEG_LEN),
            pack(codec->encode(path("t.csv")).streams, 1, B_XZ, codec->stored_streams).blob);
  size_t pieces = 0;
  Bytes back;
  codec->decode_into(streams, [&](BytesView p) {
    ++pieces;
    back += p;
  });
  // Guards the premise of the test: a decoder that gave one single piece would pass the equality
  // below without exercising a piecewise proof.
  EXPECT_GE(pieces, 3u);
  EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace kz9
