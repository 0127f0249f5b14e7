// The bundle container: its bytes (cross-checked with xz, jq, python3,
// sha256sum and the kz9 program), creation's failures, extraction's path
// and digest safety, verification, subsets and both command lines.
#include "bundle/bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "container/constants.h"
#include "container/integrity.h"
#include "container/pack.h"
#include "container/pipeline_test_codecs.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/program.h"
#include "core/sha256.h"
#include "core/testing/test_util.h"
#include "core/text.h"
#include "core/varint.h"

namespace kz9_bundle {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

struct Shell {
  int status;
  std::string out, err;
};

// Runs a shell command in `dir`, capturing both outputs.
Shell sh(const std::string& dir, const std::string& cmd) {
  const std::string full = "cd '" + dir + "' && (" + cmd + ") >.stdout 2>.stderr";
  int rc = std::system(full.c_str());
  Shell r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, base::read_file(dir + "/.stdout"), base::read_file(dir + "/.stderr")};
  ::unlink((dir + "/.stdout").c_str());
  ::unlink((dir + "/.stderr").c_str());
  return r;
}

std::string bin(const std::string& name) { return std::string(KZ9_BIN_DIR) + "/" + name; }

// Captures standard output while alive.
struct CaptureOut {
  CaptureOut() : old(std::cout.rdbuf(buf.rdbuf())) {}
  ~CaptureOut() { std::cout.rdbuf(old); }
  std::string text() const { return buf.str(); }
  std::ostringstream buf;
  std::streambuf* old;
};

// A raw-fallback inner container (stored payload) with its trailer.
Bytes raw_inner(const Bytes& data) {
  Bytes core(kz9::MAGIC);
  core += "\xff\x02"s;
  core += data;
  return kz9::_append_integrity(core, data);
}

struct Entry {
  std::string name;
  Bytes data;        // the file the record describes
  Bytes inner = {};  // the stored inner container (default: raw_inner(data))
  std::string sha = {};
  std::optional<uint64_t> size = {};       // the record's size (default: of data)
  std::optional<uint64_t> kz9_bytes = {};  // the record's kz9_bytes (default: of inner)
};

// A bundle built by hand: the streams e0.. and the manifest, packed.
Bytes crafted(const std::vector<Entry>& entries) {
  base::StreamSet s;
  std::vector<std::string> stored;
  base::Json m = base::Json::array();
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const Bytes inner = e.inner.empty() ? raw_inner(e.data) : e.inner;
    s.set("e" + std::to_string(i), inner);
    stored.push_back("e" + std::to_string(i));
    m.push_back({{"name", e.name},
                 {"size", e.size.value_or(e.data.size())},
                 {"sha256", e.sha.empty() ? base::sha256_hex(e.data) : e.sha},
                 {"codec", "log"},
                 {"kz9_bytes", e.kz9_bytes.value_or(inner.size())}});
  }
  s.set("manifest", base::dump_json(m, base::kSpacedJson));
  return Bytes(kz9::MAGIC) + "\x0c"s + kz9::pack(s, 9, kz9::B_XZ, stored).blob;
}

// Every test runs in a fresh working directory with its own TMPDIR, so
// temporary files left behind are visible.
class BundleTest : public testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    root_ = fs::canonical(root_dir_.path()).string();
    fs::create_directories(root_ + "/work");
    fs::create_directories(root_ + "/tmp");
    fs::current_path(root_ + "/work");
    old_tmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    if (old_tmp_.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", old_tmp_.c_str(), 1);
  }
  std::string work() const { return root_ + "/work"; }
  std::string tmp() const { return root_ + "/tmp"; }
  void put(const std::string& rel, const Bytes& data) {
    fs::create_directories(fs::path(rel).parent_path().empty() ? "." : fs::path(rel).parent_path());
    base::write_file(rel, data);
  }
  // Names in a directory (hidden temporary files included).
  static std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  base::TempDir root_dir_{"kz9bt"};
  std::string root_, old_tmp_;
  fs::path old_cwd_;
};

const Bytes kLog = [] {
  std::string s;
  for (int i = 0; i < 400; ++i)
    s += "2024-01-0" + std::to_string(1 + i % 9) + " host app[" + std::to_string(100 + i % 7) + "]: request " +
         std::to_string(i * 37) + " done in " + std::to_string(i % 13) + " ms\n";
  return s;
}();

// ---- format -----------------------------------------------------------------

TEST_F(BundleTest, EmptyBundleIsMagicIdOneStreamAndTheXzManifest) {
  CaptureOut cap;
  Json m = create("empty.kz9", {});
  EXPECT_TRUE(m.empty());
  const Bytes b = base::read_file("empty.kz9");
  const Bytes head = "KZ9\x04\x0c\x01\x1b\xdf\x05\xa5\x08manifest\x00"s;  // count 1 and its CRC-32
  ASSERT_EQ(b.substr(0, head.size()), head);
  size_t pos = head.size();
  auto [len, next] = base::decode_varint(b, pos);
  next += 8;  // the body's and the head's CRC-32
  EXPECT_EQ(next + static_cast<size_t>(len), b.size());
  base::write_file("m.xz", b.substr(next));
  Shell x = sh(work(), "xz -dc m.xz");
  EXPECT_EQ(x.out, "[]");
  EXPECT_EQ(b.substr(b.size() - 2), "YZ");
  EXPECT_EQ(cap.text(), "bundle: 0 entries, 0 -> " + base::group_u(b.size()) + " B\n");
}

