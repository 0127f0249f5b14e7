#include "codecs/qndjson/queryable_json.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "codecs/qndjson/json_paths.h"
#include "codecs/qndjson/verbatim_blocks.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/varint.h"
#include "query/block_codec.h"
#include "query/block_pool.h"
#include "query/decode_out.h"
#include "query/engine.h"
#include "query/groups_ahead.h"
#include "query/line_readers.h"
#include "query/meta_head.h"
#include "query/number_grammar.h"
#include "query/type_codes.h"
#include "query/zone_map.h"

namespace qndjson_codec {

using base::append_varint;
using kz9_query::FileLines;
using kz9_query::LineSource;
using kz9_query::MemoryLines;
using kz9_query::T_DEC;
using kz9_query::T_INT;
using kz9_query::T_TEXT;

namespace {

// Payload bytes the in-memory writer gathers before handing a batch of
// row groups to the pool: enough to keep every worker busy, small against
// the input it already holds. Batching changes no output byte.
constexpr size_t kBatchBytes = 64u << 20;

// A line of more values than this is never a row: it stays verbatim, so a
// one-line document of a million values does not become a million
// one-cell blocks (and its template is not the whole line over again).
constexpr size_t kMaxRowValues = 4096;

// The statistics list at most this many field names, each cut to at most
// kShownNameBytes bytes; past that the list ends with a count of the rest,
// so the report line stays short whatever the input.
constexpr size_t kShownFields = 64;
constexpr size_t kShownNameBytes = 256;

// Workers asked for the verbatim groups' blocks (a skeleton and up to 256
// value columns per group).
constexpr uint64_t kVerbatimPoolBlocks = 257;
// Fewer verbatim bytes than this stay in the "verbatim" stream: the
// blocks' framing would cost more than they save.
constexpr size_t kMinVerbatimBlockBytes = 4096;

// ---- template keys ---------------------------------------------------------------

// An injective byte form of a segment sequence: per segment a varint length
// and its bytes. Counting templates by this key hashes each line's
// sequence once.
void template_key(const std::vector<BytesView>& segments, Bytes& key) {
  key.clear();
  for (BytesView s : segments) {
    append_varint(key, s.size());
    key.append(s);
  }
}

struct KeyHash {
  using is_transparent = void;
  size_t operator()(BytesView v) const { return std::hash<BytesView>{}(v); }
};

// The column name of the value that follows `segment`.
std::string column_name(BytesView segment, size_t c) {
  if (auto key = KEY_RE.search(segment)) return std::string(*key);
  return "[" + std::to_string(c) + "]";
}

// ---- the writer ----------------------------------------------------------------

struct WriterConfig {
  uint64_t rg;           // rows per row group
  std::string backend;   // block backend
  bool streaming;        // compress each group as it fills, on this thread
};

struct WriterOutput {
  kz9::StreamSet streams;
  base::Stats stats;
};

class JsonWriter {
 public:
  // `input_bytes`: the input's size, an upper bound of the verbatim and
  // block bytes.
  JsonWriter(WriterConfig cfg, bool trailing, uint64_t input_bytes)
      : cfg_(std::move(cfg)), trailing_(trailing), input_bytes_(input_bytes) {}

  WriterOutput run(LineSource& src) {
    template_pass(src);
    row_pass(src);
    block_pass(src);
    verbatim_pass();
    return assemble();
  }

 private:
  // Pass 1: the modal template, the segment sequence of the most lines
  // (ties to the one seen first).
  void template_pass(LineSource& src) {
    struct Count {
      uint64_t n = 0;
      uint64_t id = 0;  // order of first appearance
    };
    std::unordered_map<std::string, Count, KeyHash, std::equal_to<>> counts;
    Bytes key;
    src.rewind();
    BytesView line;
    while (src.next(line)) {
      split(line);
      // Lines of too many values share the empty key, which no real
      // template has (every template has at least one segment).
      if (too_many_values_) {
        key.clear();
      } else {
        template_key(split_.segments, key);
      }
      auto it = counts.find(BytesView(key));
      if (it == counts.end()) it = counts.emplace(key, Count{0, counts.size()}).first;
      ++it->second.n;
    }
    const std::pair<const std::string, Count>* best = nullptr;
    for (const auto& kv : counts)
      if (!best || kv.second.n > best->second.n || (kv.second.n == best->second.n && kv.second.id < best->second.id))
        best = &kv;
    if (best && !best->first.empty()) {
      modal_key_ = best->first;
    } else {  // no line, or most lines have too many values
      template_key({BytesView()}, modal_key_);  // no line: one empty segment
    }
    // The modal segments as views into modal_key_.
    BytesView k(modal_key_);
    size_t p = 0;
    while (p < k.size()) {
      uint64_t len = base::decode_varint_bounded(k, p, k.size(), "qjson: bad template key");
      modal_.push_back(k.substr(p, len));
      p += len;
    }
    ncols_ = modal_.size() - 1;
  }

