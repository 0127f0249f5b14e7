#include "apps/page/page.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "apps/page/page_test_util.h"
#include "apps/page_block/kz9_block.h"
#include "container/compress.h"
#include "container/decompress.h"
#include "container/registry.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"
#include "core/testing/test_util.h"
#include "core/text.h"

namespace kz9_page {
namespace {

namespace fs = std::filesystem;

// Every test runs with a private temporary directory, so that a leftover
// temporary file shows.
class PageBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    old_tmp_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    work_ = fs::temp_directory_path() / ("kz9page_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work_);
    fs::create_directories(work_ / "tmp");
    setenv("TMPDIR", (work_ / "tmp").c_str(), 1);
    env_ = BuildEnv{KZ9_BIN_DIR, kz9::registry_codec_factory()};
  }
  void TearDown() override {
    if (old_tmp_.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", old_tmp_.c_str(), 1);
    fs::remove_all(work_);
  }
  std::string file(const std::string& name, const std::string& content) {
    std::string p = (work_ / name).string();
    base::write_file(p, content);
    return p;
  }
  std::string out() const { return (work_ / "page.html").string(); }
  size_t leftovers() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(work_ / "tmp")) ++n;
    return n;
  }
  static std::string table(const std::string& header, int rows, const std::string& eol = "\n") {
    std::string t = header.empty() ? "" : header + eol;
    for (int i = 0; i < rows; ++i)
      t += (i % 3 ? "north," : "south,") + std::to_string(i * 7 - 50) + ",item " + std::to_string(i) + eol;
    return t;
  }
  // The archive a page embeds, decoded from its Base64.
  static base::Bytes page_data(const std::string& html) { return embedded_b64(html, "DATA"); }
  static size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
  }

  fs::path work_;
  std::string old_tmp_;
  BuildEnv env_;
};