TEST_F(BundleTest, CreatedBundleIsReadableByIndependentTools) {
  put("sub/x.log", kLog);
  put("t.csv", "id,name,score\n1,ann,3.5\n2,bob,4.0\n3,cy,2.25\n");
  put("empty.txt", "");
  std::vector<std::string> inputs = {"sub/x.log", "t.csv", "empty.txt"};
  for (int i = 0; i < 9; ++i) {  // eleven or more entries: e10 after e9
    put("n" + std::to_string(i) + ".txt", "note " + std::to_string(i) + "\n");
    inputs.push_back("n" + std::to_string(i) + ".txt");
  }
  CaptureOut cap;
  Json m = create("b.kz9", inputs);
  ASSERT_EQ(m.size(), 12u);
  EXPECT_EQ(m[0]["name"], "sub/x.log");
  EXPECT_EQ(m[1]["codec"], "qcolumnar");  // a table keeps its queryable encoding

  // Headers walked by hand: e0..e11 in entry order, stored, then the
  // manifest; each inner container cut out by offset decodes with kz9.
  const Bytes b = base::read_file("b.kz9");
  ASSERT_EQ(b.substr(0, 6), "KZ9\x04\x0c\x0d"s);
  size_t pos = 10;  // after the count's CRC-32
  for (size_t i = 0; i <= inputs.size(); ++i) {
    auto [nl, p1] = base::decode_varint(b, pos);
    const std::string name = b.substr(p1, static_cast<size_t>(nl));
    pos = p1 + static_cast<size_t>(nl);
    const int backend = static_cast<unsigned char>(b[pos++]);
    auto [bl, p2] = base::decode_varint(b, pos);
    p2 += 8;  // the body's and the head's CRC-32
    const Bytes body = b.substr(p2, static_cast<size_t>(bl));
    pos = p2 + static_cast<size_t>(bl);
    if (i < inputs.size()) {
      EXPECT_EQ(name, "e" + std::to_string(i));
      EXPECT_EQ(backend, 2);
      EXPECT_EQ(m[i]["kz9_bytes"], body.size());
      base::write_file("inner.kz9", body);
      Shell d = sh(work(), "'" + bin("kz9") + "' decompress inner.kz9 back.out");
      ASSERT_EQ(d.status, 0) << d.err;
      EXPECT_EQ(base::read_file("back.out"), base::read_file(inputs[i]));
    } else {
      EXPECT_EQ(name, "manifest");
      EXPECT_EQ(backend, 0);
      base::write_file("manifest.xz", body);
    }
  }
  EXPECT_EQ(pos, b.size());

  // The manifest: xz, jq, python's own form of the same JSON, sha256sum.
  Shell names = sh(work(), "xz -dc manifest.xz | jq -r '.[].name'");
  ASSERT_EQ(names.status, 0) << names.err;
  EXPECT_EQ(names.out.substr(0, names.out.find('\n')), "sub/x.log");
  Shell form = sh(work(), "xz -dc manifest.xz | python3 -c 'import json,sys; t=sys.stdin.read(); "
                        "sys.exit(0 if json.dumps(json.loads(t)) == t else 1)'");
  EXPECT_EQ(form.status, 0) << form.err;
  Shell sums = sh(work(), "xz -dc manifest.xz | jq -r '.[] | .sha256 + \"  \" + .name' | sha256sum -c --quiet");
  EXPECT_EQ(sums.status, 0) << sums.out << sums.err;

  EXPECT_EQ(cap.text().substr(0, cap.text().find('\n')),
            "  + sub/x.log: " + base::group_u(kLog.size()) + " -> " + base::group_u(m[0]["kz9_bytes"].get<uint64_t>()) +
                " B (" + m[0]["codec"].get<std::string>() + ")");
  EXPECT_EQ(list_entries("b.kz9"), m);
}

TEST_F(BundleTest, EntryNamesAreRelativeBelowTheWorkingDirectoryElseBaseNames) {
  put("sub/x.log", "x\n");
  put("b.txt", "b\n");
  put("..notes", "n\n");
  base::write_file(tmp() + "/far.txt", "far\n");
  struct Case {
    std::string src, name;
  } cases[] = {
      {"sub/x.log", "sub/x.log"},   {"./a/../b.txt", "b.txt"},       {work() + "/sub/x.log", "sub/x.log"},
      {"../tmp/far.txt", "far.txt"}, {tmp() + "/far.txt", "far.txt"}, {"..notes", "..notes"},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_name(c.src), c.name) << c.src;
}

TEST_F(BundleTest, NonUtf8NamesTravelAsSurrogatesAndShowAsHex) {
  const std::string odd = "caf\xc3\xa9-\xff.txt";
  put(odd, "bytes\n");
  CaptureOut cap;
  create("b.kz9", {odd});
  EXPECT_NE(cap.text().find("  + caf\xc3\xa9-\\xff.txt: "), std::string::npos) << cap.text();
  // The manifest text holds \u00e9 and \udcff; reading it back restores the bytes.
  Json m = list_entries("b.kz9");
  EXPECT_EQ(m[0]["name"].get<std::string>(), odd);
  EXPECT_NE(base::dump_json(m, base::kSpacedJson).find("caf\\u00e9-\\udcff.txt"), std::string::npos);
  std::vector<std::string> out = extract("b.kz9", "out");
  EXPECT_EQ(base::read_file("out/" + odd), "bytes\n");
  EXPECT_EQ(quoted_name(odd), "'caf\xc3\xa9-\\xff.txt'");
  EXPECT_EQ(quoted_name("a\\udcff"), "'a\\\\udcff'");  // a real backslash stays escaped
}

// ---- creation failures ------------------------------------------------------

TEST_F(BundleTest, FailedCreateLeavesTheOldBundleAndNoTemporaryFile) {
  put("a.log", kLog);
  put("dir/a.log", "other content\n");
  const std::string other = root_ + "/other/a.log";  // outside: named by its base name
  fs::create_directories(root_ + "/other");
  base::write_file(other, "other content\n");
  put("dir/same.log", "same\n");
  put("same.log", "same\n");
  base::write_file("old.kz9", "previous bundle");
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string kind, text;
  } cases[] = {
      {"missing second input", [] { create("old.kz9", {"a.log", "missing.log"}, true); }, "FileNotFoundError",
       "cannot open 'missing.log': no such file"},
      {"directory input", [] { create("old.kz9", {"a.log", "dir"}, true); }, "FileNotFoundError",
       "'dir' is not a file: a bundle holds files"},
      {"same name, other content", [&] { create("old.kz9", {"a.log", other}, true); },
       "ValueError", ""},
      {"unwritable out_path", [] { create("nowhere/old.kz9", {"a.log"}, true); }, "FileNotFoundError", ""},
      {"out_path is an input, spelt otherwise", [] { create("dir/../a.log", {"same.log", "a.log"}, true); },
       "ValueError", "input and output are the same file: 'a.log'"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
      if (!c.text.empty()) {
        EXPECT_EQ(e.what(), c.text) << c.what;
      }
    }
    EXPECT_EQ(base::read_file("old.kz9"), "previous bundle") << c.what;
    EXPECT_EQ(base::read_file("a.log"), kLog) << c.what;
    EXPECT_TRUE(names(tmp()).empty()) << c.what;
    EXPECT_EQ(names("."), (std::vector<std::string>{"a.log", "dir", "old.kz9", "same.log"})) << c.what;
  }
  // The same content twice under one name is no conflict.
  Json m = create("old.kz9", {"same.log", "dir/../same.log"}, true);
  EXPECT_EQ(m.size(), 2u);
}

