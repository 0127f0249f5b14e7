#include "codecs/qndjson/verbatim_blocks.h"

#include <unordered_map>

#include "codecs/qndjson/value_spans.h"
#include "core/errors.h"
#include "core/varint.h"
#include "query/block_codec.h"

namespace qndjson_codec {

namespace {

// A group closes at this many lines or once its lines reach this many
// bytes: large enough for the entropy coder, small enough to decode alone.
constexpr uint64_t kGroupLines = 65536;
constexpr size_t kGroupBytes = 16u << 20;
// Distinct value names a group gives columns of their own.
constexpr size_t kMaxNames = 256;

constexpr char kSegEnd = '\x00';
constexpr char kEscape = '\x01';

[[noreturn]] void damaged() { throw base::ValueError("qjson: damaged verbatim blocks"); }

// Column ids of value names in order of first use; from the last id on,
// every new name shares it.
class NameColumns {
 public:
  size_t id(BytesView segment) {
    // Segments repeat from line to line: the id of one seen before is
    // remembered (the same segment always gives the same id).
    auto seen = by_segment_.find(segment);
    if (seen != by_segment_.end()) return seen->second;
    size_t id = id_of_name(segment);
    if (by_segment_.size() < kRememberedSegments) by_segment_.emplace(std::string(segment), id);
    return id;
  }

 private:
  static constexpr size_t kRememberedSegments = 4096;
  struct Hash {
    using is_transparent = void;
    size_t operator()(BytesView v) const { return std::hash<BytesView>{}(v); }
  };
  using Map = std::unordered_map<std::string, size_t, Hash, std::equal_to<>>;

  size_t id_of_name(BytesView segment) {
    auto key = KEY_RE.search(segment);
    BytesView name = key ? *key : BytesView();
    auto it = ids_.find(name);
    if (it != ids_.end()) return it->second;
    if (ids_.size() + 1 >= kMaxNames) return kMaxNames - 1;
    size_t id = ids_.size();
    ids_.emplace(std::string(name), id);
    return id;
  }

  Map ids_;         // name -> column
  Map by_segment_;  // segment -> column
};

void append_escaped(Bytes& out, BytesView seg) {
  for (char c : seg) {
    if (c == kSegEnd || c == kEscape) out += kEscape;
    out += c;
  }
}

class GroupWriter {
 public:
  GroupWriter(int preset, const std::string& backend, kz9_query::BlockPool* pool, VerbatimBlocks& out)
      : preset_(preset), backend_(backend), pool_(pool), out_(out) {}

  // Adds a line; true when the group is full.
  bool add(BytesView line) {
    try {
      split_line(line, split_, spans_);
    } catch (const std::exception&) {  // no memory for the pieces: one segment
      split_.segments.assign(1, line);
      split_.values.clear();
    }
    if (lines_ > 0) skeleton_ += '\n';
    for (size_t i = 0; i < split_.segments.size(); ++i) {
      if (i > 0) skeleton_ += kSegEnd;
      append_escaped(skeleton_, split_.segments[i]);
    }
    for (size_t i = 0; i < split_.values.size(); ++i) {
      size_t c = names_.id(split_.segments[i]);
      if (c >= columns_.size()) columns_.resize(c + 1);
      Bytes& col = columns_[c].bytes;
      if (columns_[c].cells++ > 0) col += '\n';
      col.append(split_.values[i]);
    }
    bytes_ += line.size() + 1;
    return ++lines_ == kGroupLines || bytes_ >= kGroupBytes;
  }

  void flush() {
    if (lines_ == 0) return;
    std::vector<Bytes> payloads;
    payloads.reserve(columns_.size() + 1);
    payloads.push_back(std::move(skeleton_));
    for (Column& c : columns_) payloads.push_back(std::move(c.bytes));
    std::vector<Bytes> blocks = kz9_query::_compress_many(payloads, preset_, pool_, backend_);
    base::append_varint(tail_, lines_);
    base::append_varint(tail_, columns_.size());
    for (const Bytes& b : blocks) {
      base::append_varint(tail_, b.size());
      out_.blocks += b;
    }
    ++groups_;
    skeleton_.clear();
    columns_.clear();
    names_ = NameColumns();
    lines_ = 0;
    bytes_ = 0;
  }

  void finish() {
    flush();
    out_.meta_tail.clear();
    out_.meta_tail += static_cast<char>(kVerbatimInBlocks);
    base::append_varint(out_.meta_tail, groups_);
    out_.meta_tail += tail_;
  }

 private:
  struct Column {
    Bytes bytes;
    uint64_t cells = 0;
  };
  int preset_;
  const std::string& backend_;
  kz9_query::BlockPool* pool_;
  VerbatimBlocks& out_;
  LineSplit split_;
  std::vector<Span> spans_;
  NameColumns names_;
  Bytes skeleton_, tail_;
  std::vector<Column> columns_;
  uint64_t lines_ = 0, groups_ = 0;
  size_t bytes_ = 0;
};

// "\n"-separated pieces of a payload, one at a time.
class Cells {
 public:
  explicit Cells(Bytes payload) : data_(std::move(payload)) {}
  bool next(BytesView& cell) {
    if (done_) return false;
    BytesView v(data_);
    size_t nl = v.find('\n', pos_);
    if (nl == BytesView::npos) {
      cell = v.substr(pos_);
      done_ = true;
    } else {
      cell = v.substr(pos_, nl - pos_);
      pos_ = nl + 1;
    }
    return true;
  }
  bool done() const { return done_; }

