/*
 * Tests document extraction from real files to finished pages: outside programs make the fixtures,
 * extraction turns them into tables compared byte for byte, and pages built from them are opened
 * again to check what they embed. The fixtures are made once and shared by the tests, which add
 * files of their own beside them. Each test points TMPDIR at a separate subdirectory, so that
 * leftovers() can show whether temporary files remain. For that count to be zero, every table a
 * test receives must go through take(), which removes it. The white space test at the end needs no
 * fixtures.
 */
#include "apps/page/documents.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "apps/page/page.h"
#include "apps/page/page_test_util.h"
#include "apps/page_block/kz9_block.h"
#include "bundle/bundle.h"
#include "container/decompress.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"

namespace kz9_page {
namespace {

namespace fs = std::filesystem;

// Makes the document fixtures once per test binary with independent tools:
// reportlab (PDF with a text layer), python-docx, img2pdf (a PDF without
// text) and qpdf (an encrypted PDF).
class Documents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test binaries running at the same time apart. The directory is cleared
    // first, since an earlier process with the same id may have left one behind.
    dir_ = new fs::path(fs::temp_directory_path() / ("kz9page_docs_" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    // "tmp" is kept apart from the fixtures so that leftovers() does not count them.
    fs::create_directories(*dir_ / "tmp");
    // The PDF has an empty second page, to show that page numbers are not closed up, and two
    // separate lines on the first, to show that they are joined by a blank. The DOCX has an empty
    // and a blank paragraph to be dropped, and one split over three runs. The picture becomes a
    // PDF that has a page but no text.
    const char* script = R"PY(
import sys, os, struct, zlib
from reportlab.pdfgen import canvas
from docx import Document
d = sys.argv[1]
c = canvas.Canvas(os.path.join(d, "Annual_Report-2023.pdf"))
c.drawString(72, 700, "Hello"); c.drawString(72, 680, "world"); c.showPage()
c.showPage()
c.drawString(72, 700, "Third page caf\u00e9"); c.showPage()
c.save()
doc = Document()
for t in ["First paragraph", "", "   ", "Second paragraph"]:
    doc.add_paragraph(t)
p = doc.add_paragraph("split ")
p.add_run("over").bold = True
p.add_run(" runs")
doc.save(os.path.join(d, "notes.docx"))
Document().save(os.path.join(d, "empty.docx"))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
raw = b"".join(b"\x00" + bytes([200, 30, 30]) * 16 for _ in range(16))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0)) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(os.path.join(d, "scan.png"), "wb").write(png)
)PY";
    // The script must run first: img2pdf reads the picture it writes, and qpdf encrypts the report
    // it writes.
    run("/usr/bin/python3", {"-c", script, dir_->string()});
    run("/usr/bin/img2pdf", {(*dir_ / "scan.png").string(), "-o", (*dir_ / "scan.pdf").string()});
    run("/usr/bin/qpdf", {"--encrypt", "user", "owner", "256", "--", (*dir_ / "Annual_Report-2023.pdf").string(),
                 (*dir_ / "locked.pdf").string()});
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static void run(const std::string& program, const std::vector<std::string>& args) {
    base::ProcessResult r = base::run_process(program, args);
    // ASSERT_EQ returns from `run` only, so the caller carries on after a failed program; the
    // message with its error output is then the place to look first.
    ASSERT_EQ(r.exit_code, 0) << program << ": " << r.err;
  }
  // The environment is shared by the whole process, so TearDown takes the variable out again and
  // later tests do not inherit a directory that the suite has removed.
  void SetUp() override { setenv("TMPDIR", (*dir_ / "tmp").c_str(), 1); }
  void TearDown() override { unsetenv("TMPDIR"); }

  static std::string at(const std::string& name) { return (*dir_ / name).string(); }
  static std::string fixture(const std::string& name) { return std::string(KZ9_SOURCE_DIR) + "/apps/page/testdata/" + name; }
  // The table's bytes; the file is removed.
  static std::string take(const DocTable& t) {
    std::string s = base::read_file(t.first);
    fs::remove(t.first);
    return s;
  }
  static size_t leftovers() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(*dir_ / "tmp")) ++n;
    return n;
  }
  // Gives the message of an error of type E. An exception of another type passes through and fails
  // the test, so callers check the type as well as the text. If extraction succeeds, the table is
  // still removed and "(no error)" makes the comparison fail.
  template <class E>
  static std::string error_of(const std::string& path) {
    try {
      take(_extract_document(path));
    } catch (const E& e) {
      return e.what();
    }
    return "(no error)";
  }

  static fs::path* dir_;
};
fs::path* Documents::dir_ = nullptr;

