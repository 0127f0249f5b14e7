/*
 * Runs the framed pipeline on small inputs and takes the resulting containers apart again. The
 * fixture's run() feeds the data from a file or through a byte source with tiny reads and keeps
 * the report; walk() then parses the container by hand, so the layout is checked independently of
 * the product's own decompressor. Most cases use a test codec whose Behaviour sets the size of its
 * output, a wrong decode or a failure part-way. The last test instead goes through the registered
 * ssh codec and decompress().
 */
#include "container/compress_stream.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "container/backends.h"
#include "container/decompress.h"
#include "container/pack.h"
#include "container/pipeline_test_codecs.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/varint.h"

namespace kz9 {
namespace {

using testing_codecs::Behaviour;
using testing_codecs::Shape;

// The frames of a framed container, decoded with the test codec.
struct Walked {
  // The chunk size as the header states it, not the number of lines actually found in a frame.
  uint64_t chunk_field = 0;
  std::vector<Bytes> chunks;  // decoded content of each frame
  std::vector<bool> raw;      // frame kind
  Bytes digest;
};

// Reads the header, then length-prefixed frames up to the trailer, whose place is counted back
// from the end of the file. It uses EXPECT rather than ASSERT because gtest's fatal assertions
// need a function that returns void.
Walked walk(const Bytes& file) {
  Walked w;
  EXPECT_EQ(file.substr(0, 4), Bytes(MAGIC_STREAM));
  // Skips the four magic bytes and the codec byte; the chunk size follows as a varint.
  size_t pos = 5;
  auto [chunk, p] = base::decode_varint(file, pos);
  w.chunk_field = static_cast<uint64_t>(chunk);
  pos = p;
  const size_t end = file.size() - INTEG_LEN;
  testing_codecs::TestCodec decoder({}, nullptr);
  while (pos < end) {
    auto [n, q] = base::decode_varint(file, pos);
    // `q` is the offset just past the length varint, so the frame covers bytes q to q + n.
    BytesView frame = BytesView(file).substr(q, static_cast<size_t>(n));
    pos = q + static_cast<size_t>(n);
    bool raw = frame[0] == 0x01;
    w.raw.push_back(raw);
    // A raw frame is the kind byte, the backend byte and the payload, hence substr(2). A
    // structured one has its packed body right after the kind byte, hence the offset 1.
    w.chunks.push_back(raw ? _backend_decompress(frame.substr(2), static_cast<uint8_t>(frame[1]))
                           : decoder.decode(unpack(frame, 1)));
  }
  // A wrong length would carry the position past the trailer's start instead of landing on it.
  EXPECT_EQ(pos, end);
  w.digest = file.substr(end, 32);
  EXPECT_EQ(file.substr(end + 32), Bytes(INTEG_MAGIC));
  return w;
}

class CompressStream : public testing::Test {
 protected:
  std::string path(const std::string& n) const { return dir.path() + "/" + n; }
  // Runs the pipeline on `data` (from a file, or through a byte source that
  // hands out 3 bytes per read) and returns the printed report.
  std::string run(const std::string& data, StreamOptions o, Behaviour b = {}, bool as_stream = false,
                  const std::string& domain = "log") {
    // Written even when the byte source is used, so the folder holds the same two files either way
    // and entries() can expect 2.
    base::write_file(path("in.log"), data);
    // Reads of three bytes make lines and chunks straddle block borders: "a\nb\nc\n" arrives as
    // "a\nb" and "\nc\n".
    MemorySource src(data, 3);
    testing::internal::CaptureStdout();
    try {
      result = compress_stream_with(testing_codecs::factory(b), domain,
                                    as_stream ? std::nullopt : std::optional<std::string>(path("in.log")),
                                    as_stream ? &src : nullptr, path("out.kz9"), o);
    } catch (...) {
      // The capture has to be ended on this path too, or the next CaptureStdout would find one
      // still active. The text is kept in `report`, so a test can look at it after catching the
      // error.
      report = testing::internal::GetCapturedStdout();
      throw;
    }
    return report = testing::internal::GetCapturedStdout();
  }
  // Counts what lies directly in the test's folder; a temporary file left behind would raise it.
  size_t entries() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir.path()), {}));
  }
  base::TempDir dir;
  uint64_t result = 0;
  std::string report;
};

