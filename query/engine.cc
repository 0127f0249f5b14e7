#include "query/engine.h"

#include <algorithm>
#include <deque>

#include "core/errors.h"
#include "core/lines.h"
#include "query/between_groups.h"
#include "query/block_codec.h"

namespace kz9_query {

using base::BytesView;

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
  // Verbatim cells hold any text: they are tested as a text column's.
  // (a column without a type code is normalised as text)
  NormPredicates vpreds;
  if (options.verbatim) vpreds = norm_predicates(predicates, {});
  std::vector<uint64_t> proj;
  if (projection) {
    for (int64_t c : *projection) proj.push_back(static_cast<uint64_t>(c));
  } else if (nrg > 0 || options.verbatim) {  // with no row group and no record no row comes back
    // (entries or a record's cells bound ncols here)
    if (nrg > 0 || ncols <= (uint64_t{1} << 16))
      for (uint64_t c = 0; c < ncols; ++c) proj.push_back(c);
  }
  // The predicate columns are read first in every kept group; the other
  // columns a row returns are read only when a row of the group is kept.
  std::vector<uint64_t> pred_cols;
  for (const auto& kv : preds) pred_cols.push_back(kv.first);
  std::sort(pred_cols.begin(), pred_cols.end());
  pred_cols.erase(std::unique(pred_cols.begin(), pred_cols.end()), pred_cols.end());

  // Every column a row group may need, ascending; a query that needs none
  // reads one to count the rows.
  std::vector<uint64_t> need = proj;
  need.insert(need.end(), pred_cols.begin(), pred_cols.end());
  std::sort(need.begin(), need.end());
  need.erase(std::unique(need.begin(), need.end()), need.end());
  if (need.empty() && ncols > 0) need.push_back(0);

  // A lent "blocks" stream is read in place.
  BytesView blocks = streams.contains("blocks") ? streams.view("blocks") : BytesView();

  kz9::QueryResult res;
  uint64_t groups_scanned = 0, bytes_read = 0, blocks_read = 0, matched = 0, kept = 0;
  // Counts a match; true when its row is to be built (within max_rows).
  auto take = [&] {
    ++matched;
    if (options.max_rows && kept >= *options.max_rows) return false;
    ++kept;
    return true;
  };
  // True once no further row is built: later matches are only counted.
  auto full = [&] { return options.max_rows && kept >= *options.max_rows; };
  // The rows kept so far go to the sink, if there is one.
  auto hand_on = [&] {
    if (!options.sink || res.rows.empty()) return;
    options.sink(res.rows, res.lacking);
    res.rows.clear();
    res.lacking.clear();
  };

  // The verbatim records placed before stored row `upto`, tested and
  // returned in file order.
  VerbatimRecord vrec;
  bool vpending = options.verbatim && options.verbatim->next(vrec);
  // Table cells the codec's form rewrote (see EngineOptions::cell_form),
  // kept while the cells that view them are in use: those of the row group
  // in hand and those of the verbatim record in hand.
  std::deque<std::string> formed, vformed;
  std::string scratch;
  auto form = [&](BytesView& cell, std::deque<std::string>& keep) {
    if (options.cell_form(cell, scratch)) cell = keep.emplace_back(std::move(scratch));
  };
  // A cell the form leaves empty holds no value.
  auto matches = [&](const NormPredicate& p, BytesView cell) {
    return !(options.cell_form && cell.empty()) && cell_matches(p, cell, options.label);
  };
  auto flush = [&](uint64_t upto) {
    while (vpending && vrec.stored_before <= upto) {
      if (options.cell_form) {
        vformed.clear();
        for (auto& cell : vrec.cells)
          if (cell) form(*cell, vformed);
      }
      bool ok = true;
      for (const auto& [c, p] : vpreds) {
        ok = c < vrec.cells.size() && vrec.cells[c] && matches(p, *vrec.cells[c]);
        if (!ok) break;
      }
      if (ok && take()) {
        std::vector<std::string> row;
        row.reserve(proj.size());
        for (uint64_t c : proj) {
          const bool held = c < vrec.cells.size() && vrec.cells[c];
          if (!held) res.lacking.emplace_back(res.rows.size(), row.size());
          row.emplace_back(held ? std::string(*vrec.cells[c]) : std::string());
        }
        res.rows.push_back(std::move(row));
      }
      vpending = options.verbatim->next(vrec);
    }
  };

