/*
 * Checks the codec table against the objects it builds and the file probes against small hand-made
 * containers. The first tests fix names, ids and error texts, and the middle ones build the codecs
 * and compare their abilities with the table's columns. The probe test writes its files into a
 * temporary directory and runs them through both id functions before it turns to _read_head.
 * Errors are caught with raised(), which gives their kind and text for comparison. A last test
 * covers the startup check for NotQueryable.
 */
#include "container/registry.h"

#include "container/startup.h"

#include <sys/stat.h>

#include "container/test_support.h"
#include "core/files.h"
#include "query/queryable_codec.h"

namespace kz9 {
namespace {

using kz9_test::raised;

TEST(Registry, Tables) {
  // The position in this list is the expected id, so a reordered or renumbered row fails.
  const std::vector<std::string> order = {"ssh",       "json",  "osm",   "log",   "columnar", "vcf",
                                          "jsondoc",   "qcolumnar", "qjson", "dicom", "embed", "qjson2"};
  ASSERT_EQ(CODEC_ID.size(), 12u);
  ASSERT_EQ(ID_DOMAIN.size(), 12u);
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(CODEC_ID.entries()[i].first, order[i]);
    EXPECT_EQ(CODEC_ID.entries()[i].second, static_cast<int>(i));
    EXPECT_EQ(ID_DOMAIN.at(static_cast<int>(i)), order[i]);
  }
  EXPECT_FALSE(ID_DOMAIN.count(BUNDLE_ID));
  EXPECT_FALSE(ID_DOMAIN.count(RAW_ID));
}

TEST(Registry, UnknownDomainsAreValueErrors) {
  // Near misses of "ssh" in case and spacing show that nothing is trimmed or folded, and names
  // such as "bundle" and "raw" show that container kinds are not domains.
  for (std::string d : {"SSH", " ssh", "ssh ", "qlog", "auto", "bundle", "", "raw"}) {
    auto r = raised([&] { make_codec(d); });
    EXPECT_EQ(r.kind, "ValueError") << d;
    EXPECT_EQ(r.text, "unknown domain: " + d);
  }
}

TEST(Registry, EveryDomainBuildsOrNamesItselfMissing) {
  for (const auto& entry : CODEC_ID) {
    const std::string& domain = entry.first;  // a name the lambdas below can capture
    // "anything" is no special value: it shows that the backend name reaches the codec without
    // being checked.
    for (const char* backend : {"auto", "zstd", "anything"}) {
      MakeCodecOptions o;
      o.block_backend = backend;
      CodecPtr codec;
      auto r = raised([&] { codec = make_codec(domain, o); });
      // When make_codec throws, the assignment never happens and codec stays null, so the error
      // must then be the one for a codec missing from the build.
      if (!codec) {
        EXPECT_EQ(r.kind, "NotImplementedError") << domain;
        EXPECT_NE(r.text.find(domain), std::string::npos) << r.text;
        continue;
      }
      const bool queryable_family = domain == "qcolumnar" || domain == "qjson" || domain == "qjson2";
      if (queryable_family) {
        // ASSERT ends the test here if the value is absent, before the next line dereferences it.
        ASSERT_TRUE(codec->block_backend) << domain;
        EXPECT_EQ(*codec->block_backend, backend) << domain;
      } else {
        EXPECT_FALSE(codec->block_backend) << domain;
      }
      EXPECT_EQ(codec->has_encode_lines(), is_streamable(domain)) << domain;
    }
  }
}

// The table's columns say what the codec objects do, and the two senses
// of "queryable" stay apart: the readers take qcolumnar and qjson only,
// while compress keeps qjson2 (each template a queryable stream set) too.
TEST(Registry, TableColumnsMatchTheCodecs) {
  std::vector<std::string> queryable, keeps;
  for (const CodecRow& row : codec_table()) {
    // Comparing addresses also catches duplicates: with two rows sharing a name or id, the lookup
    // returns the first and the check fails for the second.
    EXPECT_EQ(find_codec(row.domain), &row);
    EXPECT_EQ(find_codec(row.id), &row);
    if (row.queryable) queryable.push_back(row.domain);
    if (row.keeps_queryable) keeps.push_back(row.domain);
    EXPECT_EQ(STREAMABLE.count(row.domain) == 1, row.streamable) << row.domain;
    // make_codec would throw for a row without a factory, so only its table columns are checked.
    if (!row.factory) continue;
    CodecPtr codec = make_codec(row.domain);
    EXPECT_EQ(codec->has_encode_lines(), row.streamable) << row.domain;
    EXPECT_EQ(codec->has_encode_streaming(), row.bounded_encode) << row.domain;
    EXPECT_EQ(dynamic_cast<QueryableCodec*>(codec.get()) != nullptr, row.queryable) << row.domain;
  }
  EXPECT_EQ(queryable, (std::vector<std::string>{"qcolumnar", "qjson"}));
  EXPECT_EQ(keeps, (std::vector<std::string>{"qcolumnar", "qjson", "qjson2"}));
  EXPECT_EQ(find_codec("auto"), nullptr);
  EXPECT_EQ(find_codec(RAW_ID), nullptr);
  EXPECT_EQ(find_codec(BUNDLE_ID), nullptr);
}

TEST(Registry, SshIsLinkedAndFreshPerCall) {
  CodecPtr a = make_codec("ssh");
  CodecPtr b = make_codec("ssh");
  ASSERT_TRUE(a && b);
  // Both objects are alive at this point, so different addresses prove that they are separate.
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(a->has_encode_lines());
  // A constructor error passes unchanged.
  MakeCodecOptions o;
  // A named path takes the place of the installed default, so the missing file reaches the
  // constructor.
  o.template_csv = "/nonexistent/templates.csv";
  EXPECT_EQ(raised([&] { make_codec("ssh", o); }).kind, "FileNotFoundError");
}

TEST(Registry, Probes) {
  base::TempDir dir;
  auto put = [&](const std::string& name, const Bytes& data) {
    std::string p = dir.path() + "/" + name;
    base::write_file(p, data);
    return p;
  };
  struct Case {
    const char* what;
    std::string path;
    std::optional<int> id;
    bool queryable;
  };
  // The space in "\x07 anything" matters: a hex escape takes as many hex digits as follow, and "a"
  // is one. The version cases give their length of 5 explicitly. The pair with id 7 under each
  // magic shows that the answer depends on the id byte and not on the kind of container.
  const Case cases[] = {
      {"magic alone", put("m", Bytes(MAGIC)), std::nullopt, false},
      {"qcolumnar", put("q7", Bytes(MAGIC) + "\x07 anything"), 7, true},
      {"qjson", put("q8", Bytes(MAGIC) + "\x08"), 8, true},
      {"qjson2 is not queryable", put("q11", Bytes(MAGIC) + "\x0b"), 11, false},
      {"framed log", put("f", Bytes(MAGIC_STREAM) + "\x03"), 3, false},
      {"framed id 7 looks at the byte only", put("f7", Bytes(MAGIC_STREAM) + "\x07"), 7, true},
      {"raw fallback", put("raw", Bytes(MAGIC) + "\xff\x00"), 255, false},
      {"bundle", put("bundle", Bytes(MAGIC) + "\x0c"), 12, false},
      {"empty file", put("empty", ""), std::nullopt, false},
      {"other magic", put("zip", "PK\x03\x04\x07"), std::nullopt, false},
      {"KZ9 version 1", put("v1", Bytes("KZ9\x01\x07", 5)), std::nullopt, false},
      {"KZ9 version 2 (unchecked)", put("v2", Bytes("KZ9\x02\x07", 5)), 7, true},
      {"KZ9 version 6", put("v6", Bytes("KZ9\x06\x07", 5)), std::nullopt, false},
      {"directory", dir.path(), std::nullopt, false},
      {"missing path", dir.path() + "/missing", std::nullopt, false},
      {"FIFO without a writer", [&] {
         // No process opens the other end, so a blocking open in the probe would hang the test
         // here.
         std::string p = dir.path() + "/fifo";
         ::mkfifo(p.c_str(), 0600);
         return p;
       }(), std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kz9_codec_id(c.path), c.id) << c.what;
    EXPECT_EQ(is_queryable_kz9(c.path), c.queryable) << c.what;
  }

  std::string f = put("head", "0123456789");
  EXPECT_EQ(_read_head(f, 4), "0123");
  // Asking for more than the file holds returns the whole file, without padding or error.
  EXPECT_EQ(_read_head(f, 100), "0123456789");
  EXPECT_EQ(_read_head(f, 0), "");
  EXPECT_EQ(raised([&] { _read_head(dir.path() + "/missing", 4); }).kind, "FileNotFoundError");
  // A directory can be opened for reading but not read, so this covers the error path after
  // open(), while the missing file above covers open() itself.
  EXPECT_EQ(raised([&] { _read_head(dir.path(), 4); }).kind, "IsADirectoryError");
}

// Tests both sides, so a check that accepted each of these errors would fail as well as one that
// accepted none.
TEST(Startup, NotQueryableKindIsBound) {
  EXPECT_TRUE(_not_queryable_like(base::NotQueryable("plain.kz9 is not a queryable KZ-9 file")));
  EXPECT_FALSE(_not_queryable_like(base::KZ9Error("x")));
  EXPECT_FALSE(_not_queryable_like(base::ValueError("x")));
}

}  // namespace
}  // namespace kz9
