// Test fixtures of the readers: small tables and NDJSON files compressed
// into queryable containers, and the brute-force oracle every reader is
// held to: decode the whole container, cut the text into records the plain
// way (the header row left out; lines off the table's shape are records
// too), filter record by record.
#pragma once

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "codecs/qndjson/json_paths.h"
#include "codecs/qndjson/value_spans.h"
#include "container/compress.h"
#include "container/kz9.h"
#include "core/files.h"
#include "core/json.h"
#include "core/lines.h"
#include "query/delimited_records.h"
#include "query/meta_head.h"
#include "query/predicate_cases.h"
#include "readers/kz9_reader.h"

namespace kz9_readers::testing_support {

using Rows = std::vector<std::vector<std::string>>;

// A table of 1,000 rows whose ids start at `first_id`: a header row,
// quoted cells holding the delimiter, CRLF line ends on some rows and, with
// `ragged`, a ragged (verbatim) line every 250 rows.
inline std::string make_csv(int first_id, int n = 1000, bool ragged = true) {
  static const char* names[] = {"ann", "bob", "\"b,c\"", "dee"};
  std::string s = "id,name,price,qty\n";
  for (int i = 0; i < n; ++i) {
    if (ragged && i % 250 == 125) s += "ragged line without the table's fields\n";
    char price[32];
    std::snprintf(price, sizeof price, "%.2f", (i % 17) * 0.25);
    s += std::to_string(first_id + i) + "," + names[i % 4] + "," + price + "," + std::to_string((i * 7) % 13);
    s += (i % 9 == 0) ? "\r\n" : "\n";
  }
  return s;
}

// NDJSON events with one modal shape and, with `others`, a few lines of
// other shapes.
inline std::string make_ndjson(int first_ts, int n = 600, bool others = true) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (others && i % 200 == 77) s += "{\"other\": true}\n";
    s += "{\"ts\": " + std::to_string(first_ts + i) + ", \"user\": \"u" + std::to_string(i % 5) +
         "\", \"val\": " + std::to_string(i % 7) + ".5, \"tags\": [" + std::to_string(i % 3) + "]}\n";
  }
  return s;
}

// Compresses `text` (written beside `out`) with a queryable domain; the
// container keeps its queryable encoding and holds `row_group` rows a group.
inline void write_container(const std::string& domain, const std::string& text, const std::string& out,
                            uint64_t row_group = 50) {
  std::string src = out + ".src";
  base::write_file(src, text);
  kz9::CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  o.row_group = row_group;
  o.backend = kz9::B_ZSTD;
  kz9::compress(domain, src, out, o);
  std::filesystem::remove(src);
}

// Writes to `out` the queryable archive at `path` with the head of its
// meta record (rows per group, data rows, row groups, ...) changed by
// `edit`, every checksum made again, so that only the meta's figures,
// against the blocks, can tell. The streams are packed again as the
// archive's writer packed them (`backend` at preset 9, the blocks stored);
// the integrity trailer stays, as it covers the decoded text.
inline void write_with_meta_head(const std::string& path, const std::string& out, int backend,
                                 const std::function<void(kz9::MetaRecord&)>& edit) {
  const std::string b = base::read_file(path);
  base::StreamSet streams = kz9::unpack(b, 5);
  const std::string trailer = b.substr(b.size() - kz9::INTEG_LEN);
  auto packed = [&] { return b.substr(0, 5) + kz9::pack(streams, 9, backend, {"blocks"}).blob + trailer; };
  // Packed again unchanged, the archive is the same bytes.
  if (packed() != b) throw std::runtime_error(path + " packs again otherwise: not the writer's backend");
  kz9::MetaRecord m = KZ9Reader(path).meta();
  base::Bytes head, edited;
  kz9_query::_append_meta_head(head, m.nlines, m.trailing, m.ncols, m.rg, m.n_struct, m.nrg, m.coltypes);
  const std::string meta(streams.at("meta"));
  if (meta.substr(0, head.size()) != head) throw std::runtime_error(path + ": the meta's head is not as written");
  edit(m);
  kz9_query::_append_meta_head(edited, m.nlines, m.trailing, m.ncols, m.rg, m.n_struct, m.nrg, m.coltypes);
  streams.set("meta", edited + meta.substr(head.size()));
  base::write_file(out, packed());
}

// The full decode of a container.
inline std::string full_decode(const std::string& path) {
  base::Bytes blob = base::read_file(path);
  int id = static_cast<unsigned char>(blob.at(4));
  kz9::CodecPtr codec = kz9::make_codec(kz9::ID_DOMAIN.at(id));
  return codec->decode(kz9::unpack(blob, 5, kz9::is_checked_magic(base::BytesView(blob).substr(0, 4))));
}