  if (ncols == 0 || nrg == 0) {
    // No stored row (whatever the declared group count): every group
    // counts as scanned.
    groups_scanned = nrg;
  } else {
    // The blocks of the group in hand, by column: read or not, payload,
    // cells. `counted` is the first column read, whose cell count every
    // other block of the group must have.
    std::vector<char> loaded(ncols, 0);
    std::vector<base::Bytes> payloads(ncols);
    std::vector<std::vector<BytesView>> cells(ncols);
    std::vector<uint64_t> in_hand;  // columns read in this group
    uint64_t counted = 0;
    size_t ng = 0;  // cells of the group's blocks

    for (uint64_t g = 0; g < nrg; ++g) {
      between_groups();  // the caller may end the query here
      bool skip = false;
      for (const auto& [c, p] : preds) {
        const kz9::IndexEntry& e = entries[g * ncols + c];
        if (zone_excludes(e.zmin, e.zmax, p) ||
            (p.kind == PredKind::Eq && options.bloom && !options.bloom(g, c, p.value))) {
          skip = true;
          break;
        }
      }
      if (skip) continue;
      ++groups_scanned;
      for (uint64_t c : in_hand) {
        loaded[c] = 0;
        base::Bytes().swap(payloads[c]);
        cells[c].clear();
      }
      in_hand.clear();
      formed.clear();
      // The payload of block (g, c), counted in the figures.
      auto fetch = [&](uint64_t c) {
        const kz9::IndexEntry& e = entries[g * ncols + c];
        bytes_read += e.clen;
        ++blocks_read;
        if (read_block) return _block_payload(read_block(e.off, e.clen), g, c, meta.checked_blocks);
        BytesView b = e.off < blocks.size() ? blocks.substr(e.off, e.clen) : BytesView();
        return _block_payload(b, g, c, meta.checked_blocks);
      };
      auto load = [&](uint64_t c) {
        if (loaded[c]) return;
        payloads[c] = fetch(c);
        cells[c] = split_cells(payloads[c]);
        if (options.cell_form)
          for (BytesView& cell : cells[c]) form(cell, formed);
        if (in_hand.empty()) {
          // The group's rows are those its blocks hold, and the meta's.
          check_group_rows(meta, g, c, cells[c].size());
          counted = c;
          ng = cells[c].size();
        } else if (cells[c].size() != ng) {
          cell_count_mismatch(g, c, cells[c].size(), counted, ng);
        }
        loaded[c] = 1;
        in_hand.push_back(c);
      };
      if (!options.predicates_first) {
        for (uint64_t c : need) load(c);
      } else if (!pred_cols.empty()) {
        for (uint64_t c : pred_cols) load(c);
      } else {
        if (!full() && !proj.empty()) {
          for (uint64_t c : proj) load(c);
        } else {
          // Only the rows are counted (past the cap, or with no column
          // asked): the smallest block of the group tells how many it
          // holds, its cells counted, not cut out. A count is what the
          // blocks hold, never the meta's figure alone. (No cell of the
          // group is read: every row matches, and none is kept or each
          // is kept with no column.)
          uint64_t best = 0;
          for (uint64_t c = 1; c < ncols; ++c)
            if (entries[g * ncols + c].clen < entries[g * ncols + best].clen) best = c;
          ng = base::count_byte(fetch(best), '\n') + 1;
          check_group_rows(meta, g, best, ng);
        }
      }
      // Stored row number of the group's first row (groups before the
      // last hold rg rows each).
      const uint64_t base_row = g * meta.rg;
      size_t first = (g == 0 && meta.header) ? 1 : 0;
      for (size_t r = first; r < ng; ++r) {
        bool ok = true;
        for (const auto& [c, p] : preds) {
          ok = matches(p, cells[c][r]);
          if (!ok) break;
        }
        if (!ok) continue;
        flush(base_row + r);
        if (!take()) continue;
        for (uint64_t c : proj) load(c);
        std::vector<std::string> row;
        row.reserve(proj.size());
        for (uint64_t c : proj) row.emplace_back(cells[c][r]);
        res.rows.push_back(std::move(row));
      }
      hand_on();
    }
  }
  flush(UINT64_MAX);
  hand_on();
  if (options.verbatim) {
    bytes_read += options.verbatim->bytes_read;
    blocks_read += options.verbatim->blocks_read;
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

}  // namespace kz9_query