TEST_F(CompressStream, ChunksAndFrames) {
  struct Case {
    const char* name;
    std::string data;
    int64_t chunk_lines;
    // The expected content of each frame, in order; joined, they give back `data`.
    std::vector<std::string> chunks;
  };
  const std::vector<Case> cases = {
      {"last chunk holds the rest", "a\nb\nc\nd\ne\nf\ng\n", 3, {"a\nb\nc\n", "d\ne\nf\n", "g\n"}},
      {"exact multiple, no empty frame", "a\nb\nc\nd\n", 2, {"a\nb\n", "c\nd\n"}},
      {"no final newline", "a\nb\nc", 2, {"a\nb\n", "c"}},
      {"no newline at all", "abc", 5, {"abc"}},
      {"zero means one line per chunk", "x\n\ny\r\n", 0, {"x\n", "\n", "y\r\n"}},
      {"one line per chunk", "p\nq", 1, {"p\n", "q"}},
      {"empty input has no frames", "", 500000, {}},
  };
  for (bool as_stream : {false, true}) {
    for (const auto& c : cases) {
      StreamOptions o;
      o.chunk_lines = c.chunk_lines;
      std::string out = run(c.data, o, {}, as_stream);
      Bytes file = base::read_file(path("out.kz9"));
      EXPECT_EQ(result, file.size()) << c.name;
      Walked w = walk(file);
      // For the case with chunk size 0 the field must read 0, even though the input is cut after
      // every line.
      EXPECT_EQ(w.chunk_field, static_cast<uint64_t>(c.chunk_lines)) << c.name;
      EXPECT_EQ(w.chunks, std::vector<Bytes>(c.chunks.begin(), c.chunks.end())) << c.name;
      EXPECT_EQ(w.digest, base::sha256(c.data)) << c.name;
      EXPECT_EQ(out.substr(0, out.find('\n')), as_stream ? "[log/stream] stream" : "[log/stream] in.log") << c.name;
      EXPECT_NE(out.find(std::to_string(c.chunks.size()) + " frames x "), std::string::npos) << out;
      EXPECT_NE(out.find("LOSSLESS (byte-for-byte): True   ("), std::string::npos) << out;
      if (c.data.empty()) {
        // With no frames only header and trailer remain: 4 magic bytes, 1 codec byte and 3 for the
        // varint of 500000 make 8, and the 32-byte digest with its 4-byte end mark makes 36.
        EXPECT_EQ(file.size(), 44u);
        EXPECT_NE(out.find("bytes  (empty input)\n"), std::string::npos) << out;
      }
    }
  }
  EXPECT_EQ(entries(), 2u);  // in.log and out.kz9: no temporary file left
}

TEST_F(CompressStream, FrameKindFollowsSizeAndLabel) {
  StreamOptions o;
  o.chunk_lines = 1;
  o.label = "feed";
  o.backend = B_STORED;  // sizes then follow the stream bytes exactly
  // Compact frames beat raw; bloated ones lose to it.
  run(std::string(300, 'a'), o, {Shape::kCompact});
  // 300 letters without a newline are a single line, so there is one frame, and it stays
  // structured.
  EXPECT_EQ(walk(base::read_file(path("out.kz9"))).raw, std::vector<bool>{false});
  std::string out = run("x\ny\n", o, {Shape::kBloat});
  // Two lines at one line per chunk give two frames, both raw because the bloated body is the
  // longer.
  EXPECT_EQ(walk(base::read_file(path("out.kz9"))).raw, (std::vector<bool>{true, true}));
  EXPECT_EQ(out.substr(0, out.find('\n')), "[log/stream] feed");
  EXPECT_NE(out.find("(2 frames x 1 lines, 2 raw-fallback)"), std::string::npos) << out;
}

