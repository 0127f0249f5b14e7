#include "codecs/qcsv/query_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <variant>

#include "codecs/qcsv/block_codec.h"
#include "codecs/qcsv/number_grammar.h"
#include "codecs/qcsv/type_codes.h"
#include "codecs/qcsv/unquote.h"
#include "core/errors.h"
#include "core/lines.h"
#include "core/varint.h"

namespace qcsv_codec {

using base::BytesView;
using kz9::ZoneValue;

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr long double kInf = std::numeric_limits<long double>::infinity();

// A range bound as given: open, an exact integer, or a binary64 number.
using Bound = std::variant<std::monostate, __int128, double>;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// A text that spells a number: an optionally signed run of digits (exact,
// any length up to 36 digits) or a decimal of the strict grammar, white
// space around it allowed. Anything else spells no number (open end).
Bound text_bound(BytesView s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  size_t nd = s.size() - i;
  bool all_digits = nd > 0 && std::all_of(s.begin() + static_cast<long>(i), s.end(),
                                          [](char c) { return c >= '0' && c <= '9'; });
  if (all_digits && nd <= 36) {
    __int128 v = 0;
    for (size_t k = i; k < s.size(); ++k) v = v * 10 + (s[k] - '0');
    return s[0] == '-' ? -v : v;
  }
  if (auto d = _parse_decimal(s)) return *d;
  return std::monostate{};
}

Bound json_bound(const base::Json& j) {
  if (j.is_number_unsigned()) return static_cast<__int128>(j.get<uint64_t>());
  if (j.is_number_integer()) return static_cast<__int128>(j.get<int64_t>());
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::isnan(d)) return std::monostate{};
    return d;
  }
  if (j.is_boolean()) return static_cast<__int128>(j.get<bool>() ? 1 : 0);
  if (j.is_string()) return text_bound(j.get_ref<const std::string&>());
  return std::monostate{};
}

// Integer low bound: the smallest int64 admitted, or nothing when no int64
// is admitted.
std::optional<int64_t> int_low(const Bound& b) {
  if (std::holds_alternative<std::monostate>(b)) return kMin;
  if (auto* v = std::get_if<__int128>(&b)) {
    if (*v > kMax) return std::nullopt;
    return *v < kMin ? kMin : static_cast<int64_t>(*v);
  }
  double d = std::ceil(std::get<double>(b));
  if (d >= 9223372036854775808.0) return std::nullopt;
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(d);
}

std::optional<int64_t> int_high(const Bound& b) {
  if (std::holds_alternative<std::monostate>(b)) return kMax;
  if (auto* v = std::get_if<__int128>(&b)) {
    if (*v < kMin) return std::nullopt;
    return *v > kMax ? kMax : static_cast<int64_t>(*v);
  }
  double d = std::floor(std::get<double>(b));
  if (d < -9223372036854775808.0) return std::nullopt;
  if (d >= 9223372036854775808.0) return kMax;
  return static_cast<int64_t>(d);
}

long double dec_bound(const Bound& b, long double open) {
  if (std::holds_alternative<std::monostate>(b)) return open;
  if (auto* v = std::get_if<__int128>(&b)) {
    // long double holds every int64 exactly; larger magnitudes are far
    // beyond every finite binary64 cell that could tie with them.
    return static_cast<long double>(*v);
  }
  return static_cast<long double>(std::get<double>(b));
}

NormPredicate int_range(const Bound& lo, const Bound& hi) {
  NormPredicate p;
  p.kind = PredKind::Range;
  auto l = int_low(lo), h = int_high(hi);
  if (!l || !h) {
    p.lo = kMax;  // admits nothing
    p.hi = kMin;
  } else {
    p.lo = *l;
    p.hi = *h;
  }
  return p;
}

NormPredicate dec_range(const Bound& lo, const Bound& hi) {
  NormPredicate p;
  p.kind = PredKind::FRange;
  p.flo = dec_bound(lo, -kInf);
  p.fhi = dec_bound(hi, kInf);
  return p;
}

NormPredicate text_range(const Bound& lo, const Bound& hi) {
  NormPredicate p = dec_range(lo, hi);
  p.kind = PredKind::TRange;
  return p;
}

// The number a text cell spells (its unquoted text when quoted), by the
// grammar of text bounds; absent when it spells none.
std::optional<long double> cell_number(BytesView v) {
  Bound b;
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string u = _unquote(v);
    b = text_bound(u);
  } else {
    b = text_bound(v);
  }
  if (auto* i = std::get_if<__int128>(&b)) return static_cast<long double>(*i);
  if (auto* d = std::get_if<double>(&b)) return static_cast<long double>(*d);
  return std::nullopt;
}