  // split_line fails on no line; should memory run out while a line is
  // split, the line is one segment without values (so it stays verbatim).
  // So is a line of more than kMaxRowValues values (too_many_values_).
  void split(BytesView line) {
    too_many_values_ = false;
    try {
      split_line(line, split_, spans_);
      if (split_.values.size() <= kMaxRowValues) return;
      too_many_values_ = true;
    } catch (const std::exception&) {
    }
    split_.segments.assign(1, line);
    split_.values.clear();
  }

  bool structured(const LineSplit& s) const {
    if (ncols_ == 0 || s.values.size() != ncols_) return false;
    for (size_t i = 0; i < modal_.size(); ++i)
      if (s.segments[i] != modal_[i]) return false;
    return true;
  }

  // Pass 2: line count, row modes, verbatim lines and column types.
  void row_pass(LineSource& src) {
    // The verbatim lines and the blocks never exceed the input (a block is
    // at most its payload plus an 11-byte header). Reserving that much up
    // front takes address space, not memory (untouched pages are never
    // resident), and spares the growing buffers the reallocation copies
    // that would otherwise briefly double them.
    // Streaming, the verbatim lines are only measured here: the block
    // pass reads them again, once it is known where they go.
    if (!cfg_.streaming) try_reserve(verbatim_, input_bytes_);
    std::vector<kz9_query::ColTypeTracker> types(ncols_);
    src.rewind();
    BytesView line;
    while (src.next(line)) {
      ++nlines_;
      split(line);
      if (structured(split_)) {
        row_modes_ += '\x01';
        ++n_struct_;
        for (size_t c = 0; c < ncols_; ++c) types[c].add(split_.values[c]);
      } else {
        row_modes_ += '\x00';
        verbatim_bytes_ += (nverbatim_++ > 0 ? 1 : 0) + line.size();
        if (!cfg_.streaming) {
          if (nverbatim_ > 1) verbatim_ += '\n';
          verbatim_.append(line);
        }
      }
    }
    coltypes_.resize(ncols_);
    for (size_t c = 0; c < ncols_; ++c) coltypes_[c] = types[c].type();
    nrg_ = n_struct_ == 0 ? 0 : (n_struct_ + cfg_.rg - 1) / cfg_.rg;
  }

