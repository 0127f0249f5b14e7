#include "container/compress.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "container/backends.h"
#include "container/decompress.h"
#include "container/pipeline_test_codecs.h"
#include "core/files.h"
#include "core/sha256.h"

namespace kz9 {
namespace {

using testing_codecs::Behaviour;
using testing_codecs::Calls;
using testing_codecs::Shape;

class Compress : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }
  std::string input(const std::string& data) {
    base::write_file(path("in.txt"), data);
    return path("in.txt");
  }
  // Runs compress_with and returns its printed lines.
  std::string run(const CodecFactory& f, const std::string& domain, const std::string& in, const CompressOptions& o,
                  uint64_t* written = nullptr) {
    testing::internal::CaptureStdout();
    try {
      uint64_t n = compress_with(f, domain, in, path("out.kz9"), o);
      if (written) *written = n;
    } catch (...) {
      testing::internal::GetCapturedStdout();
      throw;
    }
    return testing::internal::GetCapturedStdout();
  }
  base::TempDir dir;
};

void expect_trailer(const Bytes& file, const Bytes& original) {
  ASSERT_GE(file.size(), INTEG_LEN);
  EXPECT_EQ(file.substr(file.size() - INTEG_LEN), base::sha256(original) + Bytes(INTEG_MAGIC));
}

