#include "codecs/ndjson_shred/shred_json.h"

#include "codecs/ndjson_derive/tape_replay.h"

#include "core/entropy.h"
#include "core/errors.h"
#include "core/lines.h"
#include "core/utf8.h"
#include "core/varint.h"

namespace ndjson_shred_codec {

using base::append_varint;
using base::decode_varint;
using base::Varint;

const char* const STREAM_NAMES[7] = {"meta", "flags", "tape", "keyvocab", "value_index", "values", "verbatim"};

namespace {

// Raises the UnicodeDecodeError of the first malformed sequence of `b`.
void require_utf8(BytesView b) {
  if (!base::is_valid_utf8(b)) base::decode_utf8_strict(b);
}

Varint read_varint(BytesView buf, size_t& pos) {
  auto [v, next] = decode_varint(buf, pos);
  pos = next;
  return v;
}

std::string nesting_message(const char* what) {
  return std::string(what) + " nested deeper than " + std::to_string(MAX_NESTING) + " levels";
}

}  // namespace

ShredJSON::ShredJSON() = default;

// ---- Encoder ---------------------------------------------------------------

kz9::EncodeResult ShredJSON::encode(const std::string& input_path, std::optional<uint64_t> max_lines) {
  base::LinePrefix in(input_path);
  // The lines are views into the file's bytes, from its first byte to its
  // last line's end: checking that span checks the whole file (a line feed
  // never sits inside a multi-byte sequence).
  const auto& all = in.lines();
  const char* begin = all.front().data();
  require_utf8(BytesView(begin, static_cast<size_t>(all.back().data() + all.back().size() - begin)));
  if (max_lines) in.keep_first(*max_lines);
  kz9::LinesResult lr = encode_lines(in.lines(), in.trailing_nl());
  return kz9::EncodeResult{std::move(lr.streams), std::move(lr.stats), in.take_raw()};
}

kz9::LinesResult ShredJSON::encode_lines(const std::vector<BytesView>& lines, bool trailing_nl) {
  emitter_.reset();
  Bytes flags;
  flags.reserve(lines.size());
  Bytes tape;
  std::vector<BytesView> verbatim;
  uint64_t n_struct = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    BytesView line = lines[i];
    // The first-character test keeps the recognizer off lines that cannot
    // be objects.
    if (!line.empty() && line[0] == '{' && recognizer_.recognize(line)) {
      emitter_.emit(line, recognizer_.events(), tape);
      flags += '\x01';
      ++n_struct;
      continue;
    }
    if (recognizer_.too_deep()) {
      emitter_.reset();
      throw base::ValueError(nesting_message(("line " + std::to_string(i + 1)).c_str()));
    }
    flags += '\x00';
    verbatim.push_back(line);
  }

  base::StreamSet s;
  Bytes meta;
  append_varint(meta, lines.size());
  meta += trailing_nl ? '\x01' : '\x00';
  s.set("meta", std::move(meta));
  s.set("flags", std::move(flags));
  s.set("tape", std::move(tape));
  s.set("keyvocab", emitter_.keyvocab());
  Bytes index, values;
  emitter_.take_columns(index, values);
  s.set("value_index", std::move(index));
  s.set("values", std::move(values));
  s.set("verbatim", base::join_lines(verbatim, false));

  kz9::LinesResult result;
  result.stats = emitter_.shred_counts(lines.size(), n_struct, verbatim.size());
  result.streams = std::move(s);
  emitter_.reset();  // the texts now live in the streams only
  return result;
}

// ---- Decoder ---------------------------------------------------------------

Bytes ShredJSON::decode(const base::StreamSet& streams) const {
  BytesView meta = streams.at("meta");
  size_t mpos = 0;
  const Varint n_lines = read_varint(meta, mpos);
  if (mpos >= meta.size()) throw base::IndexError("meta has no trailing-newline byte");
  const bool trailing_nl = static_cast<uint8_t>(meta[mpos]) == 1;

  BytesView flags = streams.at("flags");
  BytesView tape = streams.at("tape");
  BytesView keyvocab = streams.at("keyvocab");
  require_utf8(keyvocab);
  const std::vector<BytesView> keys = base::split_on(keyvocab, '\n');
  BytesView verbatim = streams.at("verbatim");
  require_utf8(verbatim);
  base::LineCursor verbatim_lines(verbatim);

  BytesView values = streams.at("values");
  std::vector<base::LineCursor> cols;  // each column's leaf texts, in order
  const std::vector<BytesView> slices = ndjson_derive_codec::column_slices(streams.at("value_index"), values);
  cols.reserve(slices.size());
  for (BytesView blob : slices) {
    require_utf8(blob);
    cols.emplace_back(blob);
  }

  // Key texts are the one piece a tape can repeat at will, so output is
  // held under the decode ceiling that bounds every decoder of the system.
  std::vector<Bytes> key_colon;
  key_colon.reserve(keys.size());
  for (BytesView k : keys) key_colon.push_back(Bytes(k) + ':');
  ndjson_derive_codec::TapeReplay replay(tape, key_colon, MAX_NESTING,
                                         {"tape ended where a token was due", nesting_message("tape")},
                                         base::backend_decode_ceiling());
  auto leaf = [&](uint8_t tok, Bytes& o) {
    if (tok != T_LEAF) return false;
    const Varint cid = replay.operand();
    if (cid >= cols.size()) throw base::IndexError("column id out of range");
    o += cols[static_cast<size_t>(cid)].next("column has no more values");
    return true;
  };
  Bytes out;
  // A guess from the real stream sizes, never from a declared length.
  out.reserve(values.size() + verbatim.size() + keyvocab.size() + tape.size() * 4);

  for (Varint li = 0; li < n_lines; ++li) {
    if (li >= flags.size()) throw base::IndexError("flags shorter than the line count");
    if (li > 0) out += '\n';
    if (flags[static_cast<size_t>(li)] == 0) {
      out += verbatim_lines.next("fewer verbatim lines than verbatim flags");
    } else {
      replay.value(out, leaf);
    }
  }
  if (trailing_nl) out += '\n';
  return out;
}

}  // namespace ndjson_shred_codec