  // A reservation is only a saving: when the system refuses that much
  // address space the buffer simply grows as it fills.
  static void try_reserve(Bytes& buf, uint64_t n) {
    try {
      if (n < std::numeric_limits<size_t>::max() / 2) buf.reserve(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }

  [[noreturn]] static void changed() { throw base::ValueError("qjson: the input changed while it was read"); }

  // Pass 3: the row groups, compressed and indexed as they fill.
  void block_pass(LineSource& src) {
    try_reserve(blocks_, input_bytes_ + 11 * nrg_ * ncols_);
    if (!cfg_.streaming) pool_ = kz9_query::_make_pool(nrg_ * ncols_);
    struct PoolStop {
      std::unique_ptr<kz9_query::BlockPool>& pool;
      ~PoolStop() {
        if (pool) pool->shutdown();
      }
    } stop{pool_};
    group_.assign(ncols_, Bytes());
    // Streaming, the verbatim lines are taken on this pass: into groups of
    // blocks one line at a time, or into "verbatim".
    std::optional<VerbatimBlockWriter> verbatim_blocks;
    if (cfg_.streaming && verbatim_in_blocks())
      verbatim_blocks.emplace(QueryableJSON::block_preset, cfg_.backend, nullptr);
    uint64_t verbatim_seen = 0, verbatim_bytes = 0;
    src.rewind();
    BytesView line;
    uint64_t i = 0;
    std::vector<BytesView> values;
    while (src.next(line)) {
      if (i >= row_modes_.size()) changed();
      if (row_modes_[i++] != '\x01') {
        if (!cfg_.streaming) continue;
        verbatim_bytes += (verbatim_seen++ > 0 ? 1 : 0) + line.size();
        if (verbatim_blocks) {
          verbatim_blocks->add(line);
        } else {
          if (verbatim_seen > 1) verbatim_ += '\n';
          verbatim_.append(line);
        }
        continue;
      }
      scan_value_spans(line, spans_);
      if (spans_.size() != ncols_) changed();
      values_from_spans(line, spans_, values);
      for (size_t c = 0; c < ncols_; ++c) {
        if (group_rows_ > 0) group_[c] += '\n';
        group_[c].append(values[c]);
      }
      if (++group_rows_ == cfg_.rg) end_group();
    }
    if (i != row_modes_.size()) changed();
    if (group_rows_ > 0) end_group();
    flush_batch();
    if (groups_done_ != nrg_) changed();
    if (cfg_.streaming && (verbatim_seen != nverbatim_ || verbatim_bytes != verbatim_bytes_)) changed();
    if (verbatim_blocks) verbatim_blocks_ = verbatim_blocks->finish();
  }

  // Verbatim lines that outnumber the rows go to blocks of their own.
  bool verbatim_in_blocks() const { return nverbatim_ > n_struct_ && verbatim_bytes_ >= kMinVerbatimBlockBytes; }

  void end_group() {
    for (auto& p : group_) {
      batch_bytes_ += p.size();
      batch_.push_back(std::move(p));
    }
    group_.assign(ncols_, Bytes());
    group_rows_ = 0;
    if (cfg_.streaming || batch_bytes_ >= kBatchBytes) flush_batch();
  }

  void flush_batch() {
    if (batch_.empty()) return;
    std::vector<Bytes> blocks;
    if (cfg_.streaming) {
      for (const Bytes& p : batch_)
        blocks.push_back(kz9_query::_block_compress(p, QueryableJSON::block_preset, cfg_.backend));
    } else {
      blocks = kz9_query::_compress_many(batch_, QueryableJSON::block_preset, pool_.get(), cfg_.backend);
    }
    for (size_t k = 0; k < batch_.size(); ++k) {
      size_t c = k % ncols_;
      append_varint(index_, blocks[k].size());
      kz9_query::_encode_zonemap(coltypes_[c], kz9_query::split_cells(batch_[k]), index_);
      blocks_ += blocks[k];
      if (c + 1 == ncols_) ++groups_done_;
    }
    batch_.clear();
    batch_bytes_ = 0;
  }

  // Verbatim lines that outnumber the rows go to blocks of their own,
  // after the column blocks (verbatim_blocks.h); "verbatim" is then empty.
  void verbatim_pass() {
    if (!verbatim_in_blocks()) return;
    if (cfg_.streaming) {  // built by the block pass
      blocks_ += verbatim_blocks_.blocks;
      Bytes().swap(verbatim_blocks_.blocks);
      meta_tail_ = std::move(verbatim_blocks_.meta_tail);
      return;
    }
    std::unique_ptr<kz9_query::BlockPool> pool;
    if (!cfg_.streaming) pool = kz9_query::_make_pool(kVerbatimPoolBlocks);
    struct PoolStop {
      std::unique_ptr<kz9_query::BlockPool>& pool;
      ~PoolStop() {
        if (pool) pool->shutdown();
      }
    } stop{pool};
    VerbatimBlocks vb =
        encode_verbatim_blocks(std::move(verbatim_), nverbatim_, QueryableJSON::block_preset, cfg_.backend, pool.get());
    verbatim_.clear();
    blocks_ += vb.blocks;
    Bytes().swap(vb.blocks);
    meta_tail_ = std::move(vb.meta_tail);
  }

  WriterOutput assemble() {
    WriterOutput out;
    Bytes meta;
    kz9_query::_append_meta_head(meta, nlines_, trailing_, ncols_, cfg_.rg, n_struct_, nrg_, coltypes_);
    // The flags byte: every block is checked; the verbatim lines' layout
    // follows it when they are in blocks.
    if (meta_tail_.empty()) meta_tail_ = Bytes(1, '\0');
    meta_tail_[0] = static_cast<char>(static_cast<uint8_t>(meta_tail_[0]) | kCheckedBlocks);
    meta += meta_tail_;

    Bytes tmpl;
    append_varint(tmpl, modal_.size());
    for (BytesView s : modal_) {
      append_varint(tmpl, s.size());
      tmpl.append(s);
    }

    Bytes paths;
    base::List names;
    append_varint(paths, ncols_);
    for (size_t c = 0; c < ncols_; ++c) {
      std::string name = column_name(modal_[c], c);
      append_varint(paths, name.size());
      paths += name;
      if (c < kShownFields) {
        if (name.size() > kShownNameBytes) name = name.substr(0, kShownNameBytes) + "...";
        names.emplace_back(std::move(name));
      }
    }
    if (ncols_ > kShownFields) names.emplace_back("... " + std::to_string(ncols_ - kShownFields) + " more");

    out.streams.set("meta", std::move(meta));
    out.streams.set("template", std::move(tmpl));
    out.streams.set("paths", std::move(paths));
    out.streams.set("row_modes", std::move(row_modes_));
    out.streams.set("verbatim", std::move(verbatim_));
    out.streams.set("index", std::move(index_));
    out.streams.set("blocks", std::move(blocks_));

    out.stats.set("rows", nlines_);
    out.stats.set("structured", n_struct_);
    out.stats.set("verbatim", nverbatim_);
    out.stats.set("columns", static_cast<uint64_t>(ncols_));
    out.stats.set("row_groups", nrg_);
    out.stats.set("row_group", cfg_.rg);
    out.stats.set("fields", std::move(names));
    return out;
  }

  WriterConfig cfg_;
  bool trailing_;
  uint64_t input_bytes_;       // size of the input
  LineSplit split_;            // reused per line
  bool too_many_values_ = false;  // the last split line had too many values
  std::vector<Span> spans_;    // reused per line

  Bytes modal_key_;                 // the modal template's key (owns the bytes)
  std::vector<BytesView> modal_;    // its segments, views into modal_key_
  size_t ncols_ = 0;

  uint64_t nlines_ = 0, n_struct_ = 0, nverbatim_ = 0, nrg_ = 0;
  std::vector<uint8_t> coltypes_;
  Bytes row_modes_, verbatim_;
  uint64_t verbatim_bytes_ = 0;     // the verbatim lines joined by "\n"
  VerbatimBlocks verbatim_blocks_;  // streaming: built by the block pass

  std::unique_ptr<kz9_query::BlockPool> pool_;
  std::vector<Bytes> group_;     // payload per column of the filling group
  uint64_t group_rows_ = 0;
  std::vector<Bytes> batch_;     // payloads of full groups awaiting compression
  size_t batch_bytes_ = 0;
  uint64_t groups_done_ = 0;     // groups indexed so far
  Bytes index_, blocks_;
  Bytes meta_tail_;  // the layout of verbatim blocks, when there are any
};

// ---- stream readers ----------------------------------------------------------------

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Where the type bytes of `meta` end (its size when they run past it).
size_t meta_end_of_types(BytesView meta, const kz9::MetaRecord& m) {
  size_t p = 0;
  for (int i = 0; i < 6; ++i) {
    if (i == 1) {
      ++p;  // the trailing byte
      continue;
    }
    base::decode_varint_bounded(meta, p, kU64Max, "qjson meta: count too large");
  }
  return p + m.coltypes.size();
}

// The verbatim blocks' layout in `meta` (from its flags byte on), or an
// empty view when the verbatim lines are in "verbatim".
BytesView verbatim_layout(BytesView meta, const kz9::MetaRecord& m) {
  const size_t tail = meta_end_of_types(meta, m);
  if (tail >= meta.size() || !(static_cast<uint8_t>(meta[tail]) & kVerbatimInBlocks)) return {};
  return meta.substr(tail);
}

uint64_t read_u64(BytesView buf, size_t& pos, const char* what) {
  return base::decode_varint_bounded(buf, pos, kU64Max, what);
}

// nseg length-prefixed pieces from position 0. A length that runs past the
// end gives a shorter piece; the next read then fails "truncated varint".
// Each piece costs at least one byte, so the list never outgrows the data.
std::vector<BytesView> parse_pieces(BytesView buf) {
  size_t p = 0;
  auto [n, next] = base::decode_varint(buf, p);
  p = next;
  std::vector<BytesView> out;
  for (base::Varint k = 0; k < n; ++k) {
    auto [len, after] = base::decode_varint(buf, p);
    p = after;
    size_t take = len > buf.size() - p ? buf.size() - p : static_cast<size_t>(len);
    out.push_back(buf.substr(p, take));
    p += take;
  }
  return out;
}

}  // namespace

// ---- codec object ----------------------------------------------------------------

QueryableJSON::QueryableJSON(std::optional<uint64_t> row_group)
    : row_group_(row_group && *row_group ? *row_group : default_row_group) {
  stored_streams = {"blocks"};
}

kz9::EncodeResult QueryableJSON::encode_bytes(BytesView input) { return encode_bytes(input, std::nullopt); }

kz9::EncodeResult QueryableJSON::encode_bytes(BytesView input, std::optional<uint64_t> row_group) {
  const base::SplitLines in = input_lines(input);
  return encode_split(in.lines, in.trailing_nl, input.size(), row_group);
}

kz9::EncodeResult QueryableJSON::encode_split(const std::vector<BytesView>& lines, bool trailing_nl, uint64_t size,
                                              std::optional<uint64_t> row_group) {
  uint64_t rg = row_group && *row_group ? *row_group : row_group_;
  JsonWriter writer(WriterConfig{rg, block_backend.value_or("auto"), false}, trailing_nl, size);
  MemoryLines src(lines);
  WriterOutput w = writer.run(src);
  kz9::EncodeResult res;
  res.streams = std::move(w.streams);
  res.stats = std::move(w.stats);
  return res;
}

kz9::EncodeResult QueryableJSON::encode(const std::string& input_path, std::optional<uint64_t> max_lines,
                                        std::optional<uint64_t> row_group) {
  return encode_file(input_path, max_lines, [&](BytesView kept) { return encode_bytes(kept, row_group); });
}

kz9::EncodeResult QueryableJSON::encode_streaming(const std::string& input_path, std::optional<uint64_t> row_group) {
  uint64_t rg = row_group && *row_group ? *row_group : row_group_;
  kz9_query::FileEnd end = kz9_query::_probe_file_end(input_path);
  JsonWriter writer(WriterConfig{rg, block_backend.value_or("auto"), true}, end.trailing, end.size);
  FileLines src(input_path, end.trailing);
  WriterOutput w = writer.run(src);
  kz9::EncodeResult res;
  res.streams = std::move(w.streams);
  res.stats = std::move(w.stats);
  res.stats.set("streaming", true);
  return res;
}

kz9::MetaRecord QueryableJSON::_parse_meta(BytesView meta) const {
  kz9::MetaRecord m;
  size_t p = 0;
  m.nlines = read_u64(meta, p, "qjson meta: count too large");
  if (p >= meta.size()) throw base::IndexError("qjson meta: truncated before the trailing byte");
  m.trailing = static_cast<uint8_t>(meta[p++]);
  m.ncols = read_u64(meta, p, "qjson meta: count too large");
  m.rg = read_u64(meta, p, "qjson meta: count too large");
  m.n_struct = read_u64(meta, p, "qjson meta: count too large");
  m.nrg = read_u64(meta, p, "qjson meta: count too large");
  kz9_query::_check_row_groups("qjson", m.nrg, m.n_struct, m.rg);
  size_t take = m.ncols < meta.size() - p ? static_cast<size_t>(m.ncols) : meta.size() - p;
  m.coltypes.assign(meta.begin() + static_cast<long>(p), meta.begin() + static_cast<long>(p + take));
  p += take;
  // The flags byte (absent from archives written before it): bit 0 the
  // verbatim lines' layout follows, bit 1 every block is checked. Alone it
  // ends the record.
  if (take == m.ncols && p < meta.size()) {
    const uint8_t flags = static_cast<uint8_t>(meta[p]);
    if ((flags & ~(kVerbatimInBlocks | kCheckedBlocks)) || (!(flags & kVerbatimInBlocks) && p + 1 != meta.size()))
      throw base::ValueError("qjson meta: damaged flags byte " + std::to_string(flags));
    m.checked_blocks = flags & kCheckedBlocks;
  }
  return m;
}

std::vector<BytesView> QueryableJSON::_parse_template(BytesView tmpl) { return parse_pieces(tmpl); }

std::vector<std::string> QueryableJSON::_parse_paths(BytesView paths) {
  std::vector<std::string> names;
  if (paths.empty()) return names;
  for (BytesView v : parse_pieces(paths)) names.emplace_back(v);
  return names;
}

std::vector<std::string> QueryableJSON::field_names(const kz9::StreamSet& streams) const {
  const Bytes* paths = streams.find("paths");
  // A name is its key as JSON readers read it.
  std::vector<std::string> names = _parse_paths(paths ? BytesView(*paths) : BytesView());
  for (std::string& name : names) name = key_text(name);
  return names;
}

std::vector<kz9::IndexEntry> QueryableJSON::_parse_index(BytesView index, const kz9::MetaRecord& m) const {
  std::vector<kz9::IndexEntry> out;
  if (m.ncols == 0 || m.nrg == 0) return out;
  // Every entry takes at least one byte: a larger promise fails as the
  // reader would, before anything is allocated.
  if (static_cast<unsigned __int128>(m.nrg) * m.ncols > index.size()) throw base::ValueError("truncated varint");
  out.reserve(m.nrg * m.ncols);
  constexpr uint64_t kMaxOffset = uint64_t{1} << 62;
  size_t p = 0;
  uint64_t off = 0;
  for (uint64_t g = 0; g < m.nrg; ++g) {
    for (uint64_t c = 0; c < m.ncols; ++c) {
      if (c >= m.coltypes.size()) throw base::IndexError("qjson index: column " + std::to_string(c) + " has no type code");
      kz9::IndexEntry e;
      e.off = off;
      e.clen = base::decode_varint_bounded(index, p, kMaxOffset, "qjson index: block length too large");
      off += e.clen;
      if (off >= kMaxOffset) throw base::ValueError("qjson index: block offsets too large");
      kz9_query::_decode_zonemap(m.coltypes[c], index, p, e.zmin, e.zmax, "qjson");
      out.push_back(e);
    }
  }
  return out;
}

namespace {

// The lines off the template as the records a query tests: each line's
// fields found by the columns' paths in the line read as a JSON object. A
// blank line is no record; a line that is no object is a record without
// fields.
class JsonVerbatim : public kz9_query::VerbatimRecords {
 public:
  JsonVerbatim(BytesView modes, BytesView text, std::vector<std::optional<FieldPath>> paths)
      : modes_(modes), text_(text), paths_(std::move(paths)) {}

