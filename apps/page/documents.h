// Document tables: a PDF (one row per page with text) or a DOCX (one row
// per paragraph with text) as a temporary tab-separated table, and a bundle
// of such documents as one combined table.
//
// Table file: UTF-8, LF line ends, a header line of the column names joined
// by TAB, then one line per row. A cell never holds TAB, CR or LF (each
// becomes one space); one that holds '"' is written as a delimited field,
// between '"' with each '"' doubled (one that already is a whole quoted
// field stays as it is), so that every row is read as a row. The caller owns and removes the file.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kz9_page {

// (path of the table, column names).
using DocTable = std::pair<std::string, std::vector<std::string>>;

// Largest "word/document.xml" that a DOCX may inflate to (256 MiB).
inline constexpr size_t kDocxXmlLimit = size_t{256} << 20;

// The WordprocessingML main namespace of the paragraph and text elements.
inline constexpr const char* kWordNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The table of one document, chosen by the lower-cased extension of `src`:
// ".pdf" gives columns "page", "text" (a page without text uses up its
// number), ".docx" gives "paragraph", "text" (numbered over the kept
// paragraphs). Errors: RuntimeError "unsupported document type: <ext>";
// the file system's error for a missing or unreadable file; ValueError from
// the PDF, ZIP and XML readers (not a PDF, damaged or encrypted; not a ZIP
// or no "word/document.xml", or that member over 256 MiB; XML that is not
// well-formed); RuntimeError "no searchable text in <name> — ..." when no
// row comes out. Nothing is left behind on failure.
DocTable _extract_document(const std::string& src);

// The combined table of every PDF and DOCX entry of the bundle at
// `bundle_path`: columns "file", "page", "text", rows in manifest order. The
// bundle is extracted whole into a private directory (prefix "kz9bundle_",
// removed on every path); a document that cannot be read is skipped.
// Errors: the bundle's listing and extraction errors (KZ9Error ...);
// RuntimeError "<name> has no searchable documents (PDF/Word with a text
// layer). Use 'decompress' to get the original files back." when no row
// comes out.
DocTable _extract_bundle_documents(const std::string& bundle_path);

// The rows of a WordprocessingML main part held in `xml` (`name` names the
// document in errors): (paragraph number, text) per paragraph with text.
// Raises ValueError for XML that is not well-formed.
std::vector<std::pair<std::string, std::string>> _docx_xml_rows(std::string_view xml, const std::string& name);

// Runs of white space (core/utf8's set) become one blank, ends trimmed.
std::string normalize_space(std::string_view text);
// Every TAB, CR and LF as one blank.
std::string clean(std::string_view cell);
// The extension of a path's final component ("" when none), lower-cased.
std::string lower_extension(const std::string& path);

}  // namespace kz9_page