// Three lines at two per chunk make two frames. With the decode corrupted neither can be proven,
// so both must be raw whatever their sizes, and joined they must still equal the input.
TEST_F(CompressStream, FailedProofWritesRawFramesAndRefuses) {
  StreamOptions o;
  o.chunk_lines = 2;
  const std::string data = "aaaa\naaaa\nbbbb\n";
  // The run prints nothing of its own: the refusal carries the report and
  // then the refusal line, for the program to show.
  try {
    run(data, o, {Shape::kCompact, /*corrupt_decode=*/true});
    FAIL() << "no refusal";
  } catch (const base::ProofRefused& r) {
    EXPECT_EQ(r.status(), 2);
    EXPECT_FALSE(r.to_stderr());
    EXPECT_NE(r.text().find("LOSSLESS (byte-for-byte): False"), std::string::npos) << r.text();
    EXPECT_TRUE(r.text().ends_with("\n  !! REFUSING TO TRUST THIS OUTPUT\n")) << r.text();
  }
  // run() stored the captured output before passing the exception on, so this sees what was
  // printed up to the refusal.
  EXPECT_EQ(report, "");
  Walked w = walk(base::read_file(path("out.kz9")));
  EXPECT_EQ(w.raw, (std::vector<bool>{true, true}));
  Bytes joined;
  for (const auto& c : w.chunks) joined += c;
  EXPECT_EQ(joined, data);
}

TEST_F(CompressStream, FailuresLeaveAnExistingOutputAndNoLeftovers) {
  struct Case {
    const char* name;
    std::string domain;
    int fail_after;
    bool missing_input;
    int64_t chunk_lines;
  };
  // The first case fails after one chunk, when a frame has already gone into the temporary file;
  // the others fail before any chunk is read.
  const std::vector<Case> cases = {
      {"codec fails mid-way", "log", 1, false, 1},
      {"input missing", "log", -1, true, 1},
      {"domain not streamable", "qjson", -1, false, 1},
      {"negative chunk size", "log", -1, false, -1},
  };
  for (const auto& c : cases) {
    base::write_file(path("out.kz9"), "old archive");
    // in.log is rewritten in the missing-input case as well, which names another path, so two
    // entries are right for every case.
    base::write_file(path("in.log"), "a\nb\nc\n");
    StreamOptions o;
    o.chunk_lines = c.chunk_lines;
    Behaviour b;
    b.fail_after_chunks = c.fail_after;
    const std::string in = c.missing_input ? path("missing.log") : path("in.log");
    testing::internal::CaptureStdout();
    EXPECT_THROW(compress_stream_with(testing_codecs::factory(b), c.domain, in, nullptr, path("out.kz9"), o),
                 base::Error)
        << c.name;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(base::read_file(path("out.kz9")), "old archive") << c.name;
    EXPECT_EQ(entries(), 2u) << c.name;  // in.log and out.kz9 only
  }
  try {
    compress_stream("qjson", path("in.log"), path("o2.kz9"));
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(), "domain 'qjson' does not support streaming (use ['columnar', 'json', 'log', 'ssh', 'vcf'])");
  }
  // Also catches a call that did not throw at all, since it would have created this file.
  EXPECT_FALSE(base::path_exists(path("o2.kz9")));
}

TEST_F(CompressStream, OutputOntoItsInputIsRefused) {
  base::write_file(path("in.log"), "keep me\n");
  // The extra "/./" makes the two paths differ as text while naming the same file, so comparing
  // strings would not be enough to pass.
  EXPECT_THROW(compress_stream("log", path("in.log"), dir.path() + "/./in.log"), base::ValueError);
  EXPECT_EQ(base::read_file(path("in.log")), "keep me\n");
}

TEST_F(CompressStream, SshRoundTripThroughDecompress) {
  const std::string sample = std::string(KZ9_SOURCE_DIR) + "/samples/sshd.log";
  // Each backend must give the sample back byte for byte, as the choice affects both the
  // structured streams and the raw frames.
  for (int backend : {B_XZ, B_ZSTD, B_STORED}) {
    StreamOptions o;
    o.chunk_lines = 64;
    o.backend = backend;
    testing::internal::CaptureStdout();
    compress_stream("ssh", sample, path("ssh.kz9"), o);
    decompress(path("ssh.kz9"), path("back.log"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(base::read_file(path("back.log")), base::read_file(sample)) << backend;
  }
}

}  // namespace
}  // namespace kz9
