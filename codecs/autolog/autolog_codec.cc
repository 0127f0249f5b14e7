#include "codecs/autolog/autolog_codec.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "codecs/decode_out.h"
#include "core/arriving_stream.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/resources.h"
#include "core/varint.h"

namespace autolog_codec {

namespace {

using base::append_varint;
using base::decode_varint;

// Hash map keyed by template text, looked up with a view so that the hot
// loop never allocates for a template it has seen before.
struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TemplateVocab = std::unordered_map<Bytes, uint64_t, ViewHash, std::equal_to<>>;


}  // namespace

kz9::EncodeResult AutologCodec::encode_bytes(BytesView input) {
  const base::SplitLines in = input_lines(input);
  kz9::LinesResult r = encode_lines(in.lines, in.trailing_nl);
  return {std::move(r.streams), std::move(r.stats), std::nullopt};
}

kz9::LinesResult AutologCodec::encode_lines(const std::vector<BytesView>& lines, bool trailing_nl) {
  TemplateVocab vocab;
  std::vector<const Bytes*> tmpl_list;  // keys of `vocab` in id order
  Bytes flags;
  Bytes tids;
  Bytes vars;
  Bytes verbatim;
  uint64_t n_t = 0, n_v = 0;
  bool any_var = false;

  // Variables and verbatim lines are pieces of the lines, so their total
  // size bounds both streams. Reserving it once costs only address space
  // (pages are touched as they fill) and spares the copies and page faults
  // of repeated growth.
  size_t text_bound = lines.size();
  for (BytesView line : lines) text_bound += line.size();
  flags.reserve(lines.size());
  vars.reserve(text_bound);
  Bytes tmpl;
  std::vector<BytesView> line_vars;
  for (BytesView line : lines) {
    // A line without MARK is rebuilt exactly by fill (splitting keeps
    // every character); a line holding one is stored verbatim.
    if (std::memchr(line.data(), MARK, line.size()) != nullptr) {
      flags.push_back('\0');
      if (n_v++) verbatim.push_back('\n');
      verbatim.append(line);
      continue;
    }
    templatize_into(line, tmpl, line_vars);
    auto it = vocab.find(BytesView(tmpl));
    if (it == vocab.end()) {
      it = vocab.emplace(tmpl, tmpl_list.size()).first;
      tmpl_list.push_back(&it->first);
    }
    flags.push_back('\1');
    append_varint(tids, it->second);
    for (BytesView v : line_vars) {
      if (any_var) vars.push_back('\n');
      vars.append(v);
      any_var = true;
    }
    ++n_t;
  }

  Bytes templates;
  for (size_t i = 0; i < tmpl_list.size(); ++i) {
    if (i) templates.push_back('\n');
    templates.append(*tmpl_list[i]);
  }
  Bytes meta = base::encode_varint(lines.size());
  meta.push_back(trailing_nl ? '\1' : '\0');

  kz9::LinesResult r;
  r.streams.set("meta", std::move(meta));
  r.streams.set("templates", std::move(templates));
  r.streams.set("flags", std::move(flags));
  r.streams.set("tids", std::move(tids));
  r.streams.set("vars", std::move(vars));
  r.streams.set("verbatim", std::move(verbatim));
  r.stats.set("lines", lines.size());
  r.stats.set("templated", n_t);
  r.stats.set("verbatim", n_v);
  r.stats.set("templates", tmpl_list.size());
  return r;
}

namespace {

void render(const base::DecodeStreams& in, kz9::DecodeOut& out) {
  const Bytes& meta = in.whole.at("meta");
  const Bytes& templates = in.whole.at("templates");
  const Bytes& flags = in.whole.at("flags");
  const Bytes& tids = in.whole.at("tids");
  base::EntryCursor var_elems = in.entries("vars");
  base::EntryCursor verb_elems = in.entries("verbatim");

  auto [n_lines, pos] = decode_varint(meta, 0);
  if (pos >= meta.size()) throw base::IndexError("meta holds no newline flag");
  const bool trailing_nl = meta[pos] == '\1';

  // Template i spans [starts[i], starts[i + 1] - 1) of `templates`: one
  // offset a template, so even a stream of empty templates costs eight
  // bytes of index per byte.
  std::vector<size_t> starts{0};
  for (size_t p = 0; (p = templates.find('\n', p)) != Bytes::npos; ++p) starts.push_back(p + 1);
  starts.push_back(templates.size() + 1);
  const size_t n_templates = starts.size() - 1;

  // A first guess of the output size from the bytes present (never from
  // the declared line count): variables, verbatim lines, and one average
  // template per flag byte, at most eight times the streams' own size.
  if (!in.arriving_name) {
    const Bytes& vars = in.whole.at("vars");
    const Bytes& verbatim = in.whole.at("verbatim");
    const uint64_t stream_bytes = meta.size() + templates.size() + flags.size() + tids.size() + vars.size() +
                                  verbatim.size();
    const uint64_t guess = vars.size() + verbatim.size() + flags.size() * (1 + templates.size() / n_templates);
    out.reserve(std::min(guess, 8 * stream_bytes));
  }
  base::DecodedOutput& buf = out.cursor();
  const uint64_t ceiling = base::decode_ceiling(base::DecodeBound::kLogOutput);
  size_t tpos = 0;
  // Every line consumes one flag byte, so the loop ends at the end of
  // `flags` at the latest whatever the declared count: nothing is sized
  // from the count itself.
  for (base::Varint li = 0; li < n_lines; ++li) {
    if (li >= flags.size()) throw base::IndexError("flags shorter than the line count");
    // Checked once a line: one line is at most a template plus variables,
    // bytes that the streams really hold.
    if (out.size() > ceiling) {
      throw base::ValueError("log: decoded output exceeds the decode ceiling of " + std::to_string(ceiling) +
                             " bytes");
    }
    out.line_end();
    if (li) buf.push('\n');
    if (flags[static_cast<size_t>(li)] == '\0') {
      BytesView line;
      if (!verb_elems.next(line)) throw base::IndexError("verbatim stream runs short");
      buf.append(line);
      continue;
    }
    auto [tid, next] = decode_varint(tids, tpos);
    tpos = next;
    if (tid >= n_templates) throw base::IndexError("template id out of range");
    const size_t t = static_cast<size_t>(tid);
    BytesView tmpl = BytesView(templates).substr(starts[t], starts[t + 1] - 1 - starts[t]);
    // fill(): each mark takes the next variable; with none left the line
    // ends before that mark (the walker stays exhausted for later lines).
    BytesView v;
    while (true) {
      size_t mark = tmpl.find(MARK);
      buf.append(tmpl.substr(0, mark));
      if (mark == BytesView::npos || !var_elems.next(v)) break;
      buf.append(v);
      tmpl.remove_prefix(mark + 1);
    }
  }
  if (trailing_nl) buf.push('\n');
}

}  // namespace

Bytes AutologCodec::decode(const base::StreamSet& streams) {
  kz9::DecodeOut out;
  render(base::DecodeStreams{streams}, out);
  return out.finish();
}

void AutologCodec::decode_into(const base::StreamSet& streams, const DecodeSink& sink) {
  kz9::DecodeOut out(&sink);
  render(base::DecodeStreams{streams}, out);
  out.finish();
}

void AutologCodec::decode_arriving(const base::StreamSet& streams, const std::string& name,
                                   base::ArrivingStream& arriving, const DecodeSink& sink) {
  kz9::DecodeOut out(&sink);
  render(base::DecodeStreams{streams, &name, &arriving}, out);
  out.finish();
}

}  // namespace autolog_codec
