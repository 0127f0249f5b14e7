#include "codecs/vcf/lossless_vcf.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "codecs/decode_out.h"
#include "core/decode_buffer.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/resources.h"
#include "core/varint.h"

namespace vcf_codec {

const char* const kColumnNames[FIXED] = {"chrom", "pos", "id", "ref", "alt", "qual", "filter", "info", "format"};

namespace {

using base::append_signed_varint;
using base::append_varint;
using base::Varint;

constexpr uint8_t kVerbatim = 0;
constexpr uint8_t kStructured = 1;

// POS values are delta coded only below this bound, so that every value and
// every difference fits a signed 64-bit integer; larger ones go as text.
constexpr size_t kMaxPosDigits = 18;

// Calls fn(field) for each tab-separated field of `line` from `start` on.
template <typename Fn>
void for_each_field(BytesView line, size_t start, Fn&& fn) {
  while (true) {
    size_t tab = line.find('\t', start);
    if (tab == BytesView::npos) {
      fn(line.substr(start));
      return;
    }
    fn(line.substr(start, tab - start));
    start = tab + 1;
  }
}

size_t count_tabs(BytesView line) {
  size_t n = 0;
  const char* p = line.data();
  const char* end = p + line.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\t', static_cast<size_t>(end - p)))) != nullptr) {
    ++n;
    ++p;
  }
  return n;
}

// Offset just after the `n`-th tab of `line` (n >= 1; the line has them).
size_t after_tab(BytesView line, int n) {
  size_t pos = 0;
  for (int i = 0; i < n; ++i) pos = line.find('\t', pos) + 1;
  return pos;
}

// Canonical decimal: non-empty, digits only, no leading zero but "0" itself.
bool canonical_pos(BytesView s) {
  if (s.empty() || s.size() > kMaxPosDigits) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int64_t parse_pos(BytesView s) {
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

void append_joined(Bytes& out, bool first, BytesView piece) {
  if (!first) out.push_back('\n');
  out.append(piece);
}

// Cell values in first-seen order with their counts; the last hit is
// cached because runs of equal cells are the common case.
class CellCounter {
 public:
  void add(BytesView cell) {
    if (last_ != kNone && values_[last_] == cell) {
      ++counts_[last_];
      return;
    }
    auto [it, fresh] = index_.try_emplace(cell, values_.size());
    if (fresh) {
      values_.push_back(cell);
      counts_.push_back(0);
    }
    last_ = it->second;
    ++counts_[last_];
  }
  // Values by count, highest first; equal counts in first-seen order.
  std::vector<BytesView> ranked() const {
    std::vector<size_t> order(values_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return counts_[a] > counts_[b]; });
    std::vector<BytesView> out;
    out.reserve(order.size());
    for (size_t i : order) out.push_back(values_[i]);
    return out;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  std::unordered_map<BytesView, size_t> index_;
  std::vector<BytesView> values_;
  std::vector<uint64_t> counts_;
  size_t last_ = kNone;
};

// ---- decoding helpers ------------------------------------------------

// Walks the "\n"-separated pieces of a stream: an empty stream holds one
// empty piece. Running out is an IndexError naming the stream.
class Pieces {
 public:
  Pieces(BytesView data, const char* what) : cursor_(data), what_(what) {}
  BytesView next() {
    BytesView out;
    if (!cursor_.next(out)) throw base::IndexError(std::string(what_) + " stream holds too few values");
    return out;
  }

 private:
  base::LineCursor cursor_;
  const char* what_;  // stream name for the error
};

// The decoded output, refused once it would pass the decode ceiling:
// nothing in the streams can make decode allocate beyond it. Kept whole,
// or handed to a sink a piece at a time at line ends.
class Output {
 public:
  Output(uint64_t guess, const kz9::Codec::DecodeSink* sink) : out_(sink) { out_.reserve(guess); }
  void append(BytesView b) {
    reserve_for(b.size());
    out_.cursor().append(b);
  }
  void push(char c) {
    reserve_for(1);
    out_.cursor().push(c);
  }
  // Checks that `n` more bytes stay under the ceiling.
  void reserve_for(Varint n) const {
    const uint64_t size = out_.size();
    if (size > ceiling_ || n > ceiling_ - size) over_ceiling();
  }
  uint64_t ceiling() const { return ceiling_; }
  // See DecodedOutput: room() is not checked, advance() is (by the caller).
  char* room(size_t n) { return out_.cursor().room(n); }
  void advance(size_t n) { out_.cursor().advance(n); }
  void line_end() { out_.line_end(); }
  Bytes finish() { return out_.finish(); }

 private:
  [[noreturn]] void over_ceiling() const {
    throw base::ValueError("vcf: decoded output exceeds the decode ceiling of " + std::to_string(ceiling_) +
                           " bytes");
  }

  const uint64_t ceiling_ = base::decode_ceiling(base::DecodeBound::kVcfOutput);
  kz9::DecodeOut out_;
};

// Pieces are copied whole by copy_padded: each source has this many
// readable bytes past its end, each destination this much room.
constexpr size_t kCopyPad = 32;

// Copies `n` bytes in pieces of kCopyPad (a copy of fixed size is a few
// instructions, where a short copy of any size is a call): up to
// kCopyPad - 1 bytes past `n` are read and written.
inline void copy_padded(char* dst, const char* src, size_t n) {
  for (size_t i = 0; i < n; i += kCopyPad) std::memcpy(dst + i, src + i, kCopyPad);
}

// Reader of "meta": a length that runs past the end takes what remains and
// still moves the position past the end, so the next varint read fails.
struct MetaReader {
  BytesView meta;
  size_t pos = 0;
  Varint varint() {
    auto [v, next] = base::decode_varint(meta, pos);
    pos = next;
    return v;
  }
  uint8_t byte(const char* what) {
    if (pos >= meta.size()) throw base::IndexError(std::string("meta ends before the ") + what);
    return static_cast<uint8_t>(meta[pos++]);
  }
  BytesView bytes(Varint n) {
    size_t avail = pos < meta.size() ? meta.size() - pos : 0;
    if (n > avail) {
      BytesView out = meta.substr(std::min(pos, meta.size()));
      pos = meta.size() + 1;
      return out;
    }
    BytesView out = meta.substr(pos, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    return out;
  }
};

// Decimal text of a POS running sum. The sum stays within 64 bits but
// for damaged deltas, so the wide division is the rare path.
void append_decimal(Output& out, __int128 v) {
  char buf[48];
  char* const end = buf + sizeof buf;
  char* p = end;
  const bool neg = v < 0;
  unsigned __int128 u = neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  while (u > UINT64_MAX) {
    *--p = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  uint64_t w = static_cast<uint64_t>(u);
  do {
    *--p = static_cast<char>('0' + w % 10);
    w /= 10;
  } while (w);
  if (neg) *--p = '-';
  out.append(BytesView(p, static_cast<size_t>(end - p)));
}


// A line's sample cells: runs of the reference token between the cells
// the genotype stream lists. Each cell's text is kept tab first and padded
// for copy_padded, and so is a block of repeated reference cells, so that
// runs are written in blocks.
class SampleCells {
 public:
  SampleCells(BytesView ref_tok, const std::vector<BytesView>& vocab) : ref_unit_(ref_tok.size() + 1) {
    while (ref_block_.size() < 4096 || ref_block_.empty()) {
      ref_block_.push_back('\t');
      ref_block_.append(ref_tok);
    }
    block_units_ = ref_block_.size() / ref_unit_;
    ref_block_.append(kCopyPad, '\0');
    cell_text_.reserve(vocab.size());
    cell_size_.reserve(vocab.size());
    for (BytesView v : vocab) {
      cell_text_.push_back('\t' + Bytes(v) + Bytes(kCopyPad, '\0'));
      cell_size_.push_back(v.size() + 1);
    }
  }

  size_t ref_unit() const { return ref_unit_; }

  // Reads the line's (gap, id) pairs from `gt` at `gpos` and returns the
  // bytes of its `nsamp` samples. Pair indexes never fall (gaps are
  // unsigned), and a later pair on the same index replaces the earlier
  // one, so one pending pair is enough. The bytes are counted against the
  // output's ceiling at each cell, as they would be written.
  size_t gather(const Bytes& gt, size_t& gpos, Varint nsamp, Output& out) {
    auto [npairs, gnext] = base::decode_varint(gt, gpos);
    gpos = gnext;
    Varint next_emit = 0, idx = 0;
    bool pending = false;
    size_t pending_id = 0;
    Varint pending_idx = 0;
    Varint sample_bytes = 0;  // of the cells gathered so far
    auto count_refs = [&](Varint count) {
      // A crafted sample count is refused before any work (and before
      // the product could wrap).
      if (count > out.ceiling()) out.reserve_for(count);
      sample_bytes += count * ref_unit_;
      out.reserve_for(sample_bytes);
    };
    auto flush = [&] {
      count_refs(pending_idx - next_emit);
      sample_bytes += cell_size_[pending_id];
      out.reserve_for(sample_bytes);
      cells_.emplace_back(static_cast<size_t>(pending_idx), pending_id);
      next_emit = pending_idx + 1;
    };
    cells_.clear();
    for (Varint k = 0; k < npairs; ++k) {
      auto [gap, p1] = base::decode_varint(gt, gpos);
      auto [id, p2] = base::decode_varint(gt, p1);
      gpos = p2;
      idx += gap;
      if (idx >= nsamp) throw base::IndexError("sample index out of range");
      if (id >= cell_size_.size()) throw base::IndexError("genotype id out of range");
      if (pending && idx != pending_idx) flush();
      pending = true;
      pending_idx = idx;
      pending_id = static_cast<size_t>(id);
    }
    if (pending) flush();
    count_refs(nsamp - next_emit);
    return static_cast<size_t>(sample_bytes);
  }

  // Writes the gathered line's `nsamp` samples at `dst` (room for the
  // bytes gather returned plus kCopyPad).
  void write(char* dst, Varint nsamp) const {
    size_t written = 0;  // samples so far
    for (auto [at, id] : cells_) {
      dst = put_refs(dst, at - written);
      copy_padded(dst, cell_text_[id].data(), cell_size_[id]);
      dst += cell_size_[id];
      written = at + 1;
    }
    put_refs(dst, static_cast<size_t>(nsamp - written));  // every index counted below the ceiling
  }

 private:
  // Writes `count` reference cells at `dst`; returns the end.
  char* put_refs(char* dst, size_t count) const {
    while (count) {
      const size_t k = std::min(count, block_units_);
      copy_padded(dst, ref_block_.data(), k * ref_unit_);
      dst += k * ref_unit_;
      count -= k;
    }
    return dst;
  }

  Bytes ref_block_;
  size_t ref_unit_;
  size_t block_units_ = 0;
  std::vector<Bytes> cell_text_;
  std::vector<size_t> cell_size_;
  std::vector<std::pair<size_t, size_t>> cells_;  // (sample index, vocabulary id) of a line, reused
};

}  // namespace

kz9::EncodeResult LosslessVCF::encode_bytes(BytesView input) {
  const base::SplitLines in = input_lines(input);
  kz9::LinesResult r = encode_lines(in.lines, in.trailing_nl);
  return {std::move(r.streams), std::move(r.stats), std::nullopt};
}

kz9::LinesResult LosslessVCF::encode_lines(const std::vector<BytesView>& lines, bool trailing_nl) {
  // Pass 1: classify the lines, fix the sample count, count the cells and
  // decide whether POS can be delta coded.
  std::vector<uint8_t> kind(lines.size(), kVerbatim);
  std::optional<size_t> nsamp;
  CellCounter counter;
  bool pos_delta = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    BytesView line = lines[i];
    if (line.empty() || line[0] == '#') continue;
    size_t tabs = count_tabs(line);
    if (tabs < static_cast<size_t>(FIXED)) continue;  // at most nine fields
    if (!nsamp) nsamp = tabs + 1 - FIXED;
    if (tabs + 1 - FIXED != *nsamp) continue;
    kind[i] = kStructured;
    size_t pos_start = after_tab(line, POS_COL);
    if (pos_delta) pos_delta = canonical_pos(line.substr(pos_start, line.find('\t', pos_start) - pos_start));
    for_each_field(line, after_tab(line, FIXED), [&](BytesView cell) { counter.add(cell); });
  }

  const std::vector<BytesView> ranked = counter.ranked();
  const BytesView ref_tok = ranked.empty() ? BytesView("0|0") : ranked[0];
  std::unordered_map<BytesView, uint64_t> vocab_id;
  for (size_t r = 1; r < ranked.size(); ++r) vocab_id.emplace(ranked[r], r - 1);

  // Pass 2: write the streams.
  Bytes flags;
  flags.reserve(lines.size());
  Bytes cols[FIXED];
  Bytes gt;
  Bytes verbatim;
  uint64_t n_struct = 0, n_verb = 0;
  int64_t prev_pos = 0;
  std::vector<std::pair<uint64_t, uint64_t>> nz;  // (sample index, vocabulary id), reused
  BytesView last_cell = ref_tok;                   // last non-reference cell looked up
  uint64_t last_id = 0;                            // and its vocabulary id
  for (size_t i = 0; i < lines.size(); ++i) {
    BytesView line = lines[i];
    if (kind[i] == kVerbatim) {
      flags.push_back('\0');
      append_joined(verbatim, n_verb++ == 0, line);
      continue;
    }
    flags.push_back('\1');
    const bool first = n_struct++ == 0;
    size_t start = 0;
    for (int c = 0; c < FIXED; ++c) {
      size_t tab = line.find('\t', start);
      BytesView field = line.substr(start, tab - start);
      if (c == POS_COL && pos_delta) {
        int64_t v = parse_pos(field);
        append_signed_varint(cols[c], v - prev_pos);
        prev_pos = v;
      } else {
        append_joined(cols[c], first, field);
      }
      start = tab + 1;
    }
    nz.clear();
    uint64_t sample = 0;
    for_each_field(line, start, [&](BytesView cell) {
      if (cell != ref_tok) {
        // Runs of one non-reference cell (a whole unphased site) skip the hash.
        if (cell != last_cell) {
          last_cell = cell;
          last_id = vocab_id.find(cell)->second;
        }
        nz.emplace_back(sample, last_id);
      }
      ++sample;
    });
    append_varint(gt, nz.size());
    uint64_t prev = 0;
    for (auto [idx, id] : nz) {
      append_varint(gt, idx - prev);
      append_varint(gt, id);
      prev = idx;
    }
  }

  Bytes meta = base::encode_varint(lines.size());
  meta.push_back(trailing_nl ? '\1' : '\0');
  append_varint(meta, nsamp.value_or(0));
  meta.push_back(pos_delta ? '\1' : '\0');
  append_varint(meta, ref_tok.size());
  meta.append(ref_tok);
  append_varint(meta, ranked.empty() ? 0 : ranked.size() - 1);
  for (size_t r = 1; r < ranked.size(); ++r) {
    append_varint(meta, ranked[r].size());
    meta.append(ranked[r]);
  }

  kz9::LinesResult out;
  out.streams.set("meta", std::move(meta));
  out.streams.set("flags", std::move(flags));
  for (int c = 0; c < FIXED; ++c) out.streams.set(kColumnNames[c], std::move(cols[c]));
  out.streams.set("gt", std::move(gt));
  out.streams.set("verbatim", std::move(verbatim));
  out.stats.set("lines", lines.size());
  out.stats.set("structured", n_struct);
  out.stats.set("verbatim", n_verb);
  out.stats.set("samples", nsamp.value_or(0));
  out.stats.set("vocab", ranked.empty() ? 0 : ranked.size() - 1);
  return out;
}

Bytes LosslessVCF::decode(const base::StreamSet& streams) { return decode_to(streams, nullptr); }

void LosslessVCF::decode_into(const base::StreamSet& streams, const DecodeSink& sink) { decode_to(streams, &sink); }

Bytes LosslessVCF::decode_to(const base::StreamSet& streams, const DecodeSink* sink) {
  MetaReader m{streams.at("meta")};
  const Varint n_lines = m.varint();
  const bool trailing_nl = m.byte("newline flag") == 1;
  const Varint nsamp = m.varint();
  const bool pos_delta = m.byte("POS-delta flag") == 1;
  const BytesView ref_tok = m.bytes(m.varint());
  std::vector<BytesView> vocab;  // grows per entry read, never from the declared size
  for (Varint v = 0, n = m.varint(); v < n; ++v) vocab.push_back(m.bytes(m.varint()));

  const Bytes& flags = streams.at("flags");
  const Bytes* cols[FIXED];
  for (int c = 0; c < FIXED; ++c) {
    cols[c] = &streams.at(kColumnNames[c]);
    if (c == POS_COL && pos_delta) {
      // Read every delta now, so that damage shows even when no line uses it.
      for (size_t p = 0; p < cols[c]->size();) p = base::decode_signed_varint(*cols[c], p).second;
    }
  }
  Pieces verbatim(streams.at("verbatim"), "verbatim");
  const Bytes& gt = streams.at("gt");

  std::vector<Pieces> text_cols;
  for (int c = 0; c < FIXED; ++c) text_cols.emplace_back(*cols[c], kColumnNames[c]);
  const Bytes& pos_stream = *cols[POS_COL];
  size_t pos_p = 0;
  __int128 pos_value = 0;

  SampleCells samples_of_line(ref_tok, vocab);
  const size_t ref_unit = samples_of_line.ref_unit();

  // A first guess of the output size, capped by the bytes actually
  // present (eight times the streams' size), never by a declared count
  // alone: reserving once spares the copies and page faults of growth.
  Varint stream_bytes = 0;
  for (const auto& [name, data] : streams) stream_bytes += data.size();
  const Varint samples = std::min(nsamp, Varint(1) << 40);  // keeps the product within 128 bits
  const Varint guess = stream_bytes + Varint(flags.size()) * samples * ref_unit;
  Output out(static_cast<uint64_t>(std::min(guess, 8 * stream_bytes)), sink);
  size_t gpos = 0;
  for (Varint li = 0; li < n_lines; ++li) {
    // Each line reads one flag byte, so the loop ends with `flags` at the
    // latest whatever the declared line count.
    if (li >= flags.size()) throw base::IndexError("flags shorter than the line count");
    if (li) {
      out.push('\n');
      out.line_end();
    }
    if (flags[static_cast<size_t>(li)] == 0) {
      out.append(verbatim.next());
      continue;
    }
    for (int c = 0; c < FIXED; ++c) {
      if (c) out.push('\t');
      if (c == POS_COL && pos_delta) {
        if (pos_p >= pos_stream.size()) throw base::IndexError("pos stream holds too few values");
        auto [d, next] = base::decode_signed_varint(pos_stream, pos_p);
        pos_p = next;
        pos_value += d;
        append_decimal(out, pos_value);
      } else {
        out.append(text_cols[c].next());
      }
    }
    // Samples: gathered and counted first, then written in one go.
    const size_t line_samples = samples_of_line.gather(gt, gpos, nsamp, out);
    out.reserve_for(line_samples);
    samples_of_line.write(out.room(line_samples + kCopyPad), nsamp);
    out.advance(line_samples);
  }
  if (trailing_nl) out.push('\n');
  return out.finish();
}

}  // namespace vcf_codec
