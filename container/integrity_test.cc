#include "container/integrity.h"

#include "container/test_support.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/text.h"

namespace kz9 {
namespace {

using kz9_test::captured_stdout;
using kz9_test::raised;

const Bytes kMarker("\xa1\x53\x36\x01", 4);

TEST(Integrity, AppendAndSplit) {
  Bytes empty = _append_integrity("", "");
  EXPECT_EQ(empty, base::sha256("") + kMarker);
  EXPECT_EQ(empty.size(), 36u);

  Bytes blob = _append_integrity("container body", "original bytes");
  auto [core, expected] = _split_integrity(blob);
  EXPECT_EQ(core, "container body");
  ASSERT_TRUE(expected);
  EXPECT_EQ(*expected, base::sha256("original bytes"));
  EXPECT_EQ(integrity_trailer(base::sha256("x")), base::sha256("x") + kMarker);
}

TEST(Integrity, TrailerPresenceRules) {
  struct Case {
    const char* what;
    Bytes file;
    bool has_trailer;
  };
  const Case cases[] = {
      {"35 bytes ending in the marker", Bytes(31, 'a') + kMarker, false},
      {"36 bytes ending in the marker", Bytes(32, 'd') + kMarker, true},
      {"long file ending in the marker", Bytes(1000, 'x') + Bytes(32, 'd') + kMarker, true},
      {"36 bytes ending otherwise", Bytes(32, 'd') + Bytes("\xa1\x53\x36\x02", 4), false},
      {"empty", "", false},
      {"marker alone", kMarker, false},
  };
  for (const Case& c : cases) {
    auto [core, expected] = _split_integrity(c.file);
    EXPECT_EQ(expected.has_value(), c.has_trailer) << c.what;
    if (c.has_trailer) {
      EXPECT_EQ(core, BytesView(c.file).substr(0, c.file.size() - 36)) << c.what;
      EXPECT_EQ(*expected, Bytes(32, 'd')) << c.what;
    } else {
      EXPECT_EQ(core, c.file) << c.what;
    }
  }
}

TEST(Integrity, TrailerDigestMatchesSha256sum) {
  if (!kz9_test::have_program("sha256sum")) GTEST_SKIP();
  base::TempDir dir;
  const Bytes original = "any bytes at all\n\x00\xff";
  base::write_file(dir.path() + "/orig", original);
  auto [core, expected] = _split_integrity(_append_integrity("body", original));
  auto r = kz9_test::shell("sha256sum " + dir.path() + "/orig");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 64), base::hex(*expected));
}

TEST(Integrity, Verify) {
  base::TempDir dir;
  const std::string out = dir.path() + "/out";
  const Bytes data = "restored";
  base::write_file(out, data);
  EXPECT_EQ(captured_stdout([&] { _verify_integrity(data, base::sha256(data), out); }),
            "  integrity: SHA-256 verified (decode == original)\n");
  EXPECT_TRUE(base::path_exists(out));
  EXPECT_EQ(captured_stdout([&] { _verify_integrity(data, std::nullopt, out); }), "  (no integrity hash in file)\n");
  EXPECT_TRUE(base::path_exists(out));

  const std::string text =
      "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 (corrupt file or tampered output); "
      "output discarded";
  Bytes wrong = base::sha256("restoreD");
  std::string printed = captured_stdout([&] {
    auto r = raised([&] { _verify_integrity(data, wrong, out); });
    EXPECT_EQ(r.kind, "KZ9Error");
    EXPECT_EQ(r.text, text);
  });
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(base::path_exists(out));
  // The output already gone: the same error, nothing else.
  EXPECT_EQ(raised([&] { _verify_integrity(data, wrong, out); }).text, text);
}

}  // namespace
}  // namespace kz9
