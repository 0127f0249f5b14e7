/*
 * Turns a PDF or DOCX into numbered rows of text and writes them to a temporary tab-separated
 * table, whose path and column names go back to the caller. The lower-cased extension picks the
 * reader, the reader yields (number, text) rows with white space already normalized, and the table
 * file is created once there is at least one row. A bundle is unpacked into a temporary directory,
 * each PDF or DOCX in it goes through the same single-document path, and the resulting tables are
 * read back line by line and merged with the file name in front. That merge relies on the writer
 * putting every row on one physical line.
 */
#include "apps/page/documents.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "bundle/bundle.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "core/utf8.h"

namespace kz9_page {
namespace {

using Row = std::pair<std::string, std::string>;

// Raises the file system's error when `path` cannot be opened for reading.
void check_readable(const std::string& path) {
  // The descriptor is only a probe. It runs before poppler or libzip sees the path, so that a
  // missing file is reported as the file system's error and not as "not a PDF" or a ZIP error.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) base::raise_errno(errno, path);
  ::close(fd);
}

// The PDF reader keeps its diagnostics to itself: failures reach the
// caller as errors.
void quiet_poppler(const std::string&, void*) {}

std::vector<Row> pdf_rows(const std::string& src) {
  check_readable(src);
  // The handler belongs to the library, not to one document, and must be set before the load,
  // which can already print diagnostics for a damaged file.
  poppler::set_debug_error_function(quiet_poppler, nullptr);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(src));
  const std::string name = base::base_name(src);
  if (!doc) throw base::ValueError("cannot read PDF " + base::text_literal(name) + " (not a PDF, or damaged)");
  // A document that needs a password still loads as a non-null object, so the lock has to be
  // tested apart from the null check.
  if (doc->is_locked()) throw base::ValueError("cannot read PDF " + base::text_literal(name) + " (encrypted)");
  std::vector<Row> rows;
  const int pages = doc->pages();
  // poppler counts pages from 0 and the table from 1. With three pages of which the second is
  // blank, the rows are numbered 1 and 3.
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) throw base::ValueError("cannot read page " + std::to_string(i + 1) + " of PDF " + base::text_literal(name));
    poppler::byte_array utf8 = page->text().to_utf8();
    std::string text = normalize_space(std::string_view(utf8.data(), utf8.size()));
    if (!text.empty()) rows.emplace_back(std::to_string(i + 1), std::move(text));
  }
  return rows;
}

// "word/document.xml" of the DOCX at `src`, inflated, at most kDocxXmlLimit.
std::string docx_main_part(const std::string& src) {
  check_readable(src);
  const std::string name = base::text_literal(base::base_name(src));
  int err = 0;
  zip_t* za = zip_open(src.c_str(), ZIP_RDONLY, &err);
  if (!za) {
    // A failed zip_open gives no handle to ask, only a code, so the message is made through a
    // temporary zip_error_t. It is copied into `why` before zip_error_fini releases it.
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw base::ValueError("cannot read " + name + " as a ZIP archive: " + why);
  }
  std::unique_ptr<zip_t, int (*)(zip_t*)> archive(za, zip_close);
  zip_file_t* zf = zip_fopen(za, "word/document.xml", 0);
  if (!zf) throw base::ValueError(name + " has no word/document.xml: " + zip_strerror(za));
  // Declared after `archive` and so destroyed before it: the member is closed while its archive is
  // still open.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> member(zf, zip_fclose);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf, sizeof buf);
    if (n < 0) throw base::ValueError("cannot inflate word/document.xml of " + name + ": " + zip_file_strerror(zf));
    if (n == 0) break;
    // Counts the bytes really inflated, not a size stated in the archive, and tests before
    // appending, so `out` never exceeds the limit. Exactly 256 MiB passes and one byte more
    // raises.
    if (out.size() + static_cast<size_t>(n) > kDocxXmlLimit)
      throw base::ValueError("word/document.xml of " + name + " inflates to more than 256 MiB");
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Compares the namespace URI, not the prefix, so a document may bind any prefix to it. The type
// test must come first, because `ns` is meaningful only on some kinds of node.
bool is_word(const xmlNode* n, const char* local) {
  return n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
         std::strcmp(reinterpret_cast<const char*>(n->ns->href), kWordNamespace) == 0 &&
         std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}

// The next node of a pre-order walk that stays below `root`.
// Only elements are entered: an entity reference's children belong to the
// entity's declaration, outside the tree.
const xmlNode* next_in(const xmlNode* n, const xmlNode* root) {
  if (n->type == XML_ELEMENT_NODE && n->children) return n->children;
  // With nothing to enter, climbs until some ancestor has a next sibling. In a paragraph with runs
  // r1 and r2, the last text of r1 leads up to r1 and then on to r2. Reaching `root` ends the
  // walk, so the siblings of `root` itself are not visited.
  while (n != root) {
    if (n->next) return n->next;
    n = n->parent;
  }
  return nullptr;
}

std::vector<Row> docx_rows(const std::string& src) { return _docx_xml_rows(docx_main_part(src), base::base_name(src)); }

}  // namespace