// Standard output that refuses the lines from `fail_at` on (a piece of
// text written at once that begins with it), as a full disk refuses them.
struct RefusingOut : std::streambuf {
  explicit RefusingOut(std::string from) : fail_at(std::move(from)), old(std::cout.rdbuf(this)) {}
  ~RefusingOut() override {
    std::cout.rdbuf(old);
    std::cout.clear();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    refused = refused || std::string_view(s, static_cast<size_t>(n)).starts_with(fail_at);
    if (refused) return 0;
    text.append(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (refused || c == traits_type::eof()) return traits_type::eof();
    text.push_back(static_cast<char>(c));
    return c;
  }
  std::string fail_at, text;
  bool refused = false;
  std::streambuf* old;
};

// The report says what the disk holds: a lost entry line stops the run
// before the bundle replaces the old one; a lost summary line, once it
// has, says it was written.
TEST_F(BundleTest, ALostReportLineNeverHidesWhatWasPublished) {
  put("a.log", kLog);
  put("b.txt", "bee\n");
  base::write_file("old.kz9", "previous bundle");
  try {
    RefusingOut out("  + ");
    create("old.kz9", {"a.log", "b.txt"});
    ADD_FAILURE() << "no failure";
  } catch (const base::StdoutLost& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot write standard output: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(base::read_file("old.kz9"), "previous bundle");
  EXPECT_TRUE(names(tmp()).empty());
  try {
    RefusingOut out("bundle: ");
    create("old.kz9", {"a.log", "b.txt"});
    ADD_FAILURE() << "no failure";
  } catch (const base::StdoutLost& e) {
    EXPECT_EQ(std::string(e.what()).rfind("the bundle 'old.kz9' was written; cannot write standard output: ", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(list_entries("old.kz9").size(), 2u);
  EXPECT_TRUE(names(tmp()).empty());
  // The program, its standard output a full disk: status 1, the old bundle.
  base::write_file("old.kz9", "previous bundle");
  Shell full = sh(work(), "'" + bin("kz9_bundle") + "' create old.kz9 a.log b.txt >/dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "error: cannot write standard output: no space left on the device\n");
  EXPECT_EQ(base::read_file("old.kz9"), "previous bundle");
}

TEST_F(BundleTest, SameNameMessageNamesBothInputs) {
  put("a.log", "one\n");
  put("d/a.log", "two\n");
  fs::current_path("d");
  try {
    create("../b.kz9", {"../a.log", "a.log"}, true);
    FAIL();
  } catch (const base::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "inputs '../a.log' and 'a.log' have the same entry name 'a.log' but different contents");
  }
}

TEST_F(BundleTest, RefusedEntryEndsTheCallWithStatusTwoAndWritesNothing) {
  put("a.log", kLog);
  base::write_file("old.kz9", "previous bundle");
  kz9::testing_codecs::Behaviour bad;
  bad.corrupt_decode = true;
  CaptureOut cap;
  try {
    create_with(kz9::testing_codecs::factory(bad), "old.kz9", {"a.log"}, true);
    FAIL();
  } catch (const base::ProofRefused& r) {
    EXPECT_EQ(r.status(), 2);
    EXPECT_NE(r.text().find("!! REFUSING TO TRUST THIS OUTPUT"), std::string::npos);
  }
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(base::read_file("old.kz9"), "previous bundle");
  EXPECT_TRUE(names(tmp()).empty());
  EXPECT_EQ(names("."), (std::vector<std::string>{"a.log", "old.kz9"}));
}

// ---- extraction safety ------------------------------------------------------

TEST_F(BundleTest, UnsafeNamesAreRefusedAndNothingLandsOutside) {
  fs::create_directories("out");
  fs::create_directories("sentinel");
  struct Case {
    std::string name, message;  // message "" = accepted
  } cases[] = {
      {"../x", "unsafe entry path '../x'"},
      {"a/../../x", "unsafe entry path 'a/../../x'"},
      {"/etc/x", "unsafe entry path '/etc/x'"},
      {"", "unsafe entry path ''"},
      {".", "unsafe entry path '.'"},
      {"a\0b"s, "unsafe entry path 'a\\x00b'"},
      {"../\xff", "unsafe entry path '../\\xff'"},
      {"../sentinel/x", "unsafe entry path '../sentinel/x'"},
      {"a/../b", ""},
  };
  for (const auto& c : cases) {
    base::write_file("c.kz9", crafted({{c.name, "payload\n"}}));
    CaptureOut cap;
    try {
      std::vector<std::string> got = extract("c.kz9", "out");
      EXPECT_EQ(c.message, "") << c.name;
      EXPECT_EQ(got, std::vector<std::string>{work() + "/out/b"});
      EXPECT_EQ(base::read_file("out/b"), "payload\n");
    } catch (const base::KZ9Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_TRUE(names("sentinel").empty()) << c.name;
    EXPECT_FALSE(base::path_exists("x")) << c.name;
  }
  EXPECT_TRUE(names(tmp()).empty());
  // By text alone: the root as output directory, and a leading "//".
  EXPECT_EQ(destination("/", "etc/x"), "/etc/x");
  EXPECT_EQ(destination("////", "//a/b"), "/a/b");
  EXPECT_EQ(destination("//srv", "x"), "/srv/x");
  EXPECT_EQ(destination("out/", "a/../b"), work() + "/out/b");
  EXPECT_EQ(destination("out", "a/../.."), std::nullopt);
}

TEST_F(BundleTest, LinksAndSpecialFilesUnderTheOutputDirectoryAreRefused) {
  fs::create_directories("out");
  fs::create_directories("sentinel");
  fs::create_directory_symlink("../sentinel", "out/link");
  base::write_file("sentinel/target", "keep me");
  fs::create_symlink("../sentinel/target", "out/file_link");
  ASSERT_EQ(::mkfifo("out/fifo", 0600), 0);
  fs::create_directories("out/dir");
  base::write_file("out/plain", "not a directory");
  for (const std::string name : {"link/x", "file_link", "fifo", "dir", "plain/x"}) {
    base::write_file("c.kz9", crafted({{name, "payload\n"}}));
    CaptureOut cap;
    try {
      extract("c.kz9", "out");
      ADD_FAILURE() << name << " was written";
    } catch (const base::KZ9Error& e) {
      EXPECT_EQ(e.what(), "unsafe entry path '" + name + "'");
    }
  }
  EXPECT_EQ(names("sentinel"), std::vector<std::string>{"target"});
  EXPECT_EQ(base::read_file("sentinel/target"), "keep me");

  // The output directory itself may be a link, and may end in a separator.
  fs::create_directory_symlink("sentinel", "via");
  base::write_file("c.kz9", crafted({{"d/y", "payload\n"}}));
  CaptureOut cap;
  EXPECT_EQ(extract("c.kz9", "via/"), std::vector<std::string>{work() + "/via/d/y"});
  EXPECT_EQ(base::read_file("sentinel/d/y"), "payload\n");
}

TEST_F(BundleTest, DigestIsCheckedBeforeAnythingIsWritten) {
  base::write_file("out_keep", "");
  fs::create_directories("out");
  base::write_file("out/a.txt", "old file");
  const Bytes good = raw_inner("new\n");
  Bytes tampered = good;
  tampered[7] ^= 1;  // the payload, under an intact trailer
  struct Case {
    const char* what;
    Entry e;
    std::string message;
  } cases[] = {
      {"manifest digest differs", {"a.txt", "new\n", good, std::string(64, '0')}, "entry 'a.txt' failed manifest sha256"},
      {"no trailer", {"a.txt", "new\n", good.substr(0, good.size() - 36)}, "entry 'a.txt' failed manifest sha256"},
      {"payload altered", {"a.txt", "new\n", tampered}, kz9::INTEGRITY_FAILED_TEXT},
      {"nested bundle", {"a.txt", "new\n", crafted({})}, "entry 'a.txt' is a bundle inside a bundle"},
  };
  for (const auto& c : cases) {
    base::write_file("c.kz9", crafted({c.e}));
    CaptureOut cap;
    try {
      extract("c.kz9", "out");
      ADD_FAILURE() << c.what;
    } catch (const base::KZ9Error& e) {
      EXPECT_EQ(e.what(), c.message) << c.what;
    }
    EXPECT_EQ(base::read_file("out/a.txt"), "old file") << c.what;
    EXPECT_EQ(names("out"), std::vector<std::string>{"a.txt"}) << c.what;
    EXPECT_TRUE(names(tmp()).empty()) << c.what;
  }
}

TEST_F(BundleTest, ExtractAllRefusesToLoseAnEntryToASameNamedOne) {
  base::write_file("c.kz9", crafted({{"a", "first\n"}, {"b", "b\n"}, {"a", "second\n"}}));
  CaptureOut cap;
  fs::create_directories("out");
  try {
    extract("c.kz9", "out");
    FAIL();
  } catch (const base::KZ9Error& e) {
    EXPECT_EQ(std::string(e.what()), "entry 'a' would replace an earlier entry with different contents");
  }
  EXPECT_FALSE(fs::exists("out/a")) << "a failed extraction takes back what it made";
  // By name, every record of that name is written in order: the later wins.
  EXPECT_EQ(extract("c.kz9", "by_name", "a"), (std::vector<std::string>{work() + "/by_name/a", work() + "/by_name/a"}));
  EXPECT_EQ(base::read_file("by_name/a"), "second\n");
  auto [ok, details] = verify("c.kz9");
  EXPECT_FALSE(ok);
  EXPECT_EQ(details, "entry 'a' would replace an earlier entry with different contents");
}

TEST_F(BundleTest, ExtractPrintsTheContainerLinesThenItsOwn) {
  base::write_file("c.kz9", crafted({{"d/a.txt", Bytes(1000000, 'z')}, {"e", ""}}));
  CaptureOut cap;
  std::vector<std::string> got = extract("c.kz9", "out");
  EXPECT_EQ(cap.text(), "[raw] decompressed -> " + work() + "/out/d/a.txt (1,000,000 bytes)\n" +
                            kz9::INTEGRITY_VERIFIED_LINE + "\n  = d/a.txt (1,000,000 B, sha256 verified)\n" +
                            "[raw] decompressed -> " + work() + "/out/e (0 bytes)\n" + kz9::INTEGRITY_VERIFIED_LINE +
                            "\n  = e (0 B, sha256 verified)\n");
  try {
    extract("c.kz9", "other", "nope", true);
    FAIL();
  } catch (const base::KeyError& e) {
    EXPECT_EQ(std::string(e.what()), "no entry named 'nope'");
  }
  EXPECT_FALSE(fs::exists("other")) << "a failed extraction leaves no folder it made";
}

// A failed extraction takes back the folders it made, with what it wrote
// into them, and nothing else: not a folder that stood before, not what
// another hand put there, not an entry that replaced a file in a folder
// that stood before. Each row damages one entry of a three-entry bundle.
TEST_F(BundleTest, AFailedExtractionTakesBackOnlyTheFoldersItMade) {
  const Bytes good = raw_inner("new\n");
  Bytes tampered = good;
  tampered[7] ^= 1;
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string message;
  } cases[] = {
      {"first entry damaged", {{"d/a.txt", "new\n", tampered}, {"b.txt", "bee\n"}, {"d/e/c.txt", "sea\n"}},
       kz9::INTEGRITY_FAILED_TEXT},
      {"last entry damaged", {{"d/a.txt", "new\n"}, {"b.txt", "bee\n"}, {"d/e/c.txt", "new\n", tampered}},
       kz9::INTEGRITY_FAILED_TEXT},
      {"last entry unsafe", {{"d/a.txt", "new\n"}, {"b.txt", "bee\n"}, {"../c.txt", "sea\n"}},
       "unsafe entry path '../c.txt'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::write_file("c.kz9", crafted(c.entries));
    CaptureOut cap;
    // Into a new folder (and new parents): nothing is left.
    EXPECT_THROW(extract("c.kz9", "new/deep"), base::KZ9Error);
    EXPECT_FALSE(fs::exists("new"));
    // Into a folder that stood, holding a file of the same name as an
    // entry and one of its own: the folder and its own file stay.
    fs::create_directories("kept");
    base::write_file("kept/b.txt", "old\n");
    base::write_file("kept/mine", "mine\n");
    EXPECT_THROW(extract("c.kz9", "kept"), base::KZ9Error);
    EXPECT_EQ(base::read_file("kept/mine"), "mine\n");
    EXPECT_FALSE(fs::exists("kept/d")) << "a folder it made";
    EXPECT_TRUE(names(tmp()).empty());
    fs::remove_all("kept");
  }
}

// A failed extraction claims nothing: no line says an entry was written,
// through the library and both programs, and every file it made is taken
// back, in a new folder and in one that stood (whose own file stays). The
// same bundle undamaged prints the lines of both entries.
TEST_F(BundleTest, AFailedExtractionPrintsNoLineAndLeavesNothingItMade) {
  const Bytes good = crafted({{"a.txt", "ay\n"}, {"sub/b.txt", "bee\n"}, {"c.txt", "sea\n"}});
  Bytes tampered_inner = raw_inner("sea\n");
  tampered_inner[7] ^= 1;
  base::write_file("bad.kz9", crafted({{"a.txt", "ay\n"}, {"sub/b.txt", "bee\n"}, {"c.txt", "sea\n", tampered_inner}}));
  base::write_file("good.kz9", good);
  const std::string k = "'" + bin("kz9") + "'", kb = "'" + bin("kz9_bundle") + "'";
  struct Door {
    const char* what;
    std::string command;  // with OUT for the folder; empty: the library
    int status;
  } doors[] = {
      {"library", "", 0},
      {"kz9_bundle extract", kb + " extract bad.kz9 -C OUT", 2},
      {"kz9 decompress", k + " decompress bad.kz9 OUT", 2},
  };
  for (const Door& d : doors) {
    for (const std::string out : {"new/deep", "kept"}) {
      SCOPED_TRACE(std::string(d.what) + " into " + out);
      fs::create_directories("kept");
      base::write_file("kept/mine", "mine\n");
      std::string shown;
      if (d.command.empty()) {
        CaptureOut cap;
        EXPECT_THROW(extract("bad.kz9", out), base::KZ9Error);
        shown = cap.text();
      } else {
        std::string cmd = d.command;
        cmd.replace(cmd.find("OUT"), 3, out);
        Shell r = sh(work(), cmd);
        EXPECT_EQ(r.status, d.status) << r.err;
        EXPECT_NE(r.err.find(kz9::INTEGRITY_FAILED_TEXT), std::string::npos) << r.err;
        shown = r.out;
      }
      EXPECT_EQ(shown, "") << "no line for an entry taken back";
      EXPECT_FALSE(fs::exists("new"));
      EXPECT_EQ(names("kept"), std::vector<std::string>{"mine"});
      EXPECT_TRUE(names(tmp()).empty());
      fs::remove_all("kept");
    }
  }
  Shell ok = sh(work(), kb + " extract good.kz9 -C out");
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "[raw] decompressed -> " + work() + "/out/a.txt (3 bytes)\n" + kz9::INTEGRITY_VERIFIED_LINE +
                        "\n  = a.txt (3 B, sha256 verified)\n[raw] decompressed -> " + work() +
                        "/out/sub/b.txt (4 bytes)\n" + kz9::INTEGRITY_VERIFIED_LINE +
                        "\n  = sub/b.txt (4 B, sha256 verified)\n[raw] decompressed -> " + work() +
                        "/out/c.txt (4 bytes)\n" + kz9::INTEGRITY_VERIFIED_LINE +
                        "\n  = c.txt (4 B, sha256 verified)\n");
}

// An entry whose destination is the bundle being read (its own name beside
// it, a hard link to it below the folder) would replace the bundle: the
// extraction is refused before any entry is written, by every door.
TEST_F(BundleTest, AnExtractionNeverReplacesTheBundleItReads) {
  fs::create_directories("out");
  base::write_file("c.kz9", "");
  fs::create_hard_link("c.kz9", "out/link.kz9");
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string outdir;
    std::optional<std::string> entry;
  } cases[] = {
      {"own name, second entry", {{"a.txt", "a\n"}, {"c.kz9", "other\n"}}, ".", std::nullopt},
      {"own name, chosen by name", {{"a.txt", "a\n"}, {"c.kz9", "other\n"}}, ".", "c.kz9"},
      {"own name, the folder spelt otherwise", {{"a.txt", "a\n"}, {"c.kz9", "other\n"}}, "out/..", std::nullopt},
      {"a hard link to it", {{"a.txt", "a\n"}, {"link.kz9", "other\n"}}, "out", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bundle = crafted(c.entries);
    base::write_file("c.kz9", bundle);
    CaptureOut cap;
    try {
      extract("c.kz9", c.outdir, c.entry);
      ADD_FAILURE() << "extracted";
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "input and output are the same file: 'c.kz9'");
    }
    EXPECT_EQ(base::read_file("c.kz9"), bundle);
    EXPECT_EQ(base::read_file("out/link.kz9"), bundle);
    EXPECT_FALSE(fs::exists("a.txt"));
    EXPECT_FALSE(fs::exists("out/a.txt"));
    EXPECT_EQ(cap.text(), "");
  }
  // The same through both programs; another folder takes the entries.
  base::write_file("c.kz9", crafted({{"a.txt", "a\n"}, {"c.kz9", "other\n"}}));
  const Bytes bundle = base::read_file("c.kz9");
  for (const std::string& cmd : {"'" + bin("kz9_bundle") + "' extract c.kz9", "'" + bin("kz9") + "' decompress c.kz9 ."}) {
    Shell r = sh(work(), cmd);
    EXPECT_EQ(r.status, 1) << cmd << ": " << r.err;  // a refusal, not a damaged archive
    EXPECT_EQ(r.err, "error: input and output are the same file: 'c.kz9'\n") << cmd;
    EXPECT_EQ(r.out, "") << cmd;
    EXPECT_EQ(base::read_file("c.kz9"), bundle) << cmd;
  }
  Shell elsewhere = sh(work(), "'" + bin("kz9_bundle") + "' extract c.kz9 -C copy");
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
  EXPECT_EQ(base::read_file("copy/c.kz9"), "other\n");
}

// A folder the user may not write is refused before the first entry is
// decoded, naming the folder (never a temporary file inside it).
TEST_F(BundleTest, AnUnwritableFolderIsRefusedByItsName) {
  if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "needs root and setpriv";
  base::write_file("c.kz9", crafted({{"a.txt", "a\n"}}));
  fs::permissions(root_, fs::perms(0755));
  fs::permissions(work(), fs::perms(0755));
  fs::permissions("c.kz9", fs::perms(0644));
  fs::create_directories("ro");
  fs::permissions("ro", fs::perms(0555));
  Shell r = sh(work(), "setpriv --reuid=65534 --regid=65534 --clear-groups '" + bin("kz9_bundle") +
                           "' extract c.kz9 -C ro");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot extract into 'ro': the folder is not writable"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(".kz9tmp"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "") << "refused before an entry was decoded";
  EXPECT_TRUE(names("ro").empty());
}

// Another kind of file is no bundle; a damaged one is told as every
// command tells it, its framing first.
TEST_F(BundleTest, NotABundleAndMalformedManifests) {
  Bytes whole(kz9::MAGIC);
  whole += "\x03"s + kz9::stream_count_head(0);
  struct Case {
    const char* what;
    Bytes file;
    std::string kind, message;
  } cases[] = {
      {"empty", "", "KZ9Error", "it is empty"},
      {"magic only: cut", Bytes(kz9::MAGIC), "KZ9Error", "it ends before its codec id"},
      {"other codec", whole, "KZ9Error", "'f.kz9' is not a KZ-9 bundle"},
      {"raw container", Bytes(kz9::MAGIC) + "\xff\x02"s, "KZ9Error", "'f.kz9' is not a KZ-9 bundle"},
      {"framed container of a codec never framed", "KZ9\x05\x07"s, "KZ9Error",
       "codec qcolumnar (7) is never framed (version byte 5)"},
      {"media container", "KZ9VID01\0\0\0\0"s, "KZ9Error", "'f.kz9' is not a KZ-9 bundle"},
      {"another magic", "PK\x03\x04 zip"s, "KZ9Error", "not a KZ-9 file"},
      {"bundle id flipped: unknown codec", Bytes(kz9::MAGIC) + "\x0e\x01"s, "KZ9Error", "unknown codec id 14"},
      {"version byte flipped", "KZ9\x00\x0c\x01"s, "KZ9Error", "unknown container version 0"},
      {"no manifest", "KZ9\x02\x0c\x01\x02" "x0\x02\x00"s, "KeyError", "manifest"},
      {"count too large", "KZ9\x02\x0c\x7f"s, "KZ9Error", "it ends inside its stream directory"},
      {"body out of range", "KZ9\x02\x0c\x01\x02" "e0\x02\x09"s, "KZ9Error", "it ends inside its streams"},
      {"a byte after the manifest", crafted({}) + "\x00"s, "KZ9Error", "trailing bytes after the container"},
      {"checked: count's checksum", "KZ9\x04\x0c\x01\x1b\xdf\x05\xa4"s, "KZ9Error",
       "corrupt stream directory (stream count): checksum mismatch"},
      {"checked: record head's checksum",
       Bytes(kz9::MAGIC) + "\x0c"s + kz9::stream_count_head(1) + "\x02" "e0\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00"s,
       "KZ9Error", "corrupt stream directory (record 1 of 1): checksum mismatch"},
  };
  const long open_before = base::open_descriptors();
  for (const auto& c : cases) {
    base::write_file("f.kz9", c.file);
    try {
      list_entries("f.kz9");
      ADD_FAILURE() << c.what;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what;
      EXPECT_EQ(e.what(), c.message) << c.what;
      // Another kind of file is told apart from a damaged archive.
      EXPECT_EQ(e.no_container(), c.message.ends_with(" is not a KZ-9 bundle")) << c.what;
    }
  }
  EXPECT_EQ(base::open_descriptors(), open_before) << "a refused bundle stays open";
  base::StreamSet s;
  s.set("manifest", "{\"name\": 1}");
  base::write_file("f.kz9", Bytes(kz9::MAGIC) + "\x0c"s + kz9::pack(s).blob);
  EXPECT_THROW(list_entries("f.kz9"), base::KZ9Error);
}

// ---- verify and subset ------------------------------------------------------

TEST_F(BundleTest, VerifyReportsEveryOutcomeAndLeavesNoDirectory) {
  put("a.log", kLog);
  put("b.txt", "bee\n");
  {
    CaptureOut cap;
    create("b.kz9", {"a.log", "b.txt"}, true);
    EXPECT_EQ(verify("b.kz9"), std::make_pair(true, "2 entries byte-exact"s));
    base::write_file("e.kz9", crafted({}));
    EXPECT_EQ(verify("e.kz9"), std::make_pair(true, "0 entries byte-exact"s));
    EXPECT_EQ(verify("a.log"), std::make_pair(false, "not a KZ-9 file"s));
    EXPECT_FALSE(verify("missing.kz9").first);
  }
  Bytes b = base::read_file("b.kz9");
  b[20] ^= 0x40;  // inside the first entry's inner container
  base::write_file("bad.kz9", b);
  CaptureOut cap;
  auto [ok, details] = verify("bad.kz9");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(details.empty());
  EXPECT_TRUE(names(tmp()).empty());
}

// A damaged bundle (a crafted entry name, a manifest whose sizes lie, a
// flipped entry byte) is one verdict at every door: verify fails it as
// kz9 integrity does (status 2), in the words extract and list tell it as
// a damaged file, and nothing is left. Another kind of file, or none, is no
// damage (status 1); an intact bundle passes everywhere.
TEST_F(BundleTest, EveryDoorGivesADamagedBundleOneVerdict) {
  Bytes flipped = raw_inner("twelve bytes");
  flipped[6] ^= 0x10;
  put("plain.txt", "not a bundle\n");
  fs::create_directory("folder.kz9");
  struct Case {
    const char* what;
    std::optional<std::vector<Entry>> entries;  // none: the file as named
    std::string file;
    int status;
    std::string message;  // the failure; "" for an intact bundle
    std::optional<std::pair<size_t, char>> flip = {};  // (offset, bits) flipped in the crafted file
    size_t keep = 0;                                    // bytes kept of the crafted file (0: all)
    bool integrity_too = true;                          // kz9 integrity is compared as well
    bool listed = false;                                // list reads no entry: it passes the bundle
    bool cut = false;                                   // told as cut short (else as damaged)
  } cases[] = {
      {"intact", std::vector<Entry>{{"a.txt", "twelve bytes"}, {"d/b.txt", "bee\n"}}, "b.kz9", 0, ""},
      {"unsafe entry name", std::vector<Entry>{{"a.txt", "twelve bytes"}, {"../x", "x\n"}}, "b.kz9", 2,
       "unsafe entry path '../x'"},
      {"absolute entry name", std::vector<Entry>{{"a.txt", "twelve bytes"}, {"/tmp/x", "x\n"}}, "b.kz9", 2,
       "unsafe entry path '/tmp/x'"},
      {"entry name holding NUL", std::vector<Entry>{{"a.txt", "twelve bytes"}, {"x\0y"s, "x\n"}}, "b.kz9", 2,
       "unsafe entry path 'x\\x00y'"},
      {"empty entry name", std::vector<Entry>{{"a.txt", "twelve bytes"}, {"", "x\n"}}, "b.kz9", 2,
       "unsafe entry path ''"},
      {"entry named '.'", std::vector<Entry>{{"a.txt", "twelve bytes"}, {".", "x\n"}}, "b.kz9", 2,
       "unsafe entry path '.'"},
      {"manifest size changed", std::vector<Entry>{{"a.txt", "twelve bytes", {}, {}, 999}}, "b.kz9", 2,
       "entry 'a.txt' failed manifest size", {}, 0, true, true},
      {"manifest size one short", std::vector<Entry>{{"d/b.txt", "bee\n", {}, {}, 3}}, "b.kz9", 2,
       "entry 'd/b.txt' failed manifest size", {}, 0, true, true},
      {"manifest kz9_bytes changed", std::vector<Entry>{{"a.txt", "twelve bytes", {}, {}, {}, 999}}, "b.kz9", 2,
       "entry 'a.txt' failed manifest kz9_bytes", {}, 0, true, true},
      {"entry byte flipped", std::vector<Entry>{{"a.txt", "twelve bytes", flipped}}, "b.kz9", 2,
       kz9::INTEGRITY_FAILED_TEXT, {}, 0, true, true},
      {"bundle id flipped", std::vector<Entry>{{"a.txt", "twelve bytes"}}, "b.kz9", 2, "unknown codec id 14",
       std::make_pair(size_t{4}, '\x02'), 0, false},
      {"cut after the magic", std::vector<Entry>{{"a.txt", "twelve bytes"}}, "b.kz9", 2, "it ends before its codec id",
       std::nullopt, 4, false, false, true},
      {"not a bundle", std::nullopt, "plain.txt", 2, "not a KZ-9 file"},
      {"no file", std::nullopt, "missing.kz9", 1, "cannot open 'missing.kz9': no such file"},
      {"a folder", std::nullopt, "folder.kz9", 1, "'folder.kz9' is a folder, not an archive"},
  };
  const std::string kb = "'" + bin("kz9_bundle") + "'";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.entries) {
      Bytes file = crafted(*c.entries);
      if (c.flip) file[c.flip->first] ^= c.flip->second;
      if (c.keep) file.resize(c.keep);
      base::write_file(c.file, file);
    }
    {
      CaptureOut cap;
      const Verification v = verification(c.file);
      EXPECT_EQ(v.ok, c.status == 0);
      EXPECT_EQ(v.damaged, c.status == 2);
      if (c.status != 0) {
        EXPECT_EQ(v.details, c.message);
      }
      EXPECT_EQ(verify(c.file), std::make_pair(v.ok, v.details));
    }
    // The failure as a line tells it, naming the file.
    // (A file that is no archive at all is said to be none, as every
    // command says it.)
    const std::string verdict = c.message == "not a KZ-9 file" ? "'" + c.file + "' is not a KZ-9 file"
                                : c.status == 2 ? "'" + c.file + (c.cut ? "' is cut short: " : "' is damaged: ") + c.message
                                                : c.message;
    Shell v = sh(work(), kb + " verify " + c.file);
    EXPECT_EQ(v.status, c.status) << v.out << v.err;
    EXPECT_THAT(v.out, ::testing::EndsWith(c.status == 0 ? "OK: 2 entries byte-exact\n" : "FAIL: " + verdict + "\n"));
    if (c.entries && c.integrity_too) {
      Shell i = sh(work(), "'" + bin("kz9") + "' integrity " + c.file);
      EXPECT_EQ(i.status, c.status) << "kz9 integrity: " << i.out << i.err;
    }
    Shell x = sh(work(), kb + " extract " + c.file + " -C out");
    EXPECT_EQ(x.status, c.status) << x.err;
    const std::string said = c.status == 0 ? "" : "error: " + verdict + "\n";
    EXPECT_EQ(x.err, said);
    Shell l = sh(work(), kb + " list " + c.file);
    EXPECT_EQ(l.status, c.listed ? 0 : c.status) << l.err;
    EXPECT_EQ(l.err, c.listed ? "" : said);
    EXPECT_EQ(fs::exists("out"), c.status == 0);
    EXPECT_FALSE(fs::exists("x"));
    if (c.status == 0) {
      EXPECT_EQ(base::read_file("out/a.txt"), "twelve bytes");
      EXPECT_EQ(base::read_file("out/d/b.txt"), "bee\n");
    }
    fs::remove_all("out");
    EXPECT_TRUE(names(tmp()).empty());
  }
}

// A listing line is one entry: a line feed, a tab or any other control
// character in a name is shown escaped, as undecodable bytes are.
TEST_F(BundleTest, ListShowsEveryNameOnOneLine) {
  const std::vector<std::pair<std::string, std::string>> names_shown = {
      {"line\nfeed.txt", "line\\x0afeed.txt"},
      {"tab\there.txt", "tab\\x09here.txt"},
      {"cr\r.txt", "cr\\x0d.txt"},
      {"bell\a\x7f.txt", "bell\\x07\\x7f.txt"},
      {"\"x.pdf", "\"x.pdf"},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
  };
  std::vector<Entry> entries;
  for (const auto& [name, _] : names_shown) entries.push_back({name, "x\n"});
  base::write_file("n.kz9", crafted(entries));
  Shell l = sh(work(), "'" + bin("kz9_bundle") + "' list n.kz9");
  ASSERT_EQ(l.status, 0) << l.err;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = l.out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(l.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), names_shown.size()) << l.out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& shown = names_shown[i].second;
    EXPECT_EQ(lines[i].substr(0, shown.size()), shown) << i;
    EXPECT_EQ(lines[i].find('\t'), std::string::npos) << i;
    EXPECT_EQ(lines[i].find('\r'), std::string::npos) << i;
    EXPECT_NE(lines[i].find(" B  log"), std::string::npos) << lines[i];
  }
}