  bool next(kz9_query::VerbatimRecord& rec) override {
    for (;;) {
      while (m_ < modes_.size() && modes_[m_] == '\x01') ++m_, ++rows_;
      if (m_ == modes_.size() || done_) return false;
      ++m_;
      size_t nl = text_.find('\n', pos_);
      BytesView line = text_.substr(pos_, nl == BytesView::npos ? BytesView::npos : nl - pos_);
      if (nl == BytesView::npos)
        done_ = true;
      else
        pos_ = nl + 1;
      if (line.find_first_not_of(" \t\r") == BytesView::npos) continue;
      rec.stored_before = rows_;
      rec.cells.assign(paths_.size(), std::nullopt);
      for (size_t c = 0; c < paths_.size(); ++c)
        if (paths_[c] && (want_.empty() || want_[c])) rec.cells[c] = value_at(line, *paths_[c]);
      return true;
    }
  }
  // Only these columns are looked up (all when never called).
  void only(const std::vector<bool>& want) { want_ = want; }

 private:
  BytesView modes_, text_;
  std::vector<std::optional<FieldPath>> paths_;
  std::vector<bool> want_;
  size_t m_ = 0, pos_ = 0;
  uint64_t rows_ = 0;
  bool done_ = false;
};

// The template's segments, which frame the `ncols` cells of a stored row
// (segment, cell, segment, ..., segment). `ncols` comes from the meta
// stream: it is checked against the template before anything is sized by
// it.
std::vector<BytesView> row_template(BytesView tmpl, uint64_t ncols) {
  std::vector<BytesView> segs = QueryableJSON::_parse_template(tmpl);
  if (segs.size() <= ncols) throw base::IndexError("qjson template: fewer segments than columns + 1");
  return segs;
}

// Total bytes and block count of a verbatim-block layout (what follows the
// type bytes in "meta"); the layout's own checks come when it is decoded.
std::pair<uint64_t, uint64_t> verbatim_region(BytesView tail) {
  size_t p = 1;
  uint64_t groups = base::decode_varint_bounded(tail, p, tail.size(), "qjson: damaged verbatim blocks");
  uint64_t bytes = 0, blocks = 0;
  for (uint64_t g = 0; g < groups; ++g) {
    base::decode_varint_bounded(tail, p, kU64Max, "qjson: damaged verbatim blocks");
    uint64_t k = base::decode_varint_bounded(tail, p, tail.size(), "qjson: damaged verbatim blocks");
    for (uint64_t j = 0; j <= k; ++j) {
      bytes += base::decode_varint_bounded(tail, p, uint64_t{1} << 40, "qjson: damaged verbatim blocks");
      ++blocks;
    }
  }
  return {bytes, blocks};
}

}  // namespace

kz9::QueryResult QueryableJSON::query(const kz9::StreamSet& streams, const kz9::Predicates& predicates,
                                      const kz9::Projection& projection, const kz9::ReadBlock& read_block,
                                      std::optional<uint64_t> max_rows, const kz9::RowsSink& sink) const {
  kz9::MetaRecord m = _parse_meta(streams.at("meta"));
  std::vector<kz9::IndexEntry> entries = _parse_index(streams.at("index"), m);
  kz9_query::EngineOptions opt;
  opt.label = "qjson";
  opt.max_rows = max_rows;
  opt.sink = sink;
  // Values are tested and returned as table cells: a string by its decoded
  // text, null as no value.
  opt.cell_form = json_table_cell;
  // Lines off the template, when there are any: from "verbatim", or from
  // their blocks after the column blocks (fetched whole: no zone map
  // covers them).
  std::optional<JsonVerbatim> verbatim;
  Bytes from_blocks;
  const Bytes* modes = streams.find("row_modes");
  if (m.nlines != m.n_struct && modes) {
    const BytesView layout = verbatim_layout(streams.at("meta"), m);
    BytesView text;
    uint64_t fetched = 0, nblocks = 0;
    if (!layout.empty()) {
      uint64_t col_bytes = 0;
      for (const kz9::IndexEntry& e : entries) col_bytes = e.off + e.clen;
      auto [len, count] = verbatim_region(layout);
      Bytes region;
      if (read_block) {
        region = read_block(col_bytes, len);
      } else {
        BytesView blocks = streams.contains("blocks") ? streams.view("blocks") : BytesView();
        if (col_bytes > blocks.size()) throw base::ValueError("qjson: damaged verbatim blocks");
        region = Bytes(blocks.substr(col_bytes, len));
      }
      uint64_t nverb = 0;
      for (char mode : BytesView(*modes)) nverb += mode != '\x01';
      decode_verbatim_blocks(layout, region, nverb, from_blocks);
      text = from_blocks;
      fetched = len, nblocks = count;
    } else {
      text = streams.view("verbatim");
    }
    std::vector<std::optional<FieldPath>> paths;
    if (m.ncols > 0) paths = template_paths(row_template(streams.at("template"), m.ncols), m.ncols);
    verbatim.emplace(*modes, text, std::move(paths));
    if (m.ncols > 0) {
      // Look up only the fields the query tests or returns.
      std::vector<bool> want(m.ncols, !projection);
      if (projection)
        for (int64_t c : *projection)
          if (c >= 0 && static_cast<uint64_t>(c) < m.ncols) want[c] = true;
      for (const auto& kv : predicates)
        if (kv.first >= 0 && static_cast<uint64_t>(kv.first) < m.ncols) want[kv.first] = true;
      verbatim->only(want);
    }
    verbatim->bytes_read = fetched;
    verbatim->blocks_read = nblocks;
    opt.verbatim = &*verbatim;
  }
  return kz9_query::run_query(streams, m, entries, predicates, projection, read_block, opt);
}

kz9::Bytes QueryableJSON::decode(const kz9::StreamSet& streams) {
  kz9_query::DecodeOut out;
  decode_to(streams, out);
  return out.finish();
}

void QueryableJSON::decode_into(const kz9::StreamSet& streams, const DecodeSink& sink) {
  kz9_query::DecodeOut out(&sink);
  decode_to(streams, out);
  out.finish();
}

void QueryableJSON::decode_to(const kz9::StreamSet& streams, kz9_query::DecodeOut& out) {
  const kz9::MetaRecord m = _parse_meta(streams.at("meta"));
  const uint64_t ncols = m.ncols;
  // With no columns there are no blocks and no rows, whatever nrg says.
  const uint64_t nrg = ncols == 0 ? 0 : m.nrg;
  const std::vector<kz9::IndexEntry> entries = _parse_index(streams.at("index"), m);
  // Without row groups no stored row is rebuilt: the template frames none.
  const std::vector<BytesView> segs = row_template(streams.at("template"), nrg == 0 ? 0 : ncols);
  const BytesView blocks = streams.view("blocks");

  // Row groups decode ahead on worker threads and are taken one at a time,
  // in order: their payloads and cells. With nrg > 0 the index holds
  // nrg * ncols entries, so ncols is bounded by the data.
  kz9_query::GroupsAhead ahead(nrg, kz9_query::decode_window(nrg), [&](uint64_t g) {
    kz9_query::DecodedGroup d;
    d.payloads.resize(ncols);
    d.cells.resize(ncols);
    for (uint64_t c = 0; c < ncols; ++c) {
      const kz9::IndexEntry& e = entries[g * ncols + c];
      BytesView b = e.off < blocks.size() ? blocks.substr(e.off, e.clen) : BytesView();
      d.payloads[c] = kz9_query::_block_payload(b, g, c, m.checked_blocks);
      d.cells[c] = kz9_query::split_cells(d.payloads[c]);
      if (c == 0)
        kz9_query::check_group_rows(m, g, c, d.cells[c].size());
      else if (d.cells[c].size() != d.cells[0].size())
        kz9_query::cell_count_mismatch(g, c, d.cells[c].size(), 0, d.cells[0].size());
    }
    return d;
  });
  kz9_query::DecodedGroup current;
  const std::vector<std::vector<BytesView>>& cells = current.cells;
  uint64_t next_group = 0;
  size_t group_rows = 0, row = 0;
  auto load_group = [&] {
    ++next_group;
    current = ahead.next();
    group_rows = cells[0].size();
    row = 0;
  };
  // Every group is checked, also those no mode byte asks for.
  auto load_rest = [&] {
    while (next_group < nrg) load_group();
  };

  const Bytes* verbatim = streams.find("verbatim");
  const Bytes* modes = streams.find("row_modes");
  if (!verbatim || !modes) {
    load_rest();
    (void)streams.at("verbatim");
    (void)streams.at("row_modes");
  }
  // Verbatim lines kept in blocks after the column blocks. The whole
  // decode holds them all; a decode that hands its output on in pieces
  // takes them one group at a time as the rows ask for them, after a first
  // pass over the groups that meets each error of the layout and of its
  // blocks where the whole decode meets it, before any line is written.
  Bytes from_blocks;
  std::optional<VerbatimGroups> verbatim_groups;
  {
    const BytesView layout = verbatim_layout(streams.at("meta"), m);
    uint64_t col_bytes = 0;
    for (const kz9::IndexEntry& e : entries) col_bytes = e.off + e.clen;
    if (!layout.empty()) {
      if (col_bytes > blocks.size()) throw base::ValueError("qjson: damaged verbatim blocks");
      uint64_t nverb = 0;
      for (char mode : BytesView(*modes)) nverb += mode != '\x01';
      if (out.hands_on_pieces()) {
        VerbatimGroups check(layout, blocks.substr(col_bytes), nverb);
        while (check.next(from_blocks)) {
        }
        verbatim_groups.emplace(layout, blocks.substr(col_bytes), nverb);
        verbatim_groups->next(from_blocks);
      } else {
        decode_verbatim_blocks(layout, blocks.substr(col_bytes), nverb, from_blocks);
      }
      verbatim = &from_blocks;
    }
  }

  out.reserve(kz9_query::DecodeOut::kOutputPerBlockByte * blocks.size() + verbatim->size());
  BytesView verb(*verbatim);
  size_t vpos = 0;          // start of the next verbatim piece
  bool verb_done = false;   // every piece has been taken
  bool first = true;
  for (char mode : BytesView(*modes)) {
    out.line_end();
    if (!first) out += '\n';
    first = false;
    if (mode == '\x01') {
      while (row == group_rows) {
        if (next_group >= nrg) throw base::IndexError("qjson: row_modes asks for more rows than the row groups hold");
        load_group();
      }
      for (uint64_t c = 0; c < ncols; ++c) {
        out.append(segs[c]);
        out.append(cells[c][row]);
      }
      out.append(segs[ncols]);
      ++row;
    } else {
      if (verb_done && verbatim_groups && verbatim_groups->next(from_blocks)) {
        verb = from_blocks;
        vpos = 0;
        verb_done = false;
      }
      if (verb_done) {
        load_rest();
        throw base::IndexError("qjson: row_modes asks for more verbatim lines than the stream holds");
      }
      size_t nl = verb.find('\n', vpos);
      if (nl == BytesView::npos) {
        out.append(verb.substr(vpos));
        verb_done = true;
      } else {
        out.append(verb.substr(vpos, nl - vpos));
        vpos = nl + 1;
      }
    }
  }
  load_rest();
  if (m.trailing) out += '\n';
}

}  // namespace qndjson_codec
