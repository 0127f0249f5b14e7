#include "readers/catalog.h"

#include <glob.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "core/files.h"
#include "core/program.h"
#include "core/text.h"
#include "query/predicate.h"
#include "query/type_codes.h"
#include "readers/range_reader.h"

namespace kz9_readers {
namespace {

// Sorted (byte order) matches of a shell wildcard; "*" skips names that
// begin with ".". No match is no error.
std::vector<std::string> glob_sorted(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  if (rc == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

std::string path_join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// A zone value on the real line (exact for every int64 and double).
std::optional<long double> as_real(const kz9::ZoneValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<long double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return static_cast<long double>(*d);
  return std::nullopt;
}

bool less_zone(const kz9::ZoneValue& a, const kz9::ZoneValue& b) { return *as_real(a) < *as_real(b); }

// Raises the failure being handled, met while the file at `path` was read:
// damage is said of that file (the decoder's words name none, and the
// catalog reads many), everything else as it is.
[[noreturn]] void rethrow_of_file(const std::string& path) {
  try {
    throw;
  } catch (const base::NamedDamage&) {
    throw;
  } catch (const base::Error& e) {
    if (base::is_damage(e)) throw base::NamedDamage(base::damage_words(path, e));
    throw;
  }
}

}  // namespace

std::optional<double> _num(const base::Json& x) {
  if (x.is_number_integer() || x.is_number_unsigned() || x.is_number_float()) return x.get<double>();
  if (!x.is_string()) return std::nullopt;
  std::string s = x.get<std::string>();
  if (s.size() >= 2 && s[0] == '"') s = s.substr(1, s.size() - 2);
  return base::try_parse_real(s);
}

KZ9Catalog::KZ9Catalog(const std::string& files) {
  std::error_code ec;
  if (std::filesystem::is_directory(files, ec))
    add_files(glob_sorted(path_join(files, "*.kz9")));
  else
    add_files(glob_sorted(files));
}

KZ9Catalog::KZ9Catalog(const std::vector<std::string>& files) { add_files(files); }

void KZ9Catalog::add_files(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::optional<RangeReader> reader;
    try {
      reader.emplace(path);
    } catch (const NotQueryable&) {
      continue;
    } catch (const base::NotKZ9File&) {  // a file of another kind under an archive's name
      continue;
    } catch (...) {
      rethrow_of_file(path);
    }
    const kz9::MetaRecord& m = reader->meta();
    const auto& ents = reader->entries();
    CatalogEntry e;
    e.path = path;
    e.kind = reader->kind();
    e.ncols = m.ncols;
    try {
      e.names = reader->column_names().value_or(std::vector<std::string>{});  // reads the header row's blocks
    } catch (...) {
      rethrow_of_file(path);
    }
    e.header = e.kind == "qcolumnar" && m.header;
    e.coltypes = m.coltypes;
    e.rows = m.nlines;
    e.blank_lines_only = m.blank_lines_only;
    // Lines outside the row groups: the stored rows (a header row among
    // them) are all lines but the verbatim ones.
    const bool verbatim = m.nlines != m.n_struct + (e.header ? 1 : 0);
    for (uint64_t c = 0; c < m.ncols && c < m.coltypes.size() && !verbatim; ++c) {
      if (m.coltypes[c] != kz9_query::T_INT && m.coltypes[c] != kz9_query::T_DEC) continue;
      if (m.nrg == 0 || std::holds_alternative<std::monostate>(ents.at(c).zmin)) continue;
      kz9::ZoneValue lo = ents.at(c).zmin, hi = ents.at(c).zmax;
      bool complete = true;
      for (uint64_t g = 0; g < m.nrg; ++g) {
        const kz9::IndexEntry& ie = ents.at(g * m.ncols + c);
        // A row group without a zone map could hold anything: no bounds.
        if (!as_real(ie.zmin) || !as_real(ie.zmax)) {
          complete = false;
          break;
        }
        if (less_zone(ie.zmin, lo)) lo = ie.zmin;
        if (less_zone(hi, ie.zmax)) hi = ie.zmax;
      }
      if (complete && as_real(hi)) e.bounds.emplace(static_cast<int64_t>(c), std::make_pair(lo, hi));
    }
    e.size = reader->file_size();
    reader->close();
    entries_.push_back(std::move(e));
  }
}

std::optional<int64_t> KZ9Catalog::_idx(const CatalogEntry& entry, const ColumnRef& col) {
  return match_ref(col, entry.names);
}

bool KZ9Catalog::_file_can_match(const CatalogEntry& entry, const RefPredicates& where) {
  kz9::Predicates by_index;
  for (const auto& [ref, pred] : where) {
    std::optional<int64_t> idx = _idx(entry, ref);
    if (!idx) return false;
    by_index.emplace_back(*idx, pred);
  }
  // The conditions on one column are tested by their intersection.
  for (const auto& [idx, pred] : kz9_query::combine_predicates(by_index)) {
    auto b = entry.bounds.find(idx);
    if (b == entry.bounds.end()) continue;
    if (!pred.is_eq && (pred.lo.is_null() || pred.hi.is_null())) continue;  // an open range skips no file
    // The file's bounds are its row groups' zone maps taken together: the
    // block test answers for the file, exactly as the scan would compare.
    const uint8_t type = static_cast<size_t>(idx) < entry.coltypes.size() ? entry.coltypes[idx] : kz9_query::T_TEXT;
    if (kz9_query::zone_excludes(b->second.first, b->second.second, kz9_query::normalise(pred, type))) return false;
  }
  return true;
}

CatalogScan KZ9Catalog::scan(const RefPredicates& where, const RefProjection& select) const {
  uint64_t scanned = 0, skipped = 0, bytes = 0, total = 0, matched = 0;
  for (const auto& e : entries_) total += e.size;
  CatalogScan out;
  const bool blank_rows = width() == 1;
  for (const auto& e : entries_) {
    if ((e.blank_lines_only && !blank_rows) || !_file_can_match(e, where)) {
      ++skipped;
      continue;
    }
    std::optional<RangeReader> reader;
    kz9::QueryResult r;
    try {
      reader.emplace(e.path);
      r = reader->scan(where, select);
    } catch (const base::IndexError& err) {
      // A column the file lacks: said of the file.
      throw base::IndexError(std::string(err.what()) + " in " + base::text_literal(base::base_name(e.path)));
    } catch (...) {
      rethrow_of_file(e.path);
    }
    reader->close();
    for (auto& row : r.rows) out.rows.push_back(std::move(row));
    ++scanned;
    bytes += static_cast<uint64_t>(r.stats.at("file_bytes_read").as_int());
    matched += static_cast<uint64_t>(r.stats.at("matched").as_int());
  }
  out.stats.set("files_total", entries_.size());
  out.stats.set("files_scanned", scanned);
  out.stats.set("files_skipped", skipped);
  out.stats.set("file_bytes_read", bytes);
  out.stats.set("total_size", total);
  out.stats.set("matched", matched);
  return out;
}

uint64_t KZ9Catalog::width() const {
  for (const auto& e : entries_)
    if (!e.blank_lines_only) return e.ncols;
  return entries_.empty() ? 0 : entries_.front().ncols;
}

base::Stats KZ9Catalog::schema() const {
  base::Stats s;
  if (entries_.empty()) return s;
  const CatalogEntry& first = entries_.front();
  s.set("files", entries_.size());
  s.set("kind", first.kind);
  s.set("columns", first.ncols);
  base::List names;
  for (const auto& n : first.names) names.emplace_back(n);
  s.set("names", std::move(names));
  uint64_t rows = 0;
  for (const auto& e : entries_) rows += e.rows;
  s.set("total_rows", rows);
  return s;
}

uint64_t KZ9Catalog::row_count() const {
  uint64_t rows = 0;
  for (const auto& e : entries_) rows += e.rows;
  return rows;
}

std::optional<std::vector<std::string>> KZ9Catalog::column_names() const {
  if (entries_.empty() || entries_.front().names.empty()) return std::nullopt;
  return entries_.front().names;
}

kz9::QueryResult KZ9Catalog::query(const kz9::Predicates& where, const kz9::Projection& select) const {
  CatalogScan s = scan(as_refs(where), as_refs(select));
  return {std::move(s.rows), std::move(s.stats)};
}

}  // namespace kz9_readers