// A name holding a line feed and an escape is shown escaped by every line
// that names an entry, as list shows it: no name forges a line of its own
// or moves the terminal's cursor.
TEST_F(BundleTest, NoEntryNameForgesALine) {
  const std::string name = "a\n  = fake.txt (6 B, sha256 verified)\x1b[1A.txt";
  const std::string shown_name = "a\\x0a  = fake.txt (6 B, sha256 verified)\\x1b[1A.txt";
  put(name, "ay\n");
  const std::string kb = "'" + bin("kz9_bundle") + "'";
  // The only file here whose name starts with "a" is the input.
  const struct {
    const char* door;
    std::string command;
    std::string line;  // a line the door prints that names the entry
  } doors[] = {
      {"create", kb + " create b.kz9 a*", "  + " + shown_name + ": 3 -> "},
      {"list", kb + " list b.kz9", shown_name + " "},
      {"extract", kb + " extract b.kz9 -C x", "  = " + shown_name + " (3 B, sha256 verified)"},
      {"verify", kb + " verify b.kz9", "] decompressed -> check of " + shown_name + " (3 bytes)"},
      {"kz9 decompress", "'" + bin("kz9") + "' decompress b.kz9 y", "/y/" + shown_name + " (3 bytes)"},
  };
  for (const auto& d : doors) {
    SCOPED_TRACE(d.door);
    const Shell r = sh(work(), d.command);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(d.line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\n  = fake.txt"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  }
  // The files themselves keep the name's bytes.
  EXPECT_EQ(base::read_file("x/" + name), "ay\n");
  EXPECT_EQ(base::read_file("y/" + name), "ay\n");
}

TEST_F(BundleTest, SubsetPicksByPositionAndNameAndMayReplaceItsSource) {
  put("a.log", kLog);
  put("sub/b.txt", "bee\n");
  CaptureOut cap;
  create("b.kz9", {"a.log", "sub/b.txt"}, true);
  EXPECT_EQ(subset("b.kz9", "last.kz9", {int64_t{-1}}, true), std::vector<std::string>{"sub/b.txt"});
  Json last = list_entries("last.kz9");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["name"], "b.txt");  // extracted files live in a temporary directory
  EXPECT_EQ(last[0]["sha256"], base::sha256_hex("bee\n"));

  EXPECT_EQ(subset("b.kz9", "b.kz9", {int64_t{0}, int64_t{0}}, true), (std::vector<std::string>{"a.log", "a.log"}));
  EXPECT_EQ(list_entries("b.kz9").size(), 2u);
  EXPECT_TRUE(verify("b.kz9").first);

  EXPECT_THROW(subset("b.kz9", "x.kz9", {int64_t{2}}, true), base::IndexError);
  EXPECT_THROW(subset("b.kz9", "x.kz9", {"0"s}, true), base::KeyError);
  EXPECT_FALSE(base::path_exists("x.kz9"));
  EXPECT_TRUE(names(tmp()).empty());
}

TEST_F(BundleTest, ADamagedEntryIsNamedByItsFile) {
  // A flipped byte inside the stored body of the first entry: its stream
  // checksum fails before anything is decoded or written.
  const Bytes inner = raw_inner("first entry\n");
  Bytes file = crafted({{"logs/a.txt", "first entry\n"}, {"b.txt", "bee\n"}});
  const size_t at = file.find(inner);
  ASSERT_NE(at, Bytes::npos);
  file[at + inner.size() / 2] ^= 0x40;
  base::write_file("bad.kz9", file);
  const std::string want = "entry 'logs/a.txt' is damaged: its stored bytes do not match their checksum";
  {
    CaptureOut cap;
    try {
      extract("bad.kz9", "out");
      ADD_FAILURE();
    } catch (const base::KZ9Error& e) {
      EXPECT_EQ(e.what(), want);
    }
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(verify("bad.kz9"), std::make_pair(false, want));
  }
  EXPECT_FALSE(fs::exists("out"));
  Shell d = sh(work(), "'" + bin("kz9") + "' decompress bad.kz9 dir");
  EXPECT_EQ(d.status, 2);
  EXPECT_EQ(d.err, "error: 'bad.kz9' is damaged: " + want + "\n");
  EXPECT_FALSE(fs::exists("dir")) << "the folder the extraction made is gone with it";
}

// ---- command lines ----------------------------------------------------------

TEST_F(BundleTest, BundleProgramStatusesAndLines) {
  put("logs/auth.log", kLog);
  put("b.txt", "bee\n");
  const std::string kb = "'" + bin("kz9_bundle") + "'";
  Shell c = sh(work(), kb + " create b.kz9 logs/auth.log b.txt");
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out.substr(0, 19), "  + logs/auth.log: ");
  EXPECT_NE(c.out.find("\nbundle: 2 entries, "), std::string::npos);

  Shell l = sh(work(), kb + " list b.kz9");
  ASSERT_EQ(l.status, 0) << l.err;
  Json m = list_entries("b.kz9");
  const std::string first = l.out.substr(0, l.out.find('\n'));
  EXPECT_EQ(first, "logs/auth.log" + std::string(27, ' ') + " " +
                       base::pad_right_align(base::group_u(kLog.size()), 12) + " -> " +
                       base::pad_right_align(base::group_u(m[0]["kz9_bytes"].get<uint64_t>()), 10) + " B  " +
                       m[0]["codec"].get<std::string>());

  Shell x = sh(work(), kb + " extract b.kz9 logs/auth.log -C out");
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(base::read_file("out/logs/auth.log"), kLog);
  EXPECT_FALSE(base::path_exists("out/b.txt"));
  Shell missing = sh(work(), kb + " extract -C out2 b.kz9 nope");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: no entry named 'nope'\n");
  EXPECT_FALSE(fs::exists("out2"));

  // The check's lines name the entries, never its private folder.
  Shell v = sh(work(), kb + " verify b.kz9");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.substr(v.out.rfind("OK: ")), "OK: 2 entries byte-exact\n");
  EXPECT_EQ(v.out.find("kz9b"), std::string::npos) << v.out;
  EXPECT_EQ(v.out.find(base::temp_dir()), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("] decompressed -> check of logs/auth.log ("), std::string::npos) << v.out;
  Shell vf = sh(work(), kb + " verify b.txt");
  EXPECT_EQ(vf.status, 2);
  EXPECT_EQ(vf.out, "FAIL: 'b.txt' is not a KZ-9 file\n");

  EXPECT_EQ(sh(work(), kb).status, 2);
  EXPECT_EQ(sh(work(), kb + " create only.kz9").status, 2);
  EXPECT_EQ(sh(work(), kb + " list").status, 2);
  EXPECT_EQ(sh(work(), kb + " create o.kz9 missing.log").status, 1);

  base::write_file("e.kz9", crafted({}));
  Shell le = sh(work(), kb + " list e.kz9");
  EXPECT_EQ(le.status, 0);
  EXPECT_EQ(le.out, "");
}

