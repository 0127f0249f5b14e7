#include "container/inspect/query.h"

#include <algorithm>
#include <iostream>

#include "container/compress.h"
#include "container/registry.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/text.h"
#include "query/predicate.h"
#include "readers/kz9_reader.h"

namespace kz9 {
namespace {


int64_t stat(const base::Stats& s, const char* key) { return s.at(key).as_int(); }

[[noreturn]] void fail(const std::string& message, int status) {
  std::cout.flush();
  std::cerr << "error: " << message << "\n";
  std::cerr.flush();
  throw base::ExitRequest{status};
}

}  // namespace

bool is_quoted_field(base::BytesView cell) {
  if (cell.size() < 2 || cell.front() != '"' || cell.back() != '"') return false;
  const base::BytesView inner = cell.substr(1, cell.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '"') continue;
    if (i + 1 >= inner.size() || inner[i + 1] != '"') return false;
    ++i;
  }
  return true;
}

void append_csv_field(base::Bytes& out, base::BytesView cell) {
  if (cell.find_first_of(",\"\r\n") == base::BytesView::npos || is_quoted_field(cell)) {
    out.append(cell);
    return;
  }
  out.push_back('"');
  for (char c : cell) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_csv_record(base::Bytes& out, const std::vector<std::string>& cells) {
  if (cells.size() == 1 && cells[0].empty()) {
    out += "\"\"";  // distinct from an empty record
  } else {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) out.push_back(',');
      append_csv_field(out, cells[i]);
    }
  }
  out += "\r\n";
}

void _extract_rows(const std::string& out_path, const std::vector<std::string>& header,
                   const std::vector<std::vector<std::string>>& rows, int backend, int preset) {
  base::TempFile csv(base::temp_dir(), ".csv");  // 0600, removed on every way out
  {
    base::Bytes buf;
    constexpr size_t kFlush = size_t{1} << 20;
    append_csv_record(buf, header);
    for (const auto& row : rows) {
      append_csv_record(buf, row);
      if (buf.size() >= kFlush) {
        csv.write(buf);
        buf.clear();
      }
    }
    csv.write(buf);
    csv.close();
  }
  CompressOptions o;
  o.preset = preset;
  o.backend = backend;
  o.delimiter = ",";
  o.quote_aware = true;  // quoted cells (commas, quotes, CR) stay one field
  o.keep_queryable = true;
  compress("qcolumnar", csv.path(), out_path, o);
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
  return name +
         " can't be searched - it isn't tabular data. Query works on CSV/JSON-style data stored as a queryable "
         "(qcolumnar/qjson) archive. This file holds documents or other files; use 'decompress' to restore the "
         "originals, or export a brightfold-database to full-text search documents.";
}

QueryResult query(const std::string& input_path, const std::optional<std::vector<std::string>>& where,
                  const std::optional<std::vector<std::string>>& eq, const std::optional<std::string>& select,
                  int64_t limit, const std::optional<std::string>& extract, int backend) {
  std::unique_ptr<kz9_readers::KZ9Reader> reader;
  try {
    reader = std::make_unique<kz9_readers::KZ9Reader>(input_path);
  } catch (const base::NotQueryable& e) {
    fail(e.what(), 2);
  }

  Predicates preds;
  Projection projection;
  try {
    for (const std::string& w : where.value_or(std::vector<std::string>{})) {
      std::vector<std::string> parts = kz9_query::split_filter(w);
      if (parts.size() != 3)
        throw base::ValueError("bad --where filter " + base::text_literal(w) + ", expected COL:LO:HI");
      const int64_t col = reader->resolve(parts[0]);
      kz9_query::set_predicate(preds, col, kz9_query::range_from_texts(parts[1], parts[2]));
    }
    for (const std::string& e : eq.value_or(std::vector<std::string>{})) {
      size_t p = e.find(':');
      if (p == std::string::npos) p = e.find('=');
      if (p == std::string::npos)
        throw base::ValueError("bad --eq filter " + base::text_literal(e) + ", expected COL:VALUE");
      const int64_t col = reader->resolve(e.substr(0, p));
      kz9_query::set_predicate(preds, col, kz9_query::eq_from_text(e.substr(p + 1)));
    }
    if (select && !select->empty()) {
      projection.emplace();
      for (BytesView ref : base::split_on(*select, ',')) projection->push_back(reader->resolve(std::string(ref)));
    }
  } catch (const base::KeyError& e) {
    fail(e.display(), 2);
  }

  QueryResult result = reader->scan(preds, projection);
  const base::Stats& st = result.stats;
  const auto& rows = result.rows;

  if (extract && !extract->empty()) {
    const std::vector<std::string> names = reader->column_names().value_or(std::vector<std::string>{});
    std::vector<std::string> header;
    if (projection && !names.empty()) {
      // A projected index outside the names gets the positional name.
      for (int64_t c : *projection)
        header.push_back(c >= 0 && static_cast<uint64_t>(c) < names.size() ? names[static_cast<size_t>(c)]
                                                                           : "c" + std::to_string(c));
    } else if (!names.empty()) {
      header = names;
    } else if (!rows.empty()) {
      for (size_t i = 0; i < rows.front().size(); ++i) header.push_back("c" + std::to_string(i));
    }
    _extract_rows(*extract, header, rows, backend);
    std::cout << "extracted " << base::group(stat(st, "matched")) << " matching rows -> " << *extract
              << "  (a new verified, queryable .kz9 \u2014 source never rehydrated)\n";
  } else {
    // Rows in the table's own delimiter (qjson: a comma), each cell as
    // stored unless it needs quotes to stay one field.
    const std::string delim = reader->meta().delim.value_or(",");
    const size_t shown = limit > 0 ? std::min<size_t>(rows.size(), static_cast<size_t>(limit)) : 0;
    std::string out;
    for (size_t r = 0; r < shown && std::cout; ++r) {
      for (size_t c = 0; c < rows[r].size(); ++c) {
        if (c) out += delim;
        kz9_readers::append_delimited_cell(out, rows[r][c], delim);
      }
      out.push_back('\n');
      if (out.size() >= (size_t{1} << 20)) {
        std::cout << out;
        out.clear();
      }
    }
    if (rows.size() > shown)
      out += "... (" + base::group_u(rows.size()) + " rows total; showing " + std::to_string(limit) + ")\n";
    std::cout << out;
  }
  std::cout.flush();

  const double ratio =
      static_cast<double>(stat(st, "total_block_bytes")) / static_cast<double>(std::max<int64_t>(stat(st, "bytes_read"), 1));
  std::cerr << "# matched " << base::group(stat(st, "matched")) << " rows | scanned " << stat(st, "groups_scanned")
            << "/" << stat(st, "total_groups") << " row-groups (skipped " << stat(st, "groups_skipped") << ") | read "
            << base::group(stat(st, "bytes_read")) << "/" << base::group(stat(st, "total_block_bytes"))
            << " block bytes (" << base::fixed(ratio, 0) << "x less I/O than full decode)\n";
  std::cerr.flush();
  return result;
}

}  // namespace kz9