TEST_F(Documents, PdfPagesWithTextBecomeNumberedRows) {
  // The upper-case copy shows that the extension is matched whatever its case.
  fs::copy_file(at("Annual_Report-2023.pdf"), at("REPORT.PDF"), fs::copy_options::overwrite_existing);
  for (const std::string name : {"Annual_Report-2023.pdf", "REPORT.PDF"}) {
    DocTable t = _extract_document(at(name));
    EXPECT_EQ(t.second, (std::vector<std::string>{"page", "text"}));
    EXPECT_TRUE(t.first.ends_with(".tsv"));
    // The mask leaves just the permission bits: the owner may read and write the table, and nobody
    // else may do either.
    EXPECT_EQ(fs::status(t.first).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(take(t), "page\ttext\n1\tHello world\n3\tThird page caf\u00e9\n");
  }
}

TEST_F(Documents, DocxParagraphsWithTextBecomeConsecutiveRows) {
  // The empty and the blank paragraph use up no number, so the fifth paragraph of the document
  // becomes row 3.
  EXPECT_EQ(take(_extract_document(at("notes.docx"))),
            "paragraph\ttext\n1\tFirst paragraph\n2\tSecond paragraph\n3\tsplit over runs\n");
  // A text box's paragraph counts inside its anchor and again on its own.
  EXPECT_EQ(take(_extract_document(fixture("nested_textbox.docx"))),
            "paragraph\ttext\n1\tOuter start inner box outer end\n2\tinner box\n");
  // Tabs and breaks add nothing; no-break spaces are white space, a
  // zero-width space is not.
  EXPECT_EQ(take(_extract_document(fixture("tab_between_runs.docx"))),
            "paragraph\ttext\n1\tleftrightCaf\u00e9 \u200bzw\n2\tsecond\n");
}

TEST_F(Documents, DocumentsWithoutTextOrOfOtherKindsAreRefused) {
  const std::string tail =
      " \u2014 it looks scanned/image-only. OCR is out of scope; the file still compresses byte-for-byte, it just "
      "isn't searchable.";
  EXPECT_EQ(error_of<base::RuntimeError>(at("scan.pdf")), "no searchable text in scan.pdf" + tail);
  EXPECT_EQ(error_of<base::RuntimeError>(at("empty.docx")), "no searchable text in empty.docx" + tail);
  // This document is read without an error, but its elements are not in the expected namespace, so
  // no paragraph matches and it ends as one without text.
  EXPECT_EQ(error_of<base::RuntimeError>(fixture("wrong_namespace.docx")),
            "no searchable text in wrong_namespace.docx" + tail);
  // Neither this file nor README is created by the suite: the extension is judged before the file
  // is opened, so the answer is about the type and not about a missing file.
  EXPECT_EQ(error_of<base::RuntimeError>(at("x.doc")), "unsupported document type: .doc");
  EXPECT_EQ(error_of<base::RuntimeError>(at("README")), "unsupported document type: ");
  // A name that is only a dot and letters has no extension, so ".pdf" is not taken for a PDF.
  EXPECT_EQ(error_of<base::RuntimeError>(at(".pdf")), "unsupported document type: ");
  EXPECT_NE(error_of<base::ValueError>(at("locked.pdf")).find("encrypted"), std::string::npos);
  // The extension alone picks the reader. PDF bytes under a .docx name reach the ZIP reader, and
  // its error is the one reported.
  base::write_file(at("fake.docx"), "%PDF-1.4 not a zip");
  EXPECT_NE(error_of<base::ValueError>(at("fake.docx")).find("ZIP"), std::string::npos);
  base::write_file(at("fake.pdf"), "PK not a pdf");
  EXPECT_NE(error_of<base::ValueError>(at("fake.pdf")).find("cannot read PDF"), std::string::npos);
  // The readability probe answers before the PDF reader does, which would otherwise report a
  // missing file as a damaged PDF.
  EXPECT_EQ(error_of<base::FileNotFoundError>(at("absent.pdf")), "cannot open '" + at("absent.pdf") + "': no such file");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Documents, DocxMainPartIsInflatedToAtMost256MiB) {
  // The member is 256 * 1024 * 1024 + 1 = 268435457 bytes, one more than the limit. Being all
  // blanks it compresses to a small file, so the error has to come from counting while inflating.
  run("/usr/bin/python3", {"-c",
                  "import sys, zipfile\n"
                  "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                  "    z.writestr('word/document.xml', b' ' * (256 * 1024 * 1024 + 1))\n",
                  at("bomb.docx")});
  EXPECT_NE(error_of<base::ValueError>(at("bomb.docx")).find("more than 256 MiB"), std::string::npos);
  fs::remove(at("bomb.docx"));
}

TEST_F(Documents, BundlesBecomeOneTableAcrossTheirDocuments) {
  fs::create_directories(at("a"));
  fs::copy_file(at("notes.docx"), at("a/Notes.Docx"), fs::copy_options::overwrite_existing);
  base::write_file(at("a/data.csv"), "x,y\n1,2\n");
  const std::string bundle = at("papers.kz9");
  // Four entries cover the cases: a PDF, a PDF without text that is skipped, a DOCX with a
  // mixed-case extension, and a CSV that is passed over for its type. The rows must follow the
  // order of this list.
  kz9_bundle::create(bundle, {at("Annual_Report-2023.pdf"), at("scan.pdf"), at("a/Notes.Docx"), at("a/data.csv")},
                     /*quiet=*/true);
  DocTable t = _extract_bundle_documents(bundle);
  EXPECT_EQ(t.second, (std::vector<std::string>{"file", "page", "text"}));
  EXPECT_EQ(take(t),
            "file\tpage\ttext\n"
            "Annual_Report-2023.pdf\t1\tHello world\n"
            "Annual_Report-2023.pdf\t3\tThird page caf\u00e9\n"
            "Notes.Docx\t1\tFirst paragraph\n"
            "Notes.Docx\t2\tSecond paragraph\n"
            "Notes.Docx\t3\tsplit over runs\n");

  // The page of a bundle.
  const std::string out = at("papers.html");
  PageResult r = build_with(BuildEnv{KZ9_BIN_DIR, kz9::registry_codec_factory()}, bundle, out);
  // Its download is the bundle itself.
  EXPECT_EQ(r.name, "papers.kz9");
  EXPECT_EQ(embedded_b64(base::read_file(out), "ORIGINAL"), base::read_file(bundle));
  EXPECT_EQ(r.cols, (std::vector<std::string>{"file", "page", "text"}));
  EXPECT_NE(base::read_file(out).find("TITLE = \"papers\", SUBTITLE = \"Full-text search across the documents in "
                                      "papers.kz9.\", COLS = [\"file\", \"page\", \"text\"]"),
            std::string::npos);

  // Nothing searchable inside.
  const std::string scans = at("scans.kz9");
  // One entry is skipped for having no text and the other for its type, so no rows remain and the
  // bundle as a whole is refused.
  kz9_bundle::create(scans, {at("scan.pdf"), at("a/data.csv")}, true);
  try {
    _extract_bundle_documents(scans);
    // Reached only when nothing was thrown; without it a call that succeeds would pass unnoticed.
    ADD_FAILURE();
  } catch (const base::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "scans.kz9 has no searchable documents (PDF/Word with a text layer). Use "
                                     "'decompress' to get the original files back.");
  }
  // A PDF is not a bundle, so the error comes from the bundle reader and not from the document
  // reader.
  EXPECT_THROW(_extract_bundle_documents(at("Annual_Report-2023.pdf")), base::KZ9Error);
  EXPECT_EQ(leftovers(), 0u);
}

