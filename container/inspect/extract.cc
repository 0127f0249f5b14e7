#include "container/inspect/extract.h"

#include <algorithm>

#include "container/compress.h"
#include "container/proof_gate.h"
#include "container/registry.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace kz9 {

void append_csv_record(base::Bytes& out, const std::vector<std::string>& cells) {
  if (cells.size() == 1 && cells[0].empty()) {
    out += "\"\"";  // distinct from an empty record
  } else {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) out.push_back(',');
      base::append_csv_field(out, cells[i]);
    }
  }
  out += "\r\n";
}

namespace {
constexpr size_t kFlush = size_t{1} << 20;  // records are written a megabyte at a time
}  // namespace

RowExtract::RowExtract(std::string out_path, int backend, int preset)
    : out_path_(std::move(out_path)),
      backend_(backend),
      preset_(preset),
      csv_(std::make_unique<base::TempFile>(base::temp_dir(), ".csv")) {}  // 0600, removed on every way out

RowExtract::~RowExtract() = default;

void RowExtract::header(const std::vector<std::string>& names) {
  // The first record is the header these rows were written under, also
  // over no row or over one column of words, which a guess would take for
  // data. A name holding a line break makes no one-line record: such a
  // header is left to the guess.
  one_line_ = !names.empty() && std::none_of(names.begin(), names.end(), [](const std::string& n) {
    return n.find_first_of("\r\n") != std::string::npos;
  });
  append_csv_record(buf_, names);
}

void RowExtract::row(const std::vector<std::string>& cells) {
  append_csv_record(buf_, cells);
  ++rows_;
  if (buf_.size() >= kFlush) flush();
}

void RowExtract::flush() {
  csv_->write(buf_);
  buf_.clear();
}

void RowExtract::finish() {
  flush();
  csv_->close();
  CompressOptions o;
  o.preset = preset_;
  o.backend = backend_;
  o.delimiter = ",";
  o.quote_aware = true;  // quoted cells (commas, quotes, CR) stay one field
  o.keep_queryable = true;
  o.shown_name = "matching rows";  // not the private file's name
  compress_with(one_line_ ? table_header_factory(registry_codec_factory(), true) : registry_codec_factory(),
                "qcolumnar", csv_->path(), out_path_, o);
}

void _extract_rows(const std::string& out_path, const std::vector<std::string>& header,
                   const std::vector<std::vector<std::string>>& rows, int backend, int preset) {
  RowExtract out(out_path, backend, preset);
  out.header(header);
  for (const auto& row : rows) out.row(row);
  out.finish();
}

std::string _friendly_not_queryable(const std::string& path) {
  const std::string name = base::base_name(path);
  std::optional<int> id;
  try {
    id = kz9_codec_id(path);
  } catch (const base::Error&) {
  }
  if (id && *id == BUNDLE_ID)
    return name +
           " is a bundle of files. To search the PDFs/Word docs inside it, export a brightfold-database (.html) "
           "from it (Brightfold DB tab / 'kz9 page'). To get the original files back, use 'decompress'.";
  if (id && *id == RAW_ID)
    return name +
           " can't be searched - it was stored in its raw form, which came out smaller than a structured encoding. "
           "Query works on CSV/JSON-style data stored as a queryable (qcolumnar/qjson) archive: for such data, use "
           "'decompress' to restore the original, then compress it again with --keep-queryable; for a "
           "brightfold-database page, add --backend zstd --block-backend zstd and run 'kz9 page' on the new "
           "archive.";
  return name +
         " can't be searched - it isn't tabular data. Query works on CSV/JSON-style data stored as a queryable "
         "(qcolumnar/qjson) archive. This file holds documents or other files; use 'decompress' to restore the "
         "originals, or export a brightfold-database to full-text search documents.";
}

}  // namespace kz9