// Records of a delimited table, brute force: every non-blank line (final CR
// removed) cut into fields, as many as the most common field count at
// most (a shorter record lacks the rest); the header row dropped.
inline Rows csv_rows(const std::string& text, bool header) {
  std::vector<std::vector<std::string>> lines;
  std::map<size_t, std::pair<size_t, size_t>> counts;  // field count -> (lines, first line)
  std::vector<base::BytesView> cells;
  for (base::BytesView line : base::split_lines(text).lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    kz9_query::split_fields(line, ",", true, cells);
    auto [it, fresh] = counts.emplace(cells.size(), std::make_pair(0, lines.size()));
    it->second.first++;
    lines.emplace_back(cells.begin(), cells.end());
  }
  size_t ncols = 0;
  std::pair<size_t, size_t> best{0, 0};
  for (const auto& [n, cf] : counts)
    if (cf.first > best.first || (cf.first == best.first && cf.second < best.second)) {
      ncols = n;
      best = cf;
    }
  Rows rows;
  for (auto& l : lines) {
    if (l.size() == 1 && l[0].empty()) continue;  // a blank line is no record
    if (l.size() > ncols) l.resize(ncols);
    rows.push_back(std::move(l));
  }
  if (header && !rows.empty()) rows.erase(rows.begin());
  return rows;
}

// A JSON value as a query returns it, read by the JSON reader: a string as
// a quoted field of its text (a quote inside doubled), null as the empty
// cell, anything else as written.
inline std::string json_value_cell(std::string_view written) {
  const base::Json v = base::parse_json(written);
  if (v.is_null()) return "";
  if (!v.is_string()) return std::string(written);
  std::string out = "\"";
  for (char c : v.get<std::string>()) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Rows of an NDJSON file, brute force: the values of every line whose
// literal segments are the most common sequence (ties: the first seen).
inline Rows ndjson_rows(const std::string& text) {
  std::map<std::vector<std::string>, std::pair<size_t, size_t>> seen;  // template -> (count, first line)
  std::vector<qndjson_codec::LineSplit> splits;
  auto lines = base::split_lines(text).lines;
  for (size_t i = 0; i < lines.size(); ++i) {
    splits.push_back(qndjson_codec::split_line(lines[i]));
    std::vector<std::string> t(splits.back().segments.begin(), splits.back().segments.end());
    auto [it, fresh] = seen.emplace(t, std::make_pair(0, i));
    it->second.first++;
  }
  const std::vector<std::string>* modal = nullptr;
  std::pair<size_t, size_t> best{0, 0};
  for (const auto& [t, cf] : seen)
    if (!modal || cf.first > best.first || (cf.first == best.first && cf.second < best.second)) {
      modal = &t;
      best = cf;
    }
  // Lines off the template: their fields by the columns' paths, up to the
  // first one they lack (the fixtures' other lines lack every field).
  std::vector<base::BytesView> segs(modal->begin(), modal->end());
  auto paths = qndjson_codec::template_paths(segs, segs.size() - 1);
  Rows rows;
  for (size_t i = 0; i < splits.size(); ++i) {
    const auto& s = splits[i];
    if (std::vector<std::string>(s.segments.begin(), s.segments.end()) == *modal) {
      rows.emplace_back();
      for (const auto& v : s.values) rows.back().push_back(json_value_cell(v));
      continue;
    }
    if (lines[i].find_first_not_of(" \t\r") == base::BytesView::npos) continue;
    std::vector<std::string> cells;
    for (const auto& p : paths) {
      auto v = p ? qndjson_codec::value_at(lines[i], *p) : std::nullopt;
      if (!v) break;
      cells.push_back(json_value_cell(*v));
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

// The rows that satisfy every predicate, projected: the brute-force filter
// of the query library's rules (query/predicate_cases.h).
inline Rows filter(const Rows& rows, const std::vector<uint8_t>& coltypes, const kz9::Predicates& where,
                   const kz9::Projection& select) {
  return kz9_query::testing::brute_force(rows, coltypes, where, select);
}

// The oracle's rows of a container file.
inline Rows oracle_rows(const std::string& path, const std::string& original) {
  std::string text = full_decode(path);
  if (text != original) throw std::runtime_error("container does not decode to its input: " + path);
  return kz9::ID_DOMAIN.at(static_cast<unsigned char>(base::read_file(path).at(4))) == "qjson"
             ? ndjson_rows(text)
             : csv_rows(text, /*header=*/true);
}

}  // namespace kz9_readers::testing_support