std::optional<NormPredicate> normalise(const kz9::Predicate& pred, uint8_t type) {
  if (!pred.is_eq) {
    if (type == T_INT) return int_range(json_bound(pred.lo), json_bound(pred.hi));
    if (type == T_DEC) return dec_range(json_bound(pred.lo), json_bound(pred.hi));
    if (pred.exact) return text_range(json_bound(pred.lo), json_bound(pred.hi));
    return std::nullopt;  // a range on a text column filters nothing
  }
  const base::Json& v = pred.value;
  NormPredicate p;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (type == T_INT && _is_canonical_int(s)) {
      p.kind = PredKind::Range;
      p.lo = p.hi = _int_value(s);
      return p;
    }
    p.kind = PredKind::Eq;
    p.value = s;
    return p;
  }
  if (v.is_number()) {
    Bound b = json_bound(v);
    if (type == T_INT) return int_range(b, b);
    if (type == T_DEC) {
      if (std::holds_alternative<std::monostate>(b)) {  // NaN equals nothing
        p.kind = PredKind::Never;
        return p;
      }
      return dec_range(b, b);
    }
    if (pred.exact) {
      if (std::holds_alternative<std::monostate>(b)) {
        p.kind = PredKind::Never;
        return p;
      }
      return text_range(b, b);
    }
    return std::nullopt;  // a number-valued equality filters nothing on text
  }
  if (v.is_boolean()) {
    p.kind = PredKind::Eq;
    p.value = v.get<bool>() ? "true" : "false";
    return p;
  }
  p.kind = PredKind::Never;
  return p;
}

// True when the zone map of a block proves that no value lies in the range.
bool zone_excludes(const ZoneValue& zmin, const ZoneValue& zmax, const NormPredicate& p) {
  if (std::holds_alternative<std::monostate>(zmin) || std::holds_alternative<std::monostate>(zmax)) return false;
  auto as_ld = [](const ZoneValue& z) {
    if (auto* i = std::get_if<int64_t>(&z)) return static_cast<long double>(*i);
    return static_cast<long double>(std::get<double>(z));
  };
  // A block without values carries the empty range (zmin > zmax): no range
  // admits it.
  if (as_ld(zmin) > as_ld(zmax)) return true;
  if (p.kind == PredKind::Range) {
    if (std::holds_alternative<int64_t>(zmin) && std::holds_alternative<int64_t>(zmax))
      return std::get<int64_t>(zmax) < p.lo || std::get<int64_t>(zmin) > p.hi;
    return as_ld(zmax) < static_cast<long double>(p.lo) || as_ld(zmin) > static_cast<long double>(p.hi);
  }
  if (p.kind == PredKind::FRange) return as_ld(zmax) < p.flo || as_ld(zmin) > p.fhi;  // NaN: false
  return false;
}

}  // namespace

NormPredicates norm_predicates(const kz9::Predicates& predicates, const std::vector<uint8_t>& coltypes) {
  NormPredicates out;
  for (const auto& [key, pred] : predicates) {
    uint64_t c = static_cast<uint64_t>(key);
    uint8_t type = c < coltypes.size() ? coltypes[c] : T_TEXT;
    auto np = normalise(pred, type);
    auto it = std::find_if(out.begin(), out.end(), [c](const auto& e) { return e.first == c; });
    if (np) {
      if (it != out.end())
        it->second = std::move(*np);
      else
        out.emplace_back(c, std::move(*np));
    } else if (it != out.end()) {
      out.erase(it);  // the later predicate replaces it and filters nothing
    }
  }
  return out;
}

void _decode_zonemap(uint8_t type, BytesView index, size_t& p, ZoneValue& zmin, ZoneValue& zmax,
                     const std::string& label) {
  if (type == T_INT) {
    for (ZoneValue* z : {&zmin, &zmax}) {
      auto [v, next] = kz9_core::decode_signed_varint(index, p);
      if (v < std::numeric_limits<int64_t>::min() || v > std::numeric_limits<int64_t>::max())
        throw base::ValueError(label + " index: zone map out of range");
      *z = static_cast<int64_t>(v);
      p = next;
    }
  } else if (type == T_DEC) {
    if (index.size() - p < 16) throw base::ValueError(label + " index: decimal zone map truncated");
    for (ZoneValue* z : {&zmin, &zmax}) {
      uint64_t bits = 0;
      for (int k = 0; k < 8; ++k) bits |= static_cast<uint64_t>(static_cast<uint8_t>(index[p + k])) << (8 * k);
      double d;
      std::memcpy(&d, &bits, 8);
      *z = d;
      p += 8;
    }
  }
}

std::vector<BytesView> split_cells(BytesView payload) { return base::split_on(payload, '\n'); }