TEST_F(BundleTest, Kz9ProgramBundlesAndDecompressExtracts) {
  put("logs/auth.log", kLog);
  put("t.csv", "a,b\n1,2\n3,4\n");
  const std::string k = "'" + bin("kz9") + "'";
  Shell c = sh(work(), k + " bundle b.kz9 logs/auth.log t.csv");
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out.substr(c.out.rfind("bundle written")), "bundle written: b.kz9 (2 entries)\n");
  Shell d = sh(work(), k + " decompress b.kz9 dir");
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(base::read_file("dir/logs/auth.log"), kLog);
  EXPECT_EQ(base::read_file("dir/t.csv"), "a,b\n1,2\n3,4\n");
  EXPECT_EQ(d.out.substr(d.out.rfind("[bundle]")), "[bundle] extracted 2 entries -> dir\n");
  EXPECT_NE(d.out.find("  = logs/auth.log (" + base::group_u(kLog.size()) + " B, sha256 verified)\n"),
            std::string::npos);

  base::write_file("u.kz9", crafted({{"../escape", "x\n"}}));
  Shell u = sh(work(), k + " decompress u.kz9 dir2");
  EXPECT_EQ(u.status, 2);
  // Worded as kz9_bundle words it, with the same status.
  EXPECT_EQ(u.err, "error: 'u.kz9' is damaged: unsafe entry path '../escape'\n");
  Shell ub = sh(work(), "'" + bin("kz9_bundle") + "' extract -C dir3 u.kz9");
  EXPECT_EQ(ub.status, 2);
  EXPECT_EQ(ub.err, u.err);
  EXPECT_FALSE(base::path_exists("escape"));
}

}  // namespace
}  // namespace kz9_bundle
