// The page builder: one input file (a delimited table, a PDF or DOCX
// document, a bundle of documents, or an existing queryable container) as
// one self-contained HTML page that embeds a queryable archive with zstd
// streams and blocks, the WebAssembly block decoder with its loader, and a
// search interface that queries the archive inside the browser, offline.
//
// The page is the template (page_template.html) with its placeholders
// filled in one pass: a value is never searched for placeholders. Names,
// titles and column lists stand in the script as HTML-safe JSON literals
// ("<", ">", "&" escaped), the archive and the decoder as Base64 written
// in chunks, the archive's SHA-256 as a hex literal that the page checks
// before it shows "verified lossless". Every archive is first opened by
// the decoder's own reader, natively, so no page is written that cannot
// open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "container/proof_gate.h"
#include "core/bytes.h"
#include "core/json.h"

namespace kz9_page {

// What build returns.
struct PageResult {
  uint64_t archive_bytes = 0;     // length of the embedded archive
  uint64_t html_bytes = 0;        // size of the written page file
  std::string name;               // the archive's download name (ends ".kz9")
  std::vector<std::string> cols;  // the column names handed to the page; may be empty
};

// Host of the maker's web site, shown by the page's footer link.
inline constexpr const char* SITE = "brightfold.kz9.dev";

// The page template, with its placeholders.
const std::string& TEMPLATE();

// The directory of the running program: the decoder files are read from
// HERE/demo/wasm/kz9_block.{js,wasm}, or, in an installed prefix, from
// HERE/../share/kz9/demo/wasm/ (default_env).
const std::string& HERE();

// Where build finds its pieces; tests point it elsewhere.
struct BuildEnv {
  std::string here;                // folder holding demo/wasm/
  kz9::CodecFactory factory;       // codecs of selection and compression
};
BuildEnv default_env();

// Builds the page for `src` at `out_html` (created or replaced atomically;
// its folder must exist). Before any work, an `out_html` that is `src`
// and one whose folder cannot take a new file are refused
// (base::refuse_same_file, base::check_output_folder). A missing title gets a default from the input's
// name; a missing subtitle one for documents and bundles only. Errors: the
// extractors' (RuntimeError for unsupported or text-less documents and
// bundles without documents); RuntimeError when the archive is not one the
// page's decoder opens (an existing ".kz9" of another kind or profile, a
// table whose selection is not queryable), or when the decoder's loader
// holds "</script"; compress's errors and its base::ProofRefused on a
// refused proof; the file system's errors. Prints nothing; leaves no temporary
// file and, on failure, no page.
PageResult build(const std::string& src, const std::string& out_html,
                 const std::optional<std::string>& title = std::nullopt,
                 const std::optional<std::string>& subtitle = std::nullopt);
PageResult build_with(const BuildEnv& env, const std::string& src, const std::string& out_html,
                      const std::optional<std::string>& title = std::nullopt,
                      const std::optional<std::string>& subtitle = std::nullopt);

// True when `archive` (a container's bytes) is one a page embeds as it
// is: the page's decoder opens it (the queryable zstd profile).
bool opens_in_page(base::BytesView archive);

// A copy of the table at `src` without its first line (LF, CR LF or a lone
// CR ends it), malformed UTF-8 replaced by U+FFFD, written to a new
// temporary file ending in `suffix`; returns its path (the caller owns it).
std::string _headerless_copy(const std::string& src, const std::string& suffix, const std::string& shown = "");

// The title made from a file name: its stem with "_" and "-" as blanks,
// trimmed; `fallback` when that is empty.
std::string title_from_name(const std::string& file_name, const std::string& fallback);

// The HTML-safe JSON text that the page's script holds for `value`.
std::string page_json(const base::Json& value);

// The program kz9_page; returns the process status.
int main_program(const std::vector<std::string>& args);

}  // namespace kz9_page