// The labels go to the page as column names and stay in the archive as its
// header, so that the archive (the page's download) decodes to the file.
TEST_F(PageBuild, TablesBecomePagesWithTheirLabelsAndTheWholeFileAsTheArchive) {
  struct Case {
    std::string name, content;
    std::vector<std::string> cols;  // expected column names
    std::string title;              // expected default title
    int64_t rows;                   // rows the page's decoder lists
  };
  std::string latin1 = "name,n\ncaf\xe9,1\n";  // a byte that is no UTF-8 stays as it is
  for (int i = 0; i < 200; ++i) latin1 += "p" + std::to_string(i) + "," + std::to_string(i) + "\n";
  std::string ndjson = "{\"id\": 1, \"user\": \"ann\"}\n";
  for (int i = 2; i <= 300; ++i) ndjson += "{\"id\": " + std::to_string(i) + ", \"user\": \"u" + std::to_string(i % 9) + "\"}\n";
  const std::vector<Case> cases = {
      {"sales_2024.csv", table("region,amount,note", 300), {"region", "amount", "note"}, "sales 2024", 300},
      {"plain-data.csv", table("", 300), {}, "plain data", 300},
      {"crlf.csv", table("a ,b, c", 300, "\r\n"), {"a", "b", "c"}, "crlf", 300},
      {"tabs.tsv", "x\ty\n" + std::string("1\t2\n") + "3\t4\n5\t6\n7\t8\n9\t10\n11\t12\n13\t14\n", {"x", "y"}, "tabs", 7},
      {"latin1.csv", latin1, {"name", "n"}, "latin1", 201},
      // Labels on a line of another field count than the table's rows name
      // no column: that line stays data.
      {"ragged_labels.csv", "a,b\n" + table("", 300), {}, "ragged labels", 300},
      // JSON lines have no labels: the first record stays a record.
      {"events.ndjson", ndjson, {}, "events", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageResult r = build_with(env_, file(c.name, c.content), out());
    EXPECT_EQ(r.name, c.name + ".kz9");
    EXPECT_EQ(r.cols, c.cols);
    const std::string html = base::read_file(out());
    EXPECT_EQ(r.html_bytes, html.size());
    const base::Bytes blob = page_data(html);
    EXPECT_EQ(r.archive_bytes, blob.size());
    EXPECT_EQ(kz9::decompress_bytes(blob), c.content);
    EXPECT_TRUE(embedded_b64(html, "ORIGINAL").empty());  // the download is DATA itself
    const int32_t h = kz9q_open_memory(reinterpret_cast<const uint8_t*>(blob.data()), blob.size());
    ASSERT_GT(h, 0);
    EXPECT_EQ(kz9q_total_rows(h), c.rows);
    kz9q_close(h);
    base::Json cols = base::Json::array();
    for (const auto& s : c.cols) cols.push_back(s);
    EXPECT_NE(html.find("const NAME = " + page_json(r.name) + ", TITLE = " + page_json(c.title) +
                        ", SUBTITLE = \"\", COLS = " + page_json(cols) + ", SITE = "),
              std::string::npos);
    EXPECT_EQ(count(html, "</script"), 1u);
  }
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(PageBuild, RowZeroOfTheArchiveIsDataEvenWhenItLooksLikeLabels) {
  // After the header goes, "ann,n/a" is the first row: the decoder must not
  // take it for a header over the numeric column.
  std::string t = "name,score\nann,n/a\n";
  for (int i = 0; i < 200; ++i) t += "p" + std::to_string(i) + "," + std::to_string(i) + "\n";
  build_with(env_, file("scores.csv", t), out());
  const base::Bytes blob = page_data(base::read_file(out()));
  int32_t h = kz9q_open_memory(reinterpret_cast<const uint8_t*>(blob.data()), blob.size());
  ASSERT_GT(h, 0);
  EXPECT_EQ(kz9q_total_rows(h), 201);
  kz9q_close(h);
}

TEST_F(PageBuild, ExistingArchivesAreEmbeddedUnchangedOrRefused) {
  const std::string csv = file("sales.csv", table("", 400));
  kz9::CompressOptions zstd;
  zstd.quiet = true;
  zstd.keep_queryable = true;
  zstd.backend = kz9::B_ZSTD;
  zstd.block_backend = "zstd";
  const std::string good = (work_ / "sales.csv.kz9").string();
  kz9::compress("qcolumnar", csv, good, zstd);
  PageResult r = build_with(env_, good, out());
  EXPECT_EQ(r.name, "sales.csv.kz9");
  EXPECT_EQ(r.archive_bytes, base::file_size(good));
  EXPECT_TRUE(r.cols.empty());
  const std::string html = base::read_file(out());
  EXPECT_EQ(page_data(html), base::read_file(good));
  EXPECT_NE(html.find("TITLE = \"sales\", SUBTITLE = \"\", COLS = []"), std::string::npos);

  // The xz profile cannot open in the page; a log container, stored in
  // the raw form, and plain text named as an archive are refused as every
  // reader refuses them.
  kz9::CompressOptions xz = zstd;
  xz.backend = kz9::B_XZ;
  xz.block_backend = "auto";
  const std::string xz_path = (work_ / "xz.kz9").string();
  kz9::compress("qcolumnar", csv, xz_path, xz);
  const std::string log_path = (work_ / "log.kz9").string();
  kz9::compress("log", csv, log_path, zstd);
  fs::remove(out());
  try {
    build_with(env_, xz_path, out());
    ADD_FAILURE() << "built a page of the xz profile";
  } catch (const base::RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot be opened by the page's decoder"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("make a zstd-profile copy and a page of it: kz9 decompress " + xz_path +
                                         " - | "),
              std::string::npos);
  }
  EXPECT_FALSE(fs::exists(out()));
  ASSERT_EQ(kz9::kz9_codec_id(log_path), kz9::RAW_ID);
  try {
    build_with(env_, log_path, out());
    ADD_FAILURE() << "built a page of the raw form";
  } catch (const base::NotQueryable& e) {
    EXPECT_EQ(std::string(e.what()), "'" + log_path + "' is not a queryable KZ-9 file (it is stored in its raw form); "
                                     "re-compress with `kz9 compress qcolumnar ... --keep-queryable` (CSV) or `kz9 "
                                     "compress qjson ... --keep-queryable` (NDJSON)");
  }
  EXPECT_FALSE(fs::exists(out()));
  EXPECT_THROW(build_with(env_, file("text.kz9", "just some text\n"), out()), base::NotKZ9File);
  EXPECT_FALSE(fs::exists(out()));
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(PageBuild, ValuesReachThePageAsHtmlSafeJsonFilledInOnePass) {
  const std::string src = file("t.csv", table("a,b,c", 50));
  build_with(env_, src, out(), std::string("R\u00e9sum\u00e9 </script><b>&__SUBTITLE__"), std::string("__COLS__ x"));
  const std::string html = base::read_file(out());
  EXPECT_NE(html.find("TITLE = \"R\\u00e9sum\\u00e9 \\u003c/script\\u003e\\u003cb\\u003e\\u0026__SUBTITLE__\", "
                      "SUBTITLE = \"__COLS__ x\", COLS = [\"a\", \"b\", \"c\"]"),
            std::string::npos);
  EXPECT_EQ(count(html, "</script"), 1u);
  // An explicit empty title stays empty.
  build_with(env_, src, out(), std::string(""));
  EXPECT_NE(base::read_file(out()).find("TITLE = \"\", "), std::string::npos);
}

TEST_F(PageBuild, FailuresLeaveNoPageAndNoTemporaryFile) {
  const std::string src = file("t.csv", table("a,b,c", 50));
  // Missing decoder files: the archive is made and dropped.
  BuildEnv nowhere = env_;
  nowhere.here = (work_ / "no-decoder").string();
  EXPECT_THROW(build_with(nowhere, src, out()), base::FileNotFoundError);
  EXPECT_FALSE(fs::exists(out()));
  // A loader that would close the page's script element.
  fs::create_directories(work_ / "evil/demo/wasm");
  base::write_file((work_ / "evil/demo/wasm/kz9_block.js").string(), "var KZ9Module = 1; // </SCRIPT>\n");
  base::write_file((work_ / "evil/demo/wasm/kz9_block.wasm").string(), "\0asm");
  BuildEnv evil = env_;
  evil.here = (work_ / "evil").string();
  EXPECT_THROW(build_with(evil, src, out()), base::RuntimeError);
  EXPECT_FALSE(fs::exists(out()));
  // Text that selects no queryable codec.
  std::string log;
  for (int i = 0; i < 300; ++i) log += "Dec 14 10:00:0" + std::to_string(i % 10) + " host app[12]: started job " + std::to_string(i) + "\n";
  EXPECT_THROW(build_with(env_, file("app.log", log), out()), base::RuntimeError);
  EXPECT_FALSE(fs::exists(out()));
  // A missing input.
  EXPECT_THROW(build_with(env_, (work_ / "absent.csv").string(), out()), base::OSError);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(PageBuild, HeaderlessCopyDropsTheFirstLineAcrossChunkBoundaries) {
  struct Case {
    std::string in, out;
  };
  const std::string big(1 << 20, 'x');
  const std::vector<Case> cases = {
      {"h\nrest\n", "rest\n"},
      {"h\r\nrest\r\n", "rest\r\n"},
      {"h\rrest\r", "rest\r"},
      {"only", ""},
      {"h\na\xff" "b\n", "a\xef\xbf\xbd" "b\n"},
      {big.substr(0, (1 << 20) - 1) + "\r\nrest", "rest"},          // CR LF split over two reads
      {big.substr(0, (1 << 20) - 1) + "\rrest", "rest"},            // lone CR last in a read
      {"h\n" + big.substr(0, (1 << 20) - 4) + "\u20ac\u20ac", big.substr(0, (1 << 20) - 4) + "\u20ac\u20ac"},
  };
  for (const Case& c : cases) {
    const std::string copy = _headerless_copy(file("in.csv", c.in), ".csv");
    EXPECT_EQ(base::read_file(copy), c.out) << c.in.substr(0, 20);
    fs::remove(copy);
  }
}

TEST(PageTitle, StemWithBlanksForUnderscoresAndDashes) {
  EXPECT_EQ(title_from_name("Annual_Report-2023.pdf", "Document"), "Annual Report 2023");
  EXPECT_EQ(title_from_name("_-_.csv", "Brightfold Database"), "Brightfold Database");
  EXPECT_EQ(title_from_name("", "Brightfold Database"), "Brightfold Database");
  EXPECT_EQ(title_from_name(".bashrc", "x"), ".bashrc");
}

// ---- the programs ---------------------------------------------------------------

class PageProgram : public PageBuild {
 protected:
  base::ProcessResult page(const std::vector<std::string>& args) {
    base::ProcessOptions o;
    o.workdir = work_.string();
    return base::run_process(std::string(KZ9_BIN_DIR) + "/kz9_page", args, o);
  }
  base::ProcessResult kz9(const std::vector<std::string>& args) {
    base::ProcessOptions o;
    o.workdir = work_.string();
    return base::run_process(std::string(KZ9_BIN_DIR) + "/kz9", args, o);
  }
};

TEST_F(PageProgram, PrintsOneResultLineWithGroupedSizes) {
  file("data.csv", table("", 300));
  file("named.csv", table("region,amount,note", 300));
  auto r = page({"data.csv", "out.html"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string size = base::group_u(base::file_size((work_ / "out.html").string()));
  EXPECT_EQ(r.out.substr(0, 10 + size.size()), "out.html: " + size);
  EXPECT_NE(r.out.find(" B self-contained (archive "), std::string::npos);
  EXPECT_TRUE(r.out.ends_with(" B + decoder); ? named cols; open it in any browser\n")) << r.out;
  // Options anywhere, a value that looks like an option; OUT printed as typed.
  fs::create_directories(work_ / "sub");
  r = page({"--title", "--subtitle", "named.csv", "--subtitle", "S", "sub/../out2.html"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("sub/../out2.html: ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("; 3 named cols; open it in any browser\n"));
  EXPECT_NE(base::read_file((work_ / "out2.html").string()).find("TITLE = \"--subtitle\", SUBTITLE = \"S\""),
            std::string::npos);
}

TEST_F(PageProgram, WrongArgumentsGiveTheUsageOrAnError) {
  // The usage text; status 0 when asked for, 2 for a wrong command line.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{}, 2}, {{"--help"}, 0}, {{"-h", "a", "b"}, 0}, {{"a"}, 2}, {{"a", "b", "c"}, 2},
      {{"--title", "x", "--title", "y", "a", "b"}, 2}};
  for (const auto& [args, status] : cases) {
    auto r = page(args);
    EXPECT_EQ(r.exit_code, status) << (args.empty() ? "" : args[0]);
    EXPECT_TRUE(r.out.starts_with("kz9_page -- emit ONE self-contained \"KZ-9 Brightfold Database\" .html.\n\n"));
    EXPECT_TRUE(r.out.ends_with("queryable zstd profile through the verification gate.\n\n"));
  }
  // An option this program does not know is named, not answered with the usage text.
  auto r = page({"--title=x", "a", "b"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("unrecognized arguments: --title=x"), std::string::npos) << r.err;
  r = page({"a.csv", "b.html", "--title"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.empty());
  r = page({"missing.csv", "b.html"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: cannot open 'missing.csv': no such file\n");
  EXPECT_FALSE(fs::exists(work_ / "b.html"));
}

TEST_F(PageProgram, Kz9PageNamesThePageAndMapsRefusalsToStatus3) {
  file("data.tar.csv", table("region,amount,note", 300));
  auto r = kz9({"page", "data.tar.csv"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string size = base::group_u(base::file_size((work_ / "data.tar.brightfold.html").string()));
  EXPECT_EQ(r.out, "brightfold-database HTML written: data.tar.brightfold.html (" + size +
                       " B self-contained; 3 named cols)\n");
  // A sound archive that holds no table (the log codec's, stored in its
  // raw form, which came out smaller): refused with status 3, saying so.
  ASSERT_EQ(kz9({"compress", "log", "data.tar.csv", "log.kz9"}).exit_code, 0);
  r = kz9({"page", "log.kz9"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_TRUE(r.err.starts_with("error: log.kz9 can't be searched - it was stored in its raw form")) << r.err;
  EXPECT_FALSE(fs::exists(work_ / "log.brightfold.html"));
  // A file named as an archive that is none, and a missing one, are told
  // as every command tells them.
  file("raw.kz9", "not a container");
  r = kz9({"page", "raw.kz9"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "error: 'raw.kz9' is not a KZ-9 file\n");
  EXPECT_FALSE(fs::exists(work_ / "raw.brightfold.html"));
  r = kz9({"page", "missing.kz9"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: cannot open 'missing.kz9': no such file\n");
  // A block damaged in an archive the page opens: both programs name the
  // file and the damage in the words `kz9 query` gives it, `kz9 page`
  // with status 2 and kz9_page with 1, and write no page.
  ASSERT_EQ(kz9({"compress", "qcolumnar", "data.tar.csv", "z.kz9", "--keep-queryable", "--backend", "zstd",
                 "--block-backend", "zstd"})
                .exit_code,
            0);
  std::string blocks = base::read_file((work_ / "z.kz9").string());
  blocks[blocks.size() - 200] = static_cast<char>(blocks[blocks.size() - 200] ^ 0x10);
  file("block.kz9", blocks);
  r = kz9({"query", "block.kz9"});
  EXPECT_EQ(r.exit_code, 2);
  const std::string damaged = r.err;
  EXPECT_EQ(damaged.rfind("error: 'block.kz9' is damaged: corrupt block (row group ", 0), 0u) << damaged;
  r = kz9({"page", "block.kz9", "block.html"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, damaged);
  r = page({"block.kz9", "block.html"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, damaged);
  EXPECT_FALSE(fs::exists(work_ / "block.html"));
  file("scan.docx", "PK not really");
  r = kz9({"page", "scan.docx"});  // not a ZIP: the reader's error, status 1
  EXPECT_EQ(r.exit_code, 1);
  file("notes.txt.pdf", "%PDF-1.4 broken");
  r = kz9({"page", "notes.txt.pdf", ""});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_FALSE(fs::exists(work_ / "notes.txt.brightfold.html"));
}

// The reader of the page goes away mid-write: `| head -c 100` on standard
// output, or `head -c 100` reading a FIFO named as the output. Neither
// program prints its line, and neither leaves a temporary file in its
// TMPDIR; standard output's reader gone ends the run by SIGPIPE without a
// word, a FIFO's is a failure that names the FIFO.
TEST_F(PageProgram, AReaderThatGoesAwayLeavesNoTemporaryFile) {
  file("t.csv", table("region,amount,note", 60000));
  const std::string in_dir = "cd '" + work_.string() + "' && ";
  const std::string bin = std::string(KZ9_BIN_DIR) + "/";
  for (const std::string run : {"kz9_page t.csv OUT", "kz9 page t.csv OUT"}) {
    for (const bool fifo : {false, true}) {
      std::string command = run;
      command.replace(command.find("OUT"), 3, fifo ? "F" : "-");
      SCOPED_TRACE(command + (fifo ? " (F a FIFO)" : " | head -c 100"));
      command = bin + command + " 2>err.txt";
      // A FIFO's reader waits for a writer: a run that never opened F
      // lets it go by opening F itself.
      const std::string script =
          fifo ? "mkfifo F && { head -c 100 F >/dev/null & } && " + command +
                     " >out.txt; echo $? >status.txt; exec 3<>F; exec 3>&-; wait; rm F"
               : "{ " + command + "; echo $? >status.txt; } | head -c 100 >/dev/null";
      ASSERT_EQ(base::run_status(in_dir + script), 0);
      const std::string status = base::read_file((work_ / "status.txt").string());
      const std::string err = base::read_file((work_ / "err.txt").string());
      const std::string out = fifo ? std::string(base::read_file((work_ / "out.txt").string())) : std::string();
      if (fifo) {
        EXPECT_EQ(status, "1\n") << err;
        EXPECT_NE(err.find("cannot write 'F': the reading end was closed\n"), std::string::npos) << err;
      } else {
        EXPECT_EQ(status, "141\n") << err;  // 128 + SIGPIPE
        EXPECT_EQ(err.find("rror"), std::string::npos) << err;
      }
      EXPECT_EQ(out.find("self-contained"), std::string::npos) << out;
      EXPECT_EQ(err.find("self-contained"), std::string::npos) << err;
      EXPECT_EQ(leftovers(), 0u);
      for (const char* name : {"status.txt", "err.txt", "out.txt"}) fs::remove(work_ / name);
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(work_)) names.push_back(e.path().filename());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"t.csv", "tmp"}));
    }
  }
}

}  // namespace
}  // namespace kz9_page