kz9::QueryResult run_query(const kz9::StreamSet& streams, const kz9::MetaRecord& meta,
                           const std::vector<kz9::IndexEntry>& entries, const kz9::Predicates& predicates,
                           const kz9::Projection& projection, const kz9::ReadBlock& read_block,
                           const EngineOptions& options) {
  const uint64_t ncols = meta.ncols, nrg = meta.nrg;
  auto check_col = [&](int64_t c) {
    if (c < 0 || static_cast<uint64_t>(c) >= ncols)
      throw base::IndexError(options.label + ": column index " + std::to_string(c) + " out of range (table has " +
                             std::to_string(ncols) + " columns)");
  };
  for (const auto& kv : predicates) check_col(kv.first);
  if (projection)
    for (int64_t c : *projection) check_col(c);

  NormPredicates preds = norm_predicates(predicates, meta.coltypes);
  // The entries bound the column count whenever a group exists, so a
  // declared count alone never sizes an allocation.
  if (nrg > 0 && static_cast<unsigned __int128>(nrg) * ncols > entries.size())
    throw base::IndexError(options.label + ": index holds fewer entries than the row groups need");
  std::vector<uint64_t> proj;
  if (projection) {
    for (int64_t c : *projection) proj.push_back(static_cast<uint64_t>(c));
  } else if (nrg > 0) {  // with no row group no row comes back
    for (uint64_t c = 0; c < ncols; ++c) proj.push_back(c);
  }
  std::vector<uint64_t> need = proj;
  for (const auto& kv : preds) need.push_back(kv.first);
  std::sort(need.begin(), need.end());
  need.erase(std::unique(need.begin(), need.end()), need.end());

  const base::Bytes* blocks_stream = streams.find("blocks");
  BytesView blocks = blocks_stream ? BytesView(*blocks_stream) : BytesView();

  kz9::QueryResult res;
  uint64_t groups_scanned = 0, bytes_read = 0, blocks_read = 0, matched = 0;

  if (need.empty() || nrg == 0) {
    // Nothing to fetch and nothing to test (or no group at all, whatever
    // the declared column count): every group counts as scanned.
    groups_scanned = nrg;
  } else {
    if (static_cast<unsigned __int128>(nrg) * ncols > entries.size())
      throw base::IndexError(options.label + ": index holds fewer entries than the row groups need");
    // Column slot of each needed column, for the per-group cell lists.
    std::vector<size_t> slot_of(ncols, SIZE_MAX);
    for (size_t k = 0; k < need.size(); ++k) slot_of[need[k]] = k;
    std::vector<base::Bytes> payloads(need.size());
    std::vector<std::vector<BytesView>> cells(need.size());

    for (uint64_t g = 0; g < nrg; ++g) {
      bool skip = false;
      for (const auto& [c, p] : preds) {
        const kz9::IndexEntry& e = entries[g * ncols + c];
        if (p.kind == PredKind::Never || zone_excludes(e.zmin, e.zmax, p) ||
            (p.kind == PredKind::Eq && options.bloom && !options.bloom(g, c, p.value))) {
          skip = true;
          break;
        }
      }
      if (skip) continue;
      ++groups_scanned;
      for (size_t k = 0; k < need.size(); ++k) {
        const kz9::IndexEntry& e = entries[g * ncols + need[k]];
        bytes_read += e.clen;
        ++blocks_read;
        if (read_block) {
          payloads[k] = _block_payload(read_block(e.off, e.clen), g, need[k]);
        } else {
          BytesView b = e.off < blocks.size() ? blocks.substr(e.off, e.clen) : BytesView();
          payloads[k] = _block_payload(b, g, need[k]);
        }
        cells[k] = split_cells(payloads[k]);
      }
      size_t ng = cells[0].size();
      for (const auto& cl : cells)
        if (cl.size() != ng) throw base::ValueError(options.label + ": inconsistent cell counts within a row group");
      size_t first = (g == 0 && meta.header) ? 1 : 0;
      for (size_t r = first; r < ng; ++r) {
        bool ok = true;
        for (const auto& [c, p] : preds) {
          BytesView v = cells[slot_of[c]][r];
          switch (p.kind) {
            case PredKind::Range: {
              if (!_is_canonical_int(v))
                throw base::ValueError(options.label + ": integer column holds a non-integer cell");
              int64_t x = _int_value(v);
              ok = !(x < p.lo || x > p.hi);
              break;
            }
            case PredKind::FRange: {
              long double x = _as_float(v);
              ok = !(x < p.flo || x > p.fhi);
              break;
            }
            case PredKind::TRange: {
              auto x = cell_number(v);
              ok = x && !(*x < p.flo || *x > p.fhi);
              break;
            }
            case PredKind::Eq:
              // Only a quoted cell has an unquoted form other than itself.
              ok = v == p.value || (v.size() >= 2 && v.front() == '"' && v.back() == '"' && _unquote(v) == p.value);
              break;
            case PredKind::Never:
              ok = false;
              break;
          }
          if (!ok) break;
        }
        if (!ok) continue;
        if (options.max_rows && matched >= *options.max_rows) {
          ++matched;
          continue;
        }
        ++matched;
        std::vector<std::string> row;
        row.reserve(proj.size());
        for (uint64_t c : proj) row.emplace_back(cells[slot_of[c]][r]);
        res.rows.push_back(std::move(row));
      }
    }
  }

  res.stats.set("groups_scanned", groups_scanned);
  res.stats.set("total_groups", nrg);
  res.stats.set("groups_skipped", nrg - groups_scanned);
  res.stats.set("blocks_read", blocks_read);
  res.stats.set("bytes_read", bytes_read);
  res.stats.set("total_block_bytes", static_cast<uint64_t>(blocks.size()));
  res.stats.set("matched", matched);
  return res;
}

}  // namespace qcsv_codec