TEST_F(Compress, ChoiceRule) {
  struct Case {
    const char* name;
    Shape shape;
    std::string domain;
    bool keep_queryable, quiet;
    int backend;
    int id_byte;              // codec id byte written
    std::string method_part;  // in report line 3 ("" when quiet)
    bool note;
  };
  const std::string data(20000, 'a');
  const std::vector<Case> cases = {
      {"structured smaller", Shape::kCompact, "log", false, false, B_XZ, 3, "[log transform]", false},
      {"raw smaller", Shape::kBloat, "log", false, false, B_XZ, RAW_ID, "[RAW-LZMA fallback]", false},
      {"keep_queryable ignored off queryable domains", Shape::kBloat, "log", true, false, B_XZ, RAW_ID, "[RAW-LZMA fallback]", false},
      {"queryable raw prints the note", Shape::kBloat, "qjson", false, false, B_XZ, RAW_ID, "[RAW-LZMA fallback]", true},
      {"queryable kept", Shape::kBloat, "qcolumnar", true, false, B_XZ, 7, "[qcolumnar transform (kept queryable; raw would be ", false},
      {"quiet prints nothing", Shape::kBloat, "qjson2", false, true, B_XZ, RAW_ID, "", false},
      {"zstd raw keeps its label", Shape::kBloat, "log", false, false, B_ZSTD, RAW_ID, "[RAW-LZMA fallback]", false},
  };
  for (const auto& c : cases) {
    CompressOptions o;
    o.keep_queryable = c.keep_queryable;
    o.quiet = c.quiet;
    o.backend = c.backend;
    uint64_t written = 0;
    std::string out = run(testing_codecs::factory({c.shape}), c.domain, input(data), o, &written);
    Bytes file = base::read_file(path("out.kz9"));
    EXPECT_EQ(written, file.size()) << c.name;
    EXPECT_EQ(file.substr(0, 4), Bytes(MAGIC)) << c.name;
    EXPECT_EQ(static_cast<uint8_t>(file[4]), c.id_byte) << c.name;
    if (c.id_byte == RAW_ID) {
      EXPECT_EQ(static_cast<uint8_t>(file[5]), c.backend) << c.name;
    }
    expect_trailer(file, data);
    if (c.quiet) {
      EXPECT_EQ(out, "") << c.name;
      continue;
    }
    EXPECT_NE(out.find(c.method_part), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(out.rfind("  note: RAW fallback won on size", 0) == 0, c.note) << c.name << "\n" << out;
    EXPECT_NE(out.find("[" + c.domain + "] in.txt\n  original :         20,000 bytes\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  vs structured "), std::string::npos);
    EXPECT_NE(out.find("  stats    : {'bytes': 20000}\n  LOSSLESS (byte-for-byte): True   ("), std::string::npos) << out;
  }
}

TEST_F(Compress, RawContainerDecodesAndMatchesPlainXz) {
  // With the raw container chosen, the file is exactly xz of the input plus
  // the 6-byte raw header and the 36-byte trailer; a structured winner is
  // smaller still. So nothing is ever more than 42 bytes over xz -9.
  const std::string data = testing_codecs::noise(3000) + std::string(3000, 'z');
  for (Shape shape : {Shape::kBloat, Shape::kCompact, Shape::kIdentity}) {
    uint64_t written = 0;
    run(testing_codecs::factory({shape}), "log", input(data), {}, &written);
    EXPECT_LE(written, _backend_compress(data, B_XZ, 9).size() + 42);
  }
  run(testing_codecs::factory({Shape::kBloat}), "log", input(data), {});
  testing::internal::CaptureStdout();
  decompress(path("out.kz9"), path("back.txt"));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(base::read_file(path("back.txt")), data);
}

TEST_F(Compress, EmptyInputReport) {
  std::string out = run(testing_codecs::factory({Shape::kIdentity}), "log", input(""), {});
  EXPECT_NE(out.find(" bytes  (empty input)  ["), std::string::npos) << out;
}

// A refused proof raises the typed refusal and prints nothing: the text
// and its stream (the report's: standard error when the archive goes to
// standard output) are the program's to show. Nothing is written.
TEST_F(Compress, MismatchIsRefusedAndNothingIsWritten) {
  for (const bool to_stdout : {false, true}) {
    base::write_file(path("out.kz9"), "previous archive");
    CompressOptions o;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::optional<base::ProofRefused> refused;
    try {
      compress_with(testing_codecs::factory({Shape::kIdentity, /*corrupt_decode=*/true}), "log", input("hello\n"),
                    to_stdout ? "-" : path("out.kz9"), o);
    } catch (const base::ProofRefused& r) {
      refused = r;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(refused) << to_stdout;
    EXPECT_EQ(refused->text(), std::string(REFUSAL_MISMATCH_LINE) + "\n");
    EXPECT_EQ(refused->to_stderr(), to_stdout);
    EXPECT_EQ(refused->status(), 2);
    EXPECT_EQ(base::read_file(path("out.kz9")), "previous archive");
  }
}

// A line limit keeps the input's first lines as `head -n N` gives them,
// and the proof holds the archive to that: a cut that loses the last kept
// line's newline is refused, whatever the codec decodes.
TEST_F(Compress, ALineLimitIsProvenAgainstTheFirstLinesAsWritten) {
  const std::string in = input("line one 1\nline two 2\nline three 3\nline four 4");
  const Bytes head2 = "line one 1\nline two 2\n";
  CompressOptions o;
  o.max_lines = 2;
  Behaviour faulty;
  faulty.cut_without_newline = true;
  base::write_file(path("out.kz9"), "previous archive");
  try {
    run(testing_codecs::factory(faulty), "log", in, o);
    ADD_FAILURE() << "a cut without the last newline was written";
  } catch (const base::ProofRefused& r) {
    EXPECT_EQ(r.text(), std::string(REFUSAL_MISMATCH_LINE) + "\n");
  }
  EXPECT_EQ(base::read_file(path("out.kz9")), "previous archive");
  // A codec that keeps the file whole under a limit archives it all, and
  // says so.
  std::string printed = run(testing_codecs::factory({}), "log", in, o);
  EXPECT_NE(printed.find("LOSSLESS (byte-for-byte): True"), std::string::npos) << printed;
  EXPECT_EQ(decompress_bytes(base::read_file(path("out.kz9"))), base::read_file(in));
  // The registry's line codecs cut as `head -n 2` does.
  for (const char* domain : {"log", "ssh", "columnar"}) {
    printed = run(registry_codec_factory(), domain, in, o);
    EXPECT_EQ(decompress_bytes(base::read_file(path("out.kz9"))), head2) << domain;
    EXPECT_NE(printed.find("scope    : first 2 of 4 lines"), std::string::npos) << domain << printed;
  }
}

// The raw alternative runs on its own thread from the start, or comes
// started by the caller: whatever the order, the container and the report
// are those of the one-thread run, a raw alternative of other bytes or
// settings is never taken, and a failing side leaves nothing running and
// nothing written.
TEST_F(Compress, RawAlternativeStartedAheadGivesTheSameContainer) {
  const Bytes data = testing_codecs::noise(200000);  // raw wins against the bloated form
  const Bytes other = base::noise_bytes(100000, 7) + data.substr(100000);
  const auto f = testing_codecs::factory({Shape::kBloat});
  CompressOptions o;
  o.quiet = true;
  auto run_bytes = [&](RawAlternative raw) {
    CompressResult r = compress_bytes(f, "log", data, "in.txt", path("out.kz9"), o, std::move(raw));
    return std::make_pair(r, base::read_file(path("out.kz9")));
  };
  const auto [alone, alone_file] = run_bytes({});
  EXPECT_EQ(alone.method, "RAW-LZMA fallback");
  EXPECT_EQ(alone.raw_size, MAGIC.size() + 2 + _backend_compress(data, B_XZ, 9).size());

  struct Case {
    const char* what;
    BytesView of;
    int preset;
  };
  const Case cases[] = {
      {"the same input", data, 9},
      {"other bytes of the same size", other, 9},
      {"a prefix of the input", BytesView(data).substr(0, 1000), 9},
      {"another preset", data, 1},
  };
  for (const Case& c : cases) {
    CompressOptions ro = o;
    ro.preset = c.preset;
    RawAlternative raw = start_raw_alternative(c.of, ro);
    const auto [r, file] = run_bytes(std::move(raw));
    EXPECT_TRUE(file == alone_file) << c.what;
    EXPECT_EQ(r.raw_size, alone.raw_size) << c.what;
    EXPECT_EQ(r.structured_size, alone.structured_size) << c.what;
  }
}

TEST_F(Compress, FailuresBesideTheRawAlternativeLeaveNothingBehind) {
  CompressOptions o;
  o.quiet = true;
  const Bytes data = testing_codecs::noise(300000);
  for (bool started_ahead : {false, true}) {
    base::write_file(path("out.kz9"), "previous archive");
    // Refused proof: the refusal comes after the raw thread is done.
    RawAlternative raw = started_ahead ? start_raw_alternative(data, o) : RawAlternative{};
    EXPECT_THROW(compress_bytes(testing_codecs::factory({Shape::kIdentity, /*corrupt_decode=*/true}), "log", data,
                                "in.txt", path("out.kz9"), o, std::move(raw)),
                 base::ProofRefused)
        << started_ahead;
    // A failing encode passes its own error.
    Behaviour failing;
    failing.fail_encode_bytes = true;
    raw = started_ahead ? start_raw_alternative(data, o) : RawAlternative{};
    EXPECT_THROW(compress_bytes(testing_codecs::factory(failing), "log", data, "in.txt", path("out.kz9"), o,
                                std::move(raw)),
                 base::ValueError);
    // A raw alternative that fails (an xz preset out of range) passes its
    // error once the structured side, whose streams are all stored, is done.
    CompressOptions bad = o;
    bad.preset = 10;
    const Bytes uniform(300000, 'a');
    EXPECT_THROW(compress_bytes(testing_codecs::factory({Shape::kCompact}), "log", uniform, "in.txt", path("out.kz9"),
                                bad, started_ahead ? start_raw_alternative(uniform, bad) : RawAlternative{}),
                 base::LZMAError);
    EXPECT_EQ(base::read_file(path("out.kz9")), "previous archive") << started_ahead;
  }
}

TEST_F(Compress, RawAlternativeStartsOnlyWhenThePolicyAllows) {
  const Bytes data = "some input\n";
  CompressOptions o;
  o.preset = 1;
  struct RestoreWorkers {
    const char* saved = std::getenv("KZ9_ENCODE_WORKERS");
    std::string value = saved ? saved : "";
    ~RestoreWorkers() { saved ? setenv("KZ9_ENCODE_WORKERS", value.c_str(), 1) : unsetenv("KZ9_ENCODE_WORKERS"); }
  } restore;
  setenv("KZ9_ENCODE_WORKERS", "1", 1);
  EXPECT_FALSE(start_raw_alternative(data, o).payload.valid());
  setenv("KZ9_ENCODE_WORKERS", "2", 1);
  if (extra_encode_threads() > 0) {  // free memory holds a second encoder
    RawAlternative raw = start_raw_alternative(data, o);
    ASSERT_TRUE(raw.payload.valid());
    EXPECT_EQ(raw.payload.get(), _backend_compress(data, B_XZ, 1));
  }
  // Encoders beside it that free memory cannot hold: not started.
  EXPECT_FALSE(start_raw_alternative(data, o, uint64_t{1} << 60).payload.valid());
}

TEST_F(Compress, PriorEncodeOfTheSameRunStandsInAndIsStillProven) {
  Bytes data;
  for (int i = 0; i < 500; ++i) data += "line " + std::to_string(i % 37) + " of the log\n";
  CompressOptions o;
  o.quiet = true;
  compress_bytes(testing_codecs::factory({Shape::kIdentity}), "log", data, "in", path("plain.kz9"), o);
  // The encoding codec fails if asked: a run that takes the prior encode
  // never asks it.
  Behaviour no_encode;
  no_encode.fail_encode_bytes = true;
  const CodecFactory f = testing_codecs::factory(no_encode);
  auto prior = [&](const Bytes& decodes_to) {
    PriorEncode p;
    p.domain = "log";
    p.options = codec_options(o);
    p.input = data;
    p.result.streams.set("data", decodes_to);
    p.ready["data"] = {B_XZ, 6, _backend_compress(decodes_to, B_XZ, 6)};  // as a preset-6 trial packed it
    return p;
  };
  compress_bytes(f, "log", data, "in", path("out.kz9"), o, {}, prior(data));
  EXPECT_EQ(base::read_file(path("out.kz9")), base::read_file(path("plain.kz9")));

  // Another domain, other codec options or other bytes: encoded afresh.
  PriorEncode other_domain = prior(data);
  other_domain.domain = "ssh";
  PriorEncode other_options = prior(data);
  other_options.options.delimiter = ";";
  const Bytes copy = data;
  PriorEncode other_bytes = prior(data);
  other_bytes.input = copy;
  for (PriorEncode* p : {&other_domain, &other_options, &other_bytes})
    EXPECT_THROW(compress_bytes(f, "log", data, "in", path("out.kz9"), o, {}, std::move(*p)), base::ValueError);

  // A prior encode that does not decode to the input is refused by the proof.
  base::write_file(path("out.kz9"), "previous archive");
  EXPECT_THROW(compress_bytes(f, "log", data, "in", path("out.kz9"), o, {}, prior(data + "x")), base::ProofRefused);
  EXPECT_EQ(base::read_file(path("out.kz9")), "previous archive");
}

TEST_F(Compress, VerifierIsBuiltFromTheDomainAlone) {
  Calls calls;
  CompressOptions o;
  o.quiet = true;
  o.delimiter = ";";
  o.quote_aware = true;
  o.template_csv = "t.csv";
  o.row_group = 7;
  o.bloom = true;
  o.block_backend = "zstd";
  run(testing_codecs::factory({Shape::kIdentity}, &calls), "qcolumnar", input("a;b\n"), o);
  ASSERT_EQ(calls.options.size(), 2u);
  const MakeCodecOptions& enc = calls.options[0];
  EXPECT_EQ(enc.delimiter, ";");
  EXPECT_TRUE(enc.quote_aware && enc.bloom);
  EXPECT_EQ(enc.template_csv, "t.csv");
  EXPECT_EQ(enc.row_group, 7u);
  EXPECT_EQ(enc.block_backend, "zstd");
  const MakeCodecOptions& ver = calls.options[1];
  EXPECT_EQ(ver.delimiter, ",");
  EXPECT_FALSE(ver.quote_aware || ver.bloom || ver.template_csv || ver.row_group);
  EXPECT_EQ(ver.block_backend, "auto");
}

TEST_F(Compress, RegistryFailuresLeaveTheOutputAlone) {
  base::write_file(path("out.kz9"), "keep");
  EXPECT_THROW(compress("no-such-domain", input("x"), path("out.kz9")), base::ValueError);
  EXPECT_THROW(compress("ssh", path("missing.log"), path("out.kz9")), base::OSError);
  EXPECT_EQ(base::read_file(path("out.kz9")), "keep");
}

TEST_F(Compress, SshSampleRoundTripsThroughDecompress) {
  const std::string sample = std::string(KZ9_SOURCE_DIR) + "/samples/sshd.log";
  for (int backend : {B_XZ, B_ZSTD}) {
    CompressOptions o;
    o.backend = backend;
    o.quiet = true;
    uint64_t n = compress("ssh", sample, path("ssh.kz9"), o);
    EXPECT_LE(n, _backend_compress(base::read_file(sample), B_XZ, 9).size() + 42 + (backend == B_ZSTD ? 4096 : 0));
    testing::internal::CaptureStdout();
    decompress(path("ssh.kz9"), path("back.log"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(base::read_file(path("back.log")), base::read_file(sample));
  }
}

}  // namespace
}  // namespace kz9