 private:
  Bytes data_;
  size_t pos_ = 0;
  bool done_ = false;
};

uint64_t read_count(BytesView tail, size_t& p, uint64_t bound) {
  try {
    return base::decode_varint_bounded(tail, p, bound, "qjson: damaged verbatim blocks");
  } catch (const base::ValueError&) {
    damaged();
  }
}

}  // namespace

VerbatimBlocks encode_verbatim_blocks(Bytes&& verbatim, uint64_t nlines, int preset, const std::string& backend,
                                      kz9_query::BlockPool* pool) {
  VerbatimBlocks out;
  GroupWriter w(preset, backend, pool, out);
  BytesView text(verbatim);
  size_t pos = 0;
  for (uint64_t i = 0; i < nlines; ++i) {
    size_t nl = text.find('\n', pos);
    if (nl == BytesView::npos) nl = text.size();
    if (w.add(text.substr(pos, nl - pos)) && i + 1 < nlines) w.flush();
    pos = nl + 1;
  }
  // The last group holds copies of its lines: the text can go before its
  // blocks are compressed.
  Bytes().swap(verbatim);
  w.finish();
  return out;
}

struct VerbatimBlockWriter::Impl {
  Impl(int preset, const std::string& backend, kz9_query::BlockPool* pool) : groups(preset, backend, pool, out) {}
  VerbatimBlocks out;
  GroupWriter groups;
};

VerbatimBlockWriter::VerbatimBlockWriter(int preset, const std::string& backend, kz9_query::BlockPool* pool)
    : impl_(std::make_unique<Impl>(preset, backend, pool)) {}

VerbatimBlockWriter::~VerbatimBlockWriter() = default;

void VerbatimBlockWriter::add(BytesView line) {
  // A group is closed as soon as it is full; closing the last one here or
  // in finish() gives the same bytes.
  if (impl_->groups.add(line)) impl_->groups.flush();
}

VerbatimBlocks VerbatimBlockWriter::finish() {
  impl_->groups.finish();
  return std::move(impl_->out);
}

VerbatimGroups::VerbatimGroups(BytesView tail, BytesView blocks, uint64_t expect_lines)
    : tail_(tail), blocks_(blocks), lines_left_(expect_lines) {
  if (tail.empty()) return;
  const uint8_t flags = static_cast<uint8_t>(tail[0]);
  if (!(flags & kVerbatimInBlocks) || (flags & ~(kVerbatimInBlocks | kCheckedBlocks))) damaged();
  checked_ = flags & kCheckedBlocks;
  p_ = 1;
  // Every group takes at least three bytes of the layout.
  ngroups_ = read_count(tail_, p_, tail_.size());
  if (ngroups_ == 0) close();
}

bool VerbatimGroups::next(Bytes& out) {
  out.clear();
  if (next_group_ == ngroups_) return false;
  const uint64_t g = next_group_++;
  const uint64_t lines = read_count(tail_, p_, lines_left_);
  if (lines == 0) damaged();
  lines_left_ -= lines;
  const uint64_t k = read_count(tail_, p_, kMaxNames);
  auto next_block = [&](uint64_t column) {
    const uint64_t len = read_count(tail_, p_, blocks_.size() - off_);
    BytesView b = blocks_.substr(off_, len);
    off_ += len;
    return kz9_query::_block_payload(b, g, column, checked_);
  };
  Cells skeleton(next_block(0));
  std::vector<Cells> columns;
  columns.reserve(k);
  for (uint64_t c = 0; c < k; ++c) columns.emplace_back(next_block(c + 1));
  NameColumns names;
  BytesView line;
  Bytes seg;
  for (uint64_t i = 0; i < lines; ++i) {
    if (!skeleton.next(line)) damaged();
    if (i > 0) out += '\n';
    // Segments one by one; after each but the last comes a value. A
    // segment without escapes is taken as it stands.
    size_t j = 0;
    while (true) {
      size_t e = j;
      while (e < line.size() && line[e] != kSegEnd && line[e] != kEscape) ++e;
      BytesView piece = line.substr(j, e - j);
      if (e < line.size() && line[e] == kEscape) {
        seg.assign(piece);
        while (e < line.size() && line[e] != kSegEnd) {
          if (line[e] == kEscape && ++e == line.size()) damaged();
          seg += line[e++];
        }
        piece = seg;
      }
      out.append(piece);
      if (e == line.size()) break;
      size_t c = names.id(piece);
      BytesView cell;
      if (c >= columns.size() || !columns[c].next(cell)) damaged();
      out.append(cell);
      j = e + 1;
    }
  }
  if (skeleton.next(line)) damaged();
  for (Cells& c : columns)
    if (!c.done()) damaged();
  if (next_group_ == ngroups_) close();
  return true;
}

void VerbatimGroups::close() const {
  if (p_ != tail_.size() || lines_left_ != 0 || off_ != blocks_.size()) damaged();
}

bool decode_verbatim_blocks(BytesView tail, BytesView blocks, uint64_t expect_lines, Bytes& out) {
  out.clear();
  if (tail.empty()) return false;
  VerbatimGroups groups(tail, blocks, expect_lines);
  Bytes group;
  for (bool first = true; groups.next(group); first = false) {
    if (!first) out += '\n';
    out += group;
  }
  return true;
}

}  // namespace qndjson_codec
