// verify judging a file as compress's gate and decompress do.
#include "container/inspect/verify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "container/compress.h"
#include "container/decompress.h"
#include "container/test_support.h"
#include "core/files.h"

// ---- verify and decompress judge a file alike ---------------------------------
namespace {

// A table codec whose decode splits on the delimiter it was built with
// instead of the one the encode used: every table whose delimiter is not
// "," decodes wrongly when the codec is built from the domain alone, as
// decompress builds it.
class DelimiterBoundCodec : public kz9::Codec {
 public:
  explicit DelimiterBoundCodec(std::string delimiter) : delimiter_(std::move(delimiter)) {}

  base::BytesView keep_lines(base::BytesView input, uint64_t) override { return input; }
  kz9::EncodeResult encode_bytes(base::BytesView data) override {
    base::Bytes cells;
    for (size_t i = 0; i < data.size();) {
      if (data.compare(i, delimiter_.size(), delimiter_) == 0) {
        cells += '\x1f';
        i += delimiter_.size();
      } else {
        cells += data[i++];
      }
    }
    kz9::EncodeResult r;
    r.streams.set("cells", cells);
    return r;
  }

  base::Bytes decode(const kz9::StreamSet& s) override {
    base::Bytes out;
    for (char c : s.at("cells")) {
      if (c == '\x1f') {
        out += delimiter_;
      } else {
        out += c;
      }
    }
    return out;
  }

 private:
  std::string delimiter_;
};

kz9::CodecFactory delimiter_bound_factory() {
  return [](const std::string&, const kz9::MakeCodecOptions& o) -> kz9::CodecPtr {
    return std::make_unique<DelimiterBoundCodec>(o.delimiter);
  };
}

// What `fn` ends with: 0 when it returns, a refusal's status else.
int exit_status(const std::function<void()>& fn) {
  try {
    kz9_test::captured_stdout(fn);
  } catch (const base::ProofRefused& r) {
    return r.status();
  }
  return 0;
}

TEST(VerifyJudgesAsDecompress, DelimitedTablesOfTheRealCodecs) {
  base::TempDir dir;
  for (const std::string delimiter : {",", ";", "\t", "|", "||"}) {
    std::string table;
    for (int row = 0; row < 300; ++row)
      table += "id" + std::to_string(row) + delimiter + std::to_string(row * 7) + delimiter + "x,y;z\n";
    const std::string in = dir.path() + "/t.txt", out = dir.path() + "/t.kz9";
    base::write_file(in, table);
    for (const std::string domain : {"columnar", "qcolumnar"}) {
      EXPECT_TRUE(kz9::verify(domain, in, std::nullopt, 6, std::nullopt, delimiter).lossless) << domain << " " << delimiter;
      kz9::CompressOptions o;
      o.preset = 6;
      o.delimiter = delimiter;
      o.quiet = true;
      kz9::compress(domain, in, out, o);
      EXPECT_EQ(kz9::decompress_bytes(base::read_file(out)), table) << domain << " " << delimiter;
    }
  }
}

TEST(VerifyJudgesAsDecompress, ACodecWhoseDecodeNeedsTheDelimiterFailsBoth) {
  base::TempDir dir;
  const std::string in = dir.path() + "/t.txt", out = dir.path() + "/t.kz9";
  base::write_file(in, "a;b;c\n1;2;3\n");
  // verify refuses what the whole-file gate refuses: the reader's codec
  // gets no delimiter.
  const kz9::VerifyResult refused =
      kz9::verify_with(delimiter_bound_factory(), "columnar", in, std::nullopt, 6, std::nullopt, ";", false);
  EXPECT_FALSE(refused.lossless);
  EXPECT_TRUE(refused.first_diff);
  kz9::CompressOptions o;
  o.delimiter = ";";
  EXPECT_EQ(exit_status([&] { kz9::compress_with(delimiter_bound_factory(), "columnar", in, out, o); }), 2);
  EXPECT_FALSE(std::filesystem::exists(out));
  // With the default delimiter both pass.
  base::write_file(in, "a,b,c\n1,2,3\n");
  EXPECT_TRUE(
      kz9::verify_with(delimiter_bound_factory(), "columnar", in, std::nullopt, 6, std::nullopt, ",", false).lossless);
}

}  // namespace