std::vector<std::pair<std::string, std::string>> _docx_xml_rows(std::string_view xml, const std::string& name) {
  // xmlReadMemory takes its length as an int, which the cast below must not overflow. DOCX members
  // are already held to a smaller limit; this guards direct callers.
  if (xml.size() > static_cast<size_t>(INT32_MAX)) throw base::ValueError("word/document.xml is too large");
  // No network, no entity expansion, no external DTD: the document is
  // untrusted.
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "document.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  if (!doc) {
    // The error record belongs to libxml2, so its message is copied. It usually ends in a newline,
    // which is stripped to keep the raised error on one line.
    const xmlError* e = xmlGetLastError();
    std::string why = e && e->message ? e->message : "parse error";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    throw base::ValueError("word/document.xml of " + base::text_literal(name) +
                           " is not well-formed XML: " + why);
  }
  std::vector<Row> rows;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return rows;
  // The walk goes on into the paragraph just read, so a paragraph nested in another yields a row
  // of its own besides adding its text to the outer one.
  for (const xmlNode* n = root; n; n = next_in(n, root)) {
    if (!is_word(n, "p")) continue;
    std::string text;
    for (const xmlNode* m = n->children ? n->children : nullptr; m; m = next_in(m, n)) {
      if (!is_word(m, "t")) continue;
      for (const xmlNode* c = m->children; c; c = c->next)
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
          text += reinterpret_cast<const char*>(c->content);
    }
    // Normalized only after the runs are joined, because the blanks at their borders count: "split
    // ", "over" and " runs" must give "split over runs". Trimming each run first would glue the
    // words together.
    text = normalize_space(text);
    if (!text.empty()) rows.emplace_back(std::to_string(rows.size() + 1), std::move(text));
  }
  return rows;
}

namespace {

void write_table(const std::string& path, const std::vector<std::string>& cols,
                 const std::vector<std::vector<std::string>>& rows) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) base::raise_errno(errno, path);
  for (size_t i = 0; i < cols.size(); ++i) out << (i ? "\t" : "") << cols[i];
  out << '\n';
  // Every cell is a field of a delimited row, quoted as such when it holds
  // a quote: a cell that begins with one (a name such as '"x.pdf', a
  // paragraph that opens a quotation) would otherwise open a quoted field
  // that never closes, and the rows would not be searched.
  std::string line;
  // clean runs before the quoting, so no line break can end up inside a quoted field.
  // _extract_bundle_documents depends on this when it reads tables with getline.
  for (const auto& row : rows) {
    line.clear();
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) line += '\t';
      base::append_csv_field(line, clean(row[i]), "\t");
    }
    out << line << '\n';
  }
  out.close();  // a close that fails loses what it had left to write
  // Stream errors stick, so this one test also covers the writes above. The stream does not say
  // which error it met, hence the general EIO.
  if (!out) base::raise_os_error(EIO, path);
}

}  // namespace

