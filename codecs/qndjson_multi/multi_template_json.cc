#include "codecs/qndjson_multi/multi_template_json.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "codecs/qndjson/queryable_json.h"
#include "codecs/qndjson/value_spans.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/text.h"
#include "core/varint.h"

namespace qndjson_multi_codec {

using base::Bytes;
using base::BytesView;
using base::Varint;

namespace {

constexpr uint32_t kNoTemplate = UINT32_MAX;

std::string prefix_of(int64_t i) { return "t" + std::to_string(i) + ":"; }

// A line map entry that refers past the lines held raises this error.
constexpr const char* kPastTheLines = "line map refers past the lines held";

// The named entries of template i's sub-encoding that are present.
kz9::StreamSet pick_sub_streams(const kz9::StreamSet& streams, int64_t i, std::initializer_list<const char*> names) {
  kz9::StreamSet out;
  std::string prefix = prefix_of(i);
  for (const char* name : names)
    if (const Bytes* b = streams.find(prefix + name)) out.set(name, *b);
  return out;
}

}  // namespace

MultiTemplateJSON::MultiTemplateJSON(std::optional<uint64_t> row_group) : row_group_(row_group) {}

kz9::EncodeResult MultiTemplateJSON::encode_bytes(BytesView input) { return encode_bytes(input, std::nullopt); }

kz9::EncodeResult MultiTemplateJSON::encode(const std::string& input_path, std::optional<uint64_t> max_lines,
                                            std::optional<uint64_t> row_group) {
  return encode_file(input_path, max_lines, [&](BytesView kept) { return encode_bytes(kept, row_group); });
}

kz9::EncodeResult MultiTemplateJSON::encode_bytes(BytesView input, std::optional<uint64_t> row_group) {
  const base::SplitLines in = input_lines(input);
  const std::vector<BytesView>& lines = in.lines;
  const size_t n = lines.size();

  // Template key of every line: its literal segments, each length-prefixed
  // so that different cuts of the same text never collide. Keys are
  // numbered in order of first appearance.
  std::vector<uint32_t> key_of(n, kNoTemplate);
  std::vector<uint64_t> count;
  {
    std::unordered_map<std::string, uint32_t> ids;
    qndjson_codec::LineSplit split;
    std::vector<qndjson_codec::Span> spans;
    std::string key;
    for (size_t li = 0; li < n; ++li) {
      try {
        qndjson_codec::split_line(lines[li], split, spans);
      } catch (const std::exception&) {
        continue;  // no key: the line stays verbatim
      }
      key.clear();
      for (BytesView seg : split.segments) {
        base::append_varint(key, seg.size());
        key.append(seg);
      }
      auto it = ids.find(key);
      if (it == ids.end()) {
        if (count.size() >= kNoTemplate) continue;  // ids exhausted: verbatim
        it = ids.emplace(key, static_cast<uint32_t>(count.size())).first;
        count.push_back(0);
      }
      ++count[it->second];
      key_of[li] = it->second;
    }
  }

  // Rank by count (ties: first seen first), keep the top ones with enough
  // lines; the ranking is descending, so the kept keys are its prefix.
  std::vector<uint32_t> ranked(count.size());
  std::iota(ranked.begin(), ranked.end(), 0u);
  std::stable_sort(ranked.begin(), ranked.end(), [&](uint32_t a, uint32_t b) { return count[a] > count[b]; });
  std::vector<uint32_t> template_of_key(count.size(), kNoTemplate);
  size_t nt = 0;
  while (nt < ranked.size() && nt < MAX_TEMPLATES && count[ranked[nt]] >= MIN_ROWS) {
    template_of_key[ranked[nt]] = static_cast<uint32_t>(nt);
    ++nt;
  }

  // Line map and verbatim text. Every entry is one byte (T <= 32), so
  // entry li of the map is line li's place.
  Bytes line_map;
  line_map.reserve(n);
  Bytes verbatim;
  uint64_t nverbatim = 0;
  for (size_t li = 0; li < n; ++li) {
    uint32_t t = key_of[li] == kNoTemplate ? kNoTemplate : template_of_key[key_of[li]];
    if (t == kNoTemplate) {
      line_map.push_back('\0');
      if (nverbatim++) verbatim.push_back('\n');
      verbatim.append(lines[li]);
    } else {
      base::append_varint(line_map, t + 1);
    }
  }
  std::vector<uint32_t>().swap(key_of);

  // One sub-encoder for every template of this call; each shard is
  // released as soon as it is encoded.
  static_assert(MAX_TEMPLATES < 128, "line-map entries must stay one byte");
  std::optional<uint64_t> sub_rg = row_group && *row_group ? row_group : row_group_;
  qndjson_codec::QueryableJSON sub(sub_rg);
  sub.block_backend = block_backend.value_or("auto");
  kz9::EncodeResult res;
  std::vector<std::string> stored;
  int64_t structured = 0;
  for (size_t t = 0; t < nt; ++t) {
    kz9::EncodeResult sub_res;
    {
      // The shard is the template's lines joined by "\n", read as views
      // into the input and split as that text would be.
      std::vector<BytesView> shard;
      uint64_t size = 0;
      const char mark = static_cast<char>(t + 1);
      for (size_t li = 0; li < n; ++li) {
        if (line_map[li] != mark) continue;
        size += (shard.empty() ? 0 : 1) + lines[li].size();
        shard.push_back(lines[li]);
      }
      bool trailing_nl = false;
      if (shard.empty()) shard.emplace_back();  // an empty text is one empty line
      if (shard.size() > 1 && shard.back().empty()) {
        shard.pop_back();
        trailing_nl = true;
      }
      sub_res = sub.encode_split(shard, trailing_nl, size, std::nullopt);
    }
    std::string prefix = prefix_of(static_cast<int64_t>(t));
    for (auto& [name, bytes] : sub_res.streams) res.streams.set(prefix + name, std::move(bytes));
    stored.push_back(prefix + "blocks");
    structured += sub_res.stats.at("structured").as_int();
  }

  Bytes meta;
  base::append_varint(meta, n);
  meta.push_back(in.trailing_nl ? '\x01' : '\x00');
  base::append_varint(meta, nt);
  res.streams.set("meta", std::move(meta));
  res.streams.set("line_map", std::move(line_map));
  res.streams.set("verbatim", std::move(verbatim));

  res.stats.set("rows", static_cast<uint64_t>(n));
  res.stats.set("templates", static_cast<uint64_t>(nt));
  res.stats.set("verbatim", nverbatim);
  res.stats.set("structured", structured);
  res.stats.set("coverage", n ? base::round_decimals(static_cast<double>(structured) / static_cast<double>(n), 3) : 1.0);

  stored_streams = std::move(stored);
  return res;
}

MetaFields MultiTemplateJSON::_split_meta(const kz9::StreamSet& streams) {
  BytesView meta = streams.at("meta");
  MetaFields f;
  auto [nlines, p] = base::decode_varint(meta, 0);
  f.nlines = nlines;
  if (p >= meta.size()) throw base::IndexError("meta holds no trailing-newline byte");
  f.trailing = static_cast<uint8_t>(meta[p]);
  f.nt = base::decode_varint(meta, p + 1).first;
  return f;
}

kz9::StreamSet MultiTemplateJSON::_sub_streams(const kz9::StreamSet& streams, int64_t i) {
  kz9::StreamSet out;
  std::string prefix = prefix_of(i);
  for (const auto& [name, bytes] : streams)
    if (name.starts_with(prefix)) out.set(name.substr(prefix.size()), bytes);
  return out;
}

kz9::Bytes MultiTemplateJSON::decode(const kz9::StreamSet& streams) {
  MetaFields f = _split_meta(streams);
  // Every template is decoded before any line is placed. The count comes
  // from untrusted bytes: the loop ends at the first template without
  // streams (its sub-decode fails on "meta"), so nothing is sized by it.
  qndjson_codec::QueryableJSON sub;
  std::vector<Bytes> texts;
  for (Varint i = 0; i < f.nt; ++i) {
    kz9::StreamSet s = _sub_streams(streams, static_cast<int64_t>(i));
    texts.push_back(sub.decode(s));
  }
  BytesView line_map = streams.at("line_map");
  BytesView verbatim = streams.at("verbatim");

  std::vector<base::LineCursor> cursors;
  cursors.reserve(texts.size());
  size_t total = verbatim.size();
  for (const Bytes& t : texts) {
    cursors.emplace_back(t);
    total += t.size();
  }
  base::LineCursor verbatim_cursor(verbatim);

  // Every line costs a line-map byte, so the output never outgrows the
  // decoded texts plus one separator per line-map byte.
  Bytes out;
  out.reserve(total + line_map.size() + 1);
  size_t pos = 0;
  for (Varint k = 0; k < f.nlines; ++k) {
    auto [m, next] = base::decode_varint(line_map, pos);
    pos = next;
    if (m > cursors.size()) throw base::IndexError("line map names a template past the template count");
    BytesView line = m == 0 ? verbatim_cursor.next(kPastTheLines) : cursors[static_cast<size_t>(m - 1)].next(kPastTheLines);
    if (k) out.push_back('\n');
    out.append(line);
  }
  if (f.trailing) out.push_back('\n');
  return out;
}

std::vector<TemplateEntry> MultiTemplateJSON::templates(const kz9::StreamSet& streams) const {
  MetaFields f = _split_meta(streams);
  qndjson_codec::QueryableJSON sub;
  std::vector<TemplateEntry> out;
  for (Varint i = 0; i < f.nt; ++i) {
    kz9::StreamSet s = pick_sub_streams(streams, static_cast<int64_t>(i), {"meta", "paths"});
    TemplateEntry e;
    e.index = static_cast<uint64_t>(i);
    e.rows = sub._parse_meta(s.at("meta")).n_struct;
    e.fields = sub.field_names(s);
    out.push_back(std::move(e));
  }
  return out;
}

kz9::QueryResult MultiTemplateJSON::query(const kz9::StreamSet& streams, int64_t template_index,
                                          const kz9::Predicates& predicates,
                                          const kz9::Projection& projection) const {
  kz9::StreamSet s = _sub_streams(streams, template_index);
  qndjson_codec::QueryableJSON sub;
  return sub.query(s, predicates, projection);
}

}  // namespace qndjson_multi_codec
