#include "container/compress_run.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "container/decompress.h"
#include "container/pipeline_test_codecs.h"
#include "container/registry.h"
#include "core/files.h"

namespace kz9 {
namespace {

using testing_codecs::Behaviour;
using testing_codecs::Shape;

class CompressRun : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }
  base::TempDir dir;
};

// The codec row and `stream` pick the pipeline; the record says what the
// file holds (its size, its codec byte) without the file being read, and
// the run prints nothing of its own.
TEST_F(CompressRun, ThePipelineFollowsTheCodecRowAndTheRecordDescribesTheFile) {
  const Bytes uniform(3000, 'a');  // the compact shape beats raw on it
  struct Case {
    const char* name;
    std::string domain;
    bool stream;
    Shape shape;
    bool in_memory;
    CompressForm form;
    int codec_id;
  };
  const Case cases[] = {
      {"whole file, structured kept", "log", false, Shape::kCompact, false, CompressForm::kWholeFile, CODEC_ID.at("log")},
      {"whole file, raw kept", "log", false, Shape::kBloat, false, CompressForm::kWholeFile, RAW_ID},
      {"whole file from memory", "log", false, Shape::kCompact, true, CompressForm::kWholeFile, CODEC_ID.at("log")},
      {"queryable codec, whole file", "qcolumnar", false, Shape::kCompact, false, CompressForm::kWholeFile,
       CODEC_ID.at("qcolumnar")},
      {"framed", "log", true, Shape::kCompact, false, CompressForm::kFramed, CODEC_ID.at("log")},
      {"framed from memory", "log", true, Shape::kCompact, true, CompressForm::kFramed, CODEC_ID.at("log")},
      {"bounded", "qcolumnar", true, Shape::kCompact, false, CompressForm::kBounded, CODEC_ID.at("qcolumnar")},
  };
  base::write_file(path("in.txt"), uniform);
  for (const Case& c : cases) {
    Behaviour b{c.shape};
    b.streaming = true;
    CompressOptions o;
    o.stream = c.stream;
    o.chunk_lines = 10;
    CompressInput in;
    in.path = path("in.txt");
    if (c.in_memory) {
      in.path.clear();
      in.bytes = uniform;
      in.name = "held";
    }
    testing::internal::CaptureStdout();
    const CompressResult r = run_compress(testing_codecs::factory(b), c.domain, std::move(in), path("out.kz9"), o);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
    const Bytes file = base::read_file(path("out.kz9"));
    EXPECT_EQ(r.form, c.form) << c.name;
    EXPECT_EQ(r.domain, c.domain) << c.name;
    EXPECT_EQ(r.codec_id, c.codec_id) << c.name;
    ASSERT_GT(file.size(), 4u) << c.name;
    EXPECT_EQ(static_cast<unsigned char>(file[4]), c.codec_id) << c.name;
    EXPECT_EQ(r.written, file.size()) << c.name;
    EXPECT_EQ(r.original, uniform.size()) << c.name;
    EXPECT_EQ(r.name, c.in_memory ? "held" : "in.txt") << c.name;
    EXPECT_TRUE(r.proven) << c.name;
  }
}

// A refused proof is a typed error for every pipeline, and the run prints
// nothing: whole-file and bounded runs leave the previous output as it
// was; a framed run keeps its exact output (the refused chunk stored raw)
// and its refusal shows the report before the refusal line.
TEST_F(CompressRun, ARefusedProofIsTypedAndWritesNothingUnproven) {
  const Bytes data = "one line\nanother line\n";
  base::write_file(path("in.txt"), data);
  struct Case {
    std::string domain;
    bool stream;
    const char* text_ends;
    bool framed;
  };
  const Case cases[] = {
      {"log", false, "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n", false},
      {"qcolumnar", true, "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n", false},
      {"log", true, "\n  !! REFUSING TO TRUST THIS OUTPUT\n", true},
  };
  for (const Case& c : cases) {
    const std::string label = c.domain + (c.stream ? " --stream" : "");
    base::write_file(path("out.kz9"), "previous archive");
    Behaviour b{Shape::kIdentity, /*corrupt_decode=*/true};
    b.streaming = true;
    CompressOptions o;
    o.stream = c.stream;
    CompressInput in;
    in.path = path("in.txt");
    std::optional<base::ProofRefused> refused;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
      run_compress(testing_codecs::factory(b), c.domain, std::move(in), path("out.kz9"), o);
    } catch (const base::ProofRefused& r) {
      refused = r;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << label;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << label;
    ASSERT_TRUE(refused) << label;
    EXPECT_TRUE(refused->text().ends_with(c.text_ends)) << label << ": " << refused->text();
    EXPECT_EQ(refused->text().starts_with("[log/stream] in.txt\n"), c.framed) << label << ": " << refused->text();
    EXPECT_FALSE(refused->to_stderr()) << label;
    if (c.framed) {
      EXPECT_EQ(decompress_bytes(base::read_file(path("out.kz9"))), data) << label;
    } else {
      EXPECT_EQ(base::read_file(path("out.kz9")), "previous archive") << label;
    }
  }
}

}  // namespace
}  // namespace kz9