std::string normalize_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = base::next_code_point(text, i);
    if (base::is_unicode_space(c)) {
      // White space before the first kept character sets nothing, and a trailing run leaves
      // `pending` set with no character to use it, so both ends are trimmed: "  a  b " gives "a
      // b".
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

// Replacing single bytes is enough in UTF-8, where these three values do not occur inside a longer
// sequence. Runs are not merged: CR LF becomes two blanks.
std::string clean(std::string_view cell) {
  std::string out(cell);
  for (char& c : out)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return out;
}

std::string lower_extension(const std::string& path) {
  std::string ext = base::extension(base::base_name(path));
  std::string lowered;
  // The root locale keeps the result independent of the user's settings; under Turkish rules, for
  // instance, "I" would become a dotless letter and not "i".
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(ext);
  u.toLower(icu::Locale::getRoot()).toUTF8String(lowered);
  return lowered;
}

DocTable _extract_document(const std::string& src) {
  const std::string ext = lower_extension(src);
  std::vector<Row> rows;
  std::vector<std::string> cols;
  if (ext == ".pdf") {
    rows = pdf_rows(src);
    cols = {"page", "text"};
  } else if (ext == ".docx") {
    rows = docx_rows(src);
    cols = {"paragraph", "text"};
  } else {
    throw base::RuntimeError("unsupported document type: " + ext);
  }
  // Tested before the temporary file is created, so a document without text has no file to remove.
  if (rows.empty())
    throw base::RuntimeError("no searchable text in " + base::base_name(src) +
                             " \u2014 it looks scanned/image-only. OCR is out of scope; the file still "
                             "compresses byte-for-byte, it just isn't searchable.");
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (auto& [n, t] : rows) cells.push_back({std::move(n), std::move(t)});
  const std::string path = base::create_temp_file("kz9doc_", ".tsv");
  write_table(path, cols, cells);
  return {path, cols};
}

DocTable _extract_bundle_documents(const std::string& bundle_path) {
  const base::Json manifest = kz9_bundle::list_entries(bundle_path);
  std::vector<std::vector<std::string>> rows;
  {
    // The block ends the directory's life before the combined table is written, so the unpacked
    // files are gone by then.
    base::TempDir dir("kz9bundle_");
    kz9_bundle::extract(bundle_path, dir.path(), std::nullopt, /*quiet=*/true);
    for (const base::Json& record : manifest) {
      const std::string name = record.at("name").get<std::string>();
      const std::string ext = lower_extension(name);
      if (ext != ".pdf" && ext != ".docx") continue;
      const std::string fpath = dir.path() + "/" + name;
      struct stat st;
      if (::lstat(fpath.c_str(), &st) != 0) continue;
      DocTable table;
      try {
        table = _extract_document(fpath);
      } catch (const base::Error&) {
        continue;  // a document without text, or one that cannot be read
      }
      const std::string file = base::base_name(name);
      std::ifstream in(table.first, std::ios::binary);
      if (!in) base::raise_errno(errno, table.first);
      std::string line;
      bool header = true;
      while (std::getline(in, line)) {
        if (header) {
          header = false;
          continue;
        }
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const size_t tab2 = line.find('\t', tab + 1);
        // The text is taken as it stands in the table, quotes included. write_table leaves a whole
        // quoted field unchanged, so it is not quoted twice; the file name is still raw here and
        // gets its quotes there.
        rows.push_back({file, line.substr(0, tab),
                        line.substr(tab + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab - 1)});
      }
      // getline stops alike at the end and on a read error; only bad() tells them apart, and
      // without it a table cut short would pass as complete.
      if (in.bad()) base::raise_os_error(EIO, table.first);
      in.close();
      if (::unlink(table.first.c_str()) != 0) base::raise_errno(errno, table.first);
    }
  }
  if (rows.empty())
    throw base::RuntimeError(base::base_name(bundle_path) +
                             " has no searchable documents (PDF/Word with a text layer). Use 'decompress' to "
                             "get the original files back.");
  // For rows from a DOCX, "page" holds the paragraph number.
  const std::vector<std::string> cols = {"file", "page", "text"};
  const std::string path = base::create_temp_file("kz9bundle_", ".tsv");
  write_table(path, cols, rows);
  return {path, cols};
}

}  // namespace kz9_page