// Every entry's rows are searchable, whatever its name or text: a name or
// a paragraph that begins with a quote (or holds one) is a quoted field of
// the table, which the page reads back as it was.
TEST_F(Documents, CellsWithQuotesKeepTheirRowsSearchable) {
  fs::create_directories(at("q"));
  fs::copy_file(at("Annual_Report-2023.pdf"), at("q/\"x.pdf"), fs::copy_options::overwrite_existing);
  fs::copy_file(at("notes.docx"), at("q/say \"hi\".docx"), fs::copy_options::overwrite_existing);
  // One paragraph opens a quotation that never closes, and the other has quotes only in its
  // middle.
  run("/usr/bin/python3", {"-c",
                           "import sys\nfrom docx import Document\nd = Document()\n"
                           "d.add_paragraph('\"Unclosed quote begins')\nd.add_paragraph('then \"a\" quote')\n"
                           "d.save(sys.argv[1])\n",
                           at("q/open.docx")});
  // Inner quotes are doubled and the whole is put between quotes, so a cell that begins with a
  // quote starts with three of them.
  EXPECT_EQ(take(_extract_document(at("q/open.docx"))),
            "paragraph\ttext\n"
            "1\t\"\"\"Unclosed quote begins\"\n"
            "2\t\"then \"\"a\"\" quote\"\n");
  const std::string bundle = at("quoted.kz9");
  kz9_bundle::create(bundle, {at("q/\"x.pdf"), at("q/say \"hi\".docx"), at("q/open.docx")}, /*quiet=*/true);
  // The text cells must look just as in the single-document table above. They are already quoted
  // when the bundle code reads them back, and a second round of quoting would show here as extra
  // quotes.
  EXPECT_EQ(take(_extract_bundle_documents(bundle)),
            "file\tpage\ttext\n"
            "\"\"\"x.pdf\"\t1\tHello world\n"
            "\"\"\"x.pdf\"\t3\tThird page caf\u00e9\n"
            "\"say \"\"hi\"\".docx\"\t1\tFirst paragraph\n"
            "\"say \"\"hi\"\".docx\"\t2\tSecond paragraph\n"
            "\"say \"\"hi\"\".docx\"\t3\tsplit over runs\n"
            "open.docx\t1\t\"\"\"Unclosed quote begins\"\n"
            "open.docx\t2\t\"then \"\"a\"\" quote\"\n");

  const std::string out = at("quoted.html");
  build_with(BuildEnv{KZ9_BIN_DIR, kz9::registry_codec_factory()}, bundle, out);
  const base::Bytes blob = embedded_b64(base::read_file(out), "DATA");
  const int32_t h = kz9q_open_memory(reinterpret_cast<const uint8_t*>(blob.data()), blob.size());
  // An assertion, because every call below needs a valid handle.
  ASSERT_GT(h, 0);
  EXPECT_EQ(kz9q_ncols(h), 3);
  // Seven rows: two from the PDF, three from the copy of notes.docx and two from open.docx. The
  // header line is not counted.
  EXPECT_EQ(kz9q_total_rows(h), 7);
  EXPECT_EQ(kz9q_unstored_lines(h), 0) << "no line is kept out of the search";
  // The file and text columns as the page reads them: each quoted field
  // without its quotes.
  auto column = [&](int32_t col) {
    std::vector<std::string> cells;
    for (int32_t g = 0; g < kz9q_nrowgroups(h); ++g) {
      // Cell i runs from offsets[i] to offsets[i + 1], so n cells need n + 1 offsets; 64 is ample
      // for the seven rows here.
      std::vector<int32_t> offsets(64);
      std::string text(4096, '\0');
      int32_t need = 0;
      const int32_t n = kz9q_decode_text(h, g, col, offsets.data(), static_cast<int32_t>(offsets.size()),
                                         reinterpret_cast<uint8_t*>(text.data()), static_cast<int32_t>(text.size()),
                                         &need);
      EXPECT_GE(n, 0);
      for (int32_t i = 0; i < n; ++i)
        cells.push_back(base::csv_unquote(
            text.substr(static_cast<size_t>(offsets[i]), static_cast<size_t>(offsets[i + 1] - offsets[i]))));
    }
    return cells;
  };
  EXPECT_EQ(column(0), (std::vector<std::string>{"\"x.pdf", "\"x.pdf", "say \"hi\".docx", "say \"hi\".docx",
                                                  "say \"hi\".docx", "open.docx", "open.docx"}));
  const std::vector<std::string> texts = column(2);
  // Must hold before the indexing below. Rows 5 and 6, counted from 0, are the two paragraphs of
  // open.docx.
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[5], "\"Unclosed quote begins");
  EXPECT_EQ(texts[6], "then \"a\" quote");
  kz9q_close(h);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Documents, DocumentPagesGetTheirDefaultTitleAndSubtitle) {
  const std::string out = at("report.html");
  PageResult r = build_with(BuildEnv{KZ9_BIN_DIR, kz9::registry_codec_factory()}, at("Annual_Report-2023.pdf"), out);
  // Its download is an archive of the document, which decodes to it.
  EXPECT_EQ(r.name, "Annual_Report-2023.pdf.kz9");
  EXPECT_EQ(kz9::decompress_bytes(embedded_b64(base::read_file(out), "ORIGINAL")),
            base::read_file(at("Annual_Report-2023.pdf")));
  EXPECT_EQ(r.cols, (std::vector<std::string>{"page", "text"}));
  // The default title is the file name without its extension and with "_" and "-" turned into
  // blanks. The doubled backslash makes the test look for the dash as a written-out escape in the
  // page, not as the character.
  EXPECT_NE(base::read_file(out).find("TITLE = \"Annual Report 2023\", SUBTITLE = \"Full-text search of "
                                      "Annual_Report-2023.pdf \\u2014 every page, in one offline file.\""),
            std::string::npos);
  EXPECT_EQ(leftovers(), 0u);
}

TEST(DocumentText, WhiteSpaceRunsBecomeOneBlank) {
  // The no-break space, the ideographic space and the control character \x1c all count as white
  // space, alone or within a run, and both ends are trimmed.
  EXPECT_EQ(normalize_space("  Hello \n\t world\u00a0\u3000x\x1c y  "), "Hello world x y");
  // The zero-width space and the byte order mark do not count as white space and must come through
  // unchanged.
  EXPECT_EQ(normalize_space("a\u200bb\ufeff"), "a\u200bb\ufeff");
  // clean replaces one for one: CR LF leaves two blanks where normalize_space would leave one.
  EXPECT_EQ(clean("a\tb\r\nc"), "a b  c");
}

}  // namespace
}  // namespace kz9_page
