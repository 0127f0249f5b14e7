/*
 * Turns OSM XML text into compact streams and back without changing a byte. The scan groups lines
 * into node, way and relation blocks, parses each and builds its lines again from templates; a
 * block becomes fields only if the result equals the input, and other text is kept verbatim. The
 * writer sends the elements to one stream per kind as varints, with differences for ids, times and
 * references, and the reader takes them back in the same order. Keys and roles are counted during
 * the scan and get their final ids after it, so the scan must finish before writing begins.
 */
#include "codecs/osmxml/lossless_osm.h"

#include <cstring>

#include "codecs/osmxml/osm_text.h"
#include "codecs/osmxml/osm_decode.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/utf8.h"
#include "core/varint.h"

namespace osmxml_codec {
namespace {

using std::string_view;

// Reads a run of one or more decimal digits (any script) at `p` as an
// integer; false when there is none or it has more than 36 digits.
bool take_digits(string_view line, size_t& p, BigInt& value) {
  // The value forgets leading zeros and the script of the digits. That is harmless here because
  // check_element later compares the rebuilt line with the input and keeps a line that differs
  // verbatim.
  value = 0;
  size_t n = 0;
  while (p < line.size()) {
    size_t len;
    char32_t c = code_point_at(line, p, len);
    int d = decimal_digit_value(c);
    if (d < 0) break;
    // Bounds the value below 10^36. On failure `p` and `value` are left part way, so callers give
    // up on the line at once.
    if (++n > 36) return false;
    value = value * 10 + d;
    p += len;
  }
  return n > 0;
}

// The rest of the child line must be exactly `"/>`.
bool closes_child(string_view line, size_t p) { return line.substr(p) == "\"/>"; }

// `    <tag k="KEY" v="VALUE"/>` as a whole line.
bool match_tag(string_view line, Tag& tag) {
  constexpr string_view kHead = "    <tag k=\"";
  if (!line.starts_with(kHead)) return false;
  size_t k0 = kHead.size();
  size_t q = line.find('"', k0);
  // The quote that ends the key is also the first of the 5 characters compared. For `    <tag
  // k="a" v="b"/>` the key starts at 12, q is 13, the value starts at 18 and q2 is 19.
  if (q == string_view::npos || line.compare(q, 5, "\" v=\"") != 0) return false;
  size_t v0 = q + 5;
  size_t q2 = line.find('"', v0);
  if (q2 == string_view::npos || !closes_child(line, q2)) return false;
  // Both texts are views into the line, so the input must outlive the tag.
  tag = {line.substr(k0, q - k0), line.substr(v0, q2 - v0)};
  return true;
}

// `    <nd ref="DIGITS"/>` as a whole line.
bool match_nd(string_view line, BigInt& ref) {
  constexpr string_view kHead = "    <nd ref=\"";
  if (!line.starts_with(kHead)) return false;
  size_t p = kHead.size();
  // take_digits leaves `p` on the first character that is no digit, which must be the closing
  // quote.
  return take_digits(line, p, ref) && closes_child(line, p);
}

// `    <member type="node|way|relation" ref="DIGITS" role="ROLE"/>`.
bool match_member(string_view line, Member& m) {
  constexpr string_view kHead = "    <member type=\"";
  if (!line.starts_with(kHead)) return false;
  size_t p = kHead.size();
  string_view type;
  for (string_view t : MEMBER_TYPE_INV) {
    // The second comparison starts after the type and would throw if that lay past the end of the
    // line. It runs only once the type itself has matched, so the position is in range.
    if (line.compare(p, t.size(), t) == 0 && line.compare(p + t.size(), 7, "\" ref=\"") == 0) {
      // Keeps the table's own text, not the line's, so this view does not depend on the input.
      type = t;
      break;
    }
  }
  if (type.empty()) return false;
  p += type.size() + 7;
  BigInt ref;
  if (!take_digits(line, p, ref)) return false;
  if (line.compare(p, 8, "\" role=\"") != 0) return false;
  p += 8;
  size_t q = line.find('"', p);
  if (q == string_view::npos || !closes_child(line, q)) return false;
  m = {type, ref, line.substr(p, q - p)};
  return true;
}

// Finds every `name="value"` of the line as a left-to-right scan of
// non-overlapping matches (name: word characters) and keeps the five
// attributes the record uses; a repeated name keeps its later value.
void scan_attributes(string_view line, ElementRecord& rec) {
  // In `<node id="1"` the run that starts at "node" ends at the space, and a new one starts at
  // "id"; the name is the run that touches the equals sign.
  size_t p = 0, run = string_view::npos;  // run: start of the current word run
  while (p < line.size()) {
    char c = line[p];
    if (c == '=' && run != string_view::npos && p + 1 < line.size() && line[p + 1] == '"') {
      size_t q = line.find('"', p + 2);
      if (q == string_view::npos) return;  // no closing quote: no later match either
      string_view name = line.substr(run, p - run);
      string_view value = line.substr(p + 2, q - p - 2);
      if (name == "id") rec.id = value;
      else if (name == "version") rec.version = value;
      else if (name == "timestamp") rec.ts = value;
      else if (name == "lat") rec.lat = value;
      else if (name == "lon") rec.lon = value;
      // Goes on after the closing quote, so text inside a value is never taken for an attribute.
      p = q + 1;
      run = string_view::npos;
      continue;
    }
    size_t len;
    // Steps by whole code points, so `p` never lands inside a multi-byte character and the byte
    // tests above see only true ASCII signs.
    char32_t cp = code_point_at(line, p, len);
    if (is_word_char(cp)) {
      if (run == string_view::npos) run = p;
    } else {
      run = string_view::npos;
    }
    p += len;
  }
}

// An absent attribute is written as None. While checking input this makes the rebuilt line differ
// from its source, which has no such attribute, so the block stays verbatim.
void put_value(std::string& out, const std::optional<string_view>& v) {
  if (v) out += *v;
  else out += "None";
}

// Appends `  <KIND id="…" version="…" timestamp="…` (no closing quote).
void append_head(std::string& out, string_view open, const ElementRecord& rec) {
  out += open;
  put_value(out, rec.id);
  out += "\" version=\"";
  put_value(out, rec.version);
  out += "\" timestamp=\"";
  put_value(out, rec.ts);
}

// The head alone in `out`.
void put_head(std::string& out, string_view open, const ElementRecord& rec) {
  out.clear();
  append_head(out, open, rec);
}

// Appends `    <tag k="…" v="…"/>`.
void append_tag(std::string& out, const Tag& t) {
  out += "    <tag k=\"";
  out += t.first;
  out += "\" v=\"";
  out += t.second;
  out += "\"/>";
}

// Sizes `out` for the head, `children` child lines and the close line (the
// head alone when there are none) and writes the head, ending in ">" or,
// without children, in "/>". True when there are children.
bool open_element(const ElementRecord& rec, string_view open, size_t children, Lines& out) {
  // The lines are reused from element to element and resize keeps their old text, so whoever fills
  // a line must clear or assign it first.
  out.resize(children != 0 ? children + 2 : 1);
  std::string& head = out[0];
  put_head(head, open, rec);
  head += '"';
  if (children == 0) {
    head += "/>";
    return false;
  }
  head += '>';
  return true;
}

// `n` is the next free line and moves on by one per tag. Tags are the last children, so afterwards
// `n` is the index of the close line.
void put_tag_lines(const ElementRecord& rec, Lines& out, size_t& n) {
  for (const Tag& t : rec.tags) {
    std::string& line = out[n++];
    line.clear();
    append_tag(line, t);
  }
}

}  // namespace

// ---- templates ------------------------------------------------------------

void LosslessOSM::build_node(const ElementRecord& rec, Lines& out) {
  // The coordinates stand between the timestamp and the end of the tag, so a node cannot use
  // open_element and sizes its lines itself.
  bool children = !rec.tags.empty();
  out.resize(children ? rec.tags.size() + 2 : 1);
  std::string& head = out[0];
  put_head(head, "  <node id=\"", rec);
  head += "\" lat=\"";
  put_value(head, rec.lat);
  head += "\" lon=\"";
  put_value(head, rec.lon);
  head += '"';
  if (!children) {
    head += "/>";
    return;
  }
  head += '>';
  size_t n = 1;
  put_tag_lines(rec, out, n);
  out[n] = "  </node>";
}

void LosslessOSM::build_way(const ElementRecord& rec, Lines& out) {
  // References are written before tags whatever their order in the input. A way with a tag ahead
  // of a reference therefore fails the comparison in check_element and is kept verbatim.
  if (!open_element(rec, "  <way id=\"", rec.nds.size() + rec.tags.size(), out)) return;
  size_t n = 1;
  for (BigInt ref : rec.nds) {
    std::string& line = out[n++];
    line.assign("    <nd ref=\"");
    append_int(line, ref);
    line += "\"/>";
  }
  put_tag_lines(rec, out, n);
  out[n] = "  </way>";
}

void LosslessOSM::build_rel(const ElementRecord& rec, Lines& out) {
  // As for ways, members come before tags, and a relation that mixes them does not match its
  // input. The line count passed here must equal the lines written below, plus head and close
  // line.
  if (!open_element(rec, "  <relation id=\"", rec.members.size() + rec.tags.size(), out)) return;
  size_t n = 1;
  for (const Member& m : rec.members) {
    std::string& line = out[n++];
    line.assign("    <member type=\"");
    line += m.type;
    line += "\" ref=\"";
    append_int(line, m.ref);
    line += "\" role=\"";
    line += m.role;
    line += "\"/>";
  }
  put_tag_lines(rec, out, n);
  out[n] = "  </relation>";
}

// Appends the element as one text with line feeds between its lines and none at the end. The
// output must match what build_node, build_way and build_rel give: the encoder checks the input
// against those, but the decoder writes with this one, so a change to one template must be made in
// both.
void LosslessOSM::render(int op, const ElementRecord& rec, std::string& out) {
  // Unlike append_head, this adds the quote after the timestamp, so the latitude text below starts
  // with a space.
  auto head = [&](string_view open) {
    append_head(out, open, rec);
    out += '"';
  };
  auto tags = [&] {
    for (const Tag& t : rec.tags) {
      out += '\n';
      append_tag(out, t);
    }
  };
  if (op == OP_NODE) {
    head("  <node id=\"");
    out += " lat=\"";
    put_value(out, rec.lat);
    out += "\" lon=\"";
    put_value(out, rec.lon);
    out += '"';
    if (rec.tags.empty()) {
      out += "/>";
      return;
    }
    out += '>';
    tags();
    out += "\n  </node>";
  } else if (op == OP_WAY) {
    head("  <way id=\"");
    if (rec.nds.empty() && rec.tags.empty()) {
      out += "/>";
      return;
    }
    out += '>';
    for (BigInt ref : rec.nds) {
      out += "\n    <nd ref=\"";
      append_int(out, ref);
      out += "\"/>";
    }
    tags();
    out += "\n  </way>";
  } else {
    // Reached for every op other than node and way, so the caller must not pass the verbatim
    // opcode.
    head("  <relation id=\"");
    if (rec.members.empty() && rec.tags.empty()) {
      out += "/>";
      return;
    }
    out += '>';
    for (const Member& m : rec.members) {
      out += "\n    <member type=\"";
      out += m.type;
      out += "\" ref=\"";
      append_int(out, m.ref);
      out += "\" role=\"";
      out += m.role;
      out += "\"/>";
    }
    tags();
    out += "\n  </relation>";
  }
}

// For an op that is no element kind it returns false and leaves `out` untouched, with the lines of
// an earlier element still in it.
bool LosslessOSM::_reconstruct(int op, const ElementRecord& rec, Lines& out) const {
  if (op == OP_NODE) build_node(rec, out);
  else if (op == OP_WAY) build_way(rec, out);
  else if (op == OP_REL) build_rel(rec, out);
  else return false;
  return true;
}

// ---- parser ---------------------------------------------------------------

std::optional<int> LosslessOSM::parse_block(std::span<const std::string_view> lines, ElementRecord& rec) const {
  // The first line is read without a further test, so an empty block has to stop here.
  if (lines.empty()) throw base::IndexError("an element block without lines");
  rec.clear();
  string_view first = lines[0];
  string_view s = lstrip_ws(first);
  auto children = lines.size() >= 3 ? lines.subspan(1, lines.size() - 2) : std::span<const string_view>();
  int op;
  // Only the prefix is tested, so a longer name such as `<nodes` passes too and is turned away
  // later, when its rebuilt head differs.
  if (s.starts_with("<node")) op = OP_NODE;
  else if (s.starts_with("<way")) op = OP_WAY;
  else if (s.starts_with("<relation")) op = OP_REL;
  else return std::nullopt;
  scan_attributes(first, rec);
  if (op != OP_NODE) rec.lat = rec.lon = std::nullopt;  // only nodes carry coordinates
  Tag tag;
  BigInt ref;
  Member m;
  for (string_view child : children) {
    if (op == OP_WAY && match_nd(child, ref)) {
      rec.nds.push_back(ref);
    } else if (op == OP_REL && match_member(child, m)) {
      rec.members.push_back(m);
    } else if (match_tag(child, tag)) {
      rec.tags.push_back(tag);
    } else {
      // One unknown child, such as a comment or an indent of another width, rejects the whole
      // block. The record is emptied so that no half-filled element remains.
      rec.clear();
      return std::nullopt;
    }
  }
  return op;
}

// ---- element scan ---------------------------------------------------------

int LosslessOSM::check_element(std::span<const std::string_view> blk, Scan& scan) {
  // The record and the line buffer are members reused for each block, so whatever must last is
  // copied into `scan` below.
  ElementRecord& rec = scratch_rec_;
  auto op = parse_block(blk, rec);
  if (!op) return OP_VERBATIM;
  // The sizes are compared first, because the loop indexes both lists by the block's line number.
  if (!_reconstruct(*op, rec, scratch_lines_) || scratch_lines_.size() != blk.size()) return OP_VERBATIM;
  for (size_t i = 0; i < blk.size(); ++i)
    if (scratch_lines_[i] != blk[i]) return OP_VERBATIM;

  // Every number must come back as its own text, and fit the varints.
  if (!rec.id || !rec.version || !rec.ts) return OP_VERBATIM;
  ScanElement el;
  // The line comparison above copied the attribute texts straight through, so it says nothing
  // about their numbers. The streams store only the numbers, hence each is tested again here.
  auto id = canonical_int(*rec.id, kFieldLimit);
  auto version = canonical_int(*rec.version, INT64_MAX);
  auto ts = try_parse_ts(*rec.ts);
  // The version is written as an unsigned varint and so must not be negative; ids and times are
  // written as signed differences.
  if (!id || !version || *version < 0 || !ts || fmt_ts(*ts) != *rec.ts) return OP_VERBATIM;
  el.id = *id;
  el.version = *version;
  el.ts = *ts;
  if (*op == OP_NODE) {
    if (!rec.lat || !rec.lon) return OP_VERBATIM;
    for (auto [text, field] : {std::pair{*rec.lat, &el.lat}, std::pair{*rec.lon, &el.lon}}) {
      auto q = try_quant(text);
      // The decoder prints the coordinate from the quantised number, so the text must be exactly
      // what fmt_coord makes of it.
      if (!q || *q > kFieldLimit || *q < -kFieldLimit || fmt_coord(*q) != text) return OP_VERBATIM;
      *field = static_cast<int64_t>(*q);
    }
  }
  // References were read as bare digits and cannot be negative, so only the upper limit is tested.
  for (BigInt r : rec.nds)
    if (r > kFieldLimit) return OP_VERBATIM;
  // Roles and keys with a 00 byte are kept out of the vocabularies. Tag values are written with
  // their length and need no such test.
  for (const Member& m : rec.members)
    if (m.ref > kFieldLimit || m.role.find('\0') != string_view::npos) return OP_VERBATIM;
  for (const Tag& t : rec.tags)
    if (t.first.find('\0') != string_view::npos) return OP_VERBATIM;

  // Structured: count keys, then roles, and keep the element.
  el.tags_begin = scan.tags.size();
  // The stored key number is the counter's own, given in the course of counting. The id that is
  // written comes later, through scan.key_ids.
  for (const Tag& t : rec.tags) scan.tags.push_back({static_cast<uint32_t>(tag_key_counter.add(t.first)), t.second});
  el.tags_end = scan.tags.size();
  if (*op == OP_WAY) {
    // The same pair of bounds indexes scan.nds for a way and scan.members for a relation, so the
    // op decides which list it refers to.
    el.refs_begin = scan.nds.size();
    for (BigInt r : rec.nds) scan.nds.push_back(static_cast<int64_t>(r));
    el.refs_end = scan.nds.size();
  } else if (*op == OP_REL) {
    el.refs_begin = scan.members.size();
    for (const Member& m : rec.members)
      scan.members.push_back({static_cast<uint8_t>(member_type_code(m.type)), static_cast<int64_t>(m.ref),
                              static_cast<uint32_t>(role_counter.add(m.role))});
    el.refs_end = scan.members.size();
  }
  // The index is taken before the element is pushed, when the size of the list is still the new
  // element's position.
  scan.items.push_back({static_cast<uint8_t>(*op), scan.elements.size()});
  scan.elements.push_back(el);
  return *op;
}

namespace {

// The lines [a, b) as one view: consecutive lines are joined by single
// line feeds in the input, so their text is contiguous.
string_view span_text(const std::vector<string_view>& lines, size_t a, size_t b) {
  const char* begin = lines[a].data();
  const char* end = lines[b - 1].data() + lines[b - 1].size();
  return string_view(begin, static_cast<size_t>(end - begin));
}

}  // namespace

Scan LosslessOSM::scan_input(string_view raw) {
  Scan scan;
  if (!base::is_valid_utf8(raw)) base::decode_utf8_strict(raw);  // raises the decoding error

  // The lines as the line codecs split them (none after a limit of 0).
  std::vector<string_view> lines = input_lines(raw).lines;
  scan.trailing_nl = !raw.empty() && raw.back() == '\n';

  const size_t n = lines.size();
  size_t i = 0;
  auto add_verbatim = [&](size_t a, size_t b) {
    // A verbatim item indexes scan.verbatim, other items scan.elements.
    scan.items.push_back({static_cast<uint8_t>(OP_VERBATIM), scan.verbatim.size()});
    scan.verbatim.push_back(span_text(lines, a, b));
  };
  std::string close;
  while (i < n) {
    string_view s = lstrip_ws(lines[i]);
    if (!(s.starts_with("<node") || s.starts_with("<way") || s.starts_with("<relation"))) {
      add_verbatim(i, i + 1);
      ++i;
      continue;
    }
    size_t a = i;
    // A head that closes itself is a block of one line. Trailing white space is ignored here, but
    // makes the later comparison fail.
    if (rstrip_ws(s).ends_with("/>")) {
      ++i;
    } else {
      // From `<way id="5">` the first cut leaves way, so the close text is `</way>`. The second
      // cut serves a head without attributes, such as `<way>`.
      string_view name = s.substr(1);
      name = name.substr(0, name.find(' '));
      name = name.substr(0, name.find('>'));
      close.assign("</").append(name).append(">");
      ++i;
      // The closing line belongs to the block. Without one the block runs to the end of the input
      // and is stored as a single verbatim text.
      while (i < n) {
        bool closes = lstrip_ws(lines[i]).starts_with(close);
        ++i;
        if (closes) break;
      }
    }
    // The block is a view of `lines`, which must not change while it is in use.
    std::span<const string_view> blk(lines.data() + a, i - a);
    if (check_element(blk, scan) == OP_VERBATIM) add_verbatim(a, i);
  }

  // Rank the vocabularies over every encode this object has counted.
  auto rank = [](const KeyCounter& counter, std::vector<std::string>& vocab,
                 std::unordered_map<std::string, uint64_t>& dict, std::vector<uint32_t>& ids) {
    // `order` lists counter numbers by rank, and `ids` is its inverse: an order of 2, 0, 1 gives
    // ids[2] = 0, ids[0] = 1 and ids[1] = 2. Ranks can shift with every count, so this waits until
    // the whole input is scanned. The vocabulary may hold keys that this input lacks.
    auto order = counter.ranked();
    vocab.clear();
    dict.clear();
    ids.assign(counter.size(), 0);
    for (size_t r = 0; r < order.size(); ++r) {
      vocab.push_back(counter.key_at(order[r]));
      dict[vocab.back()] = r;
      ids[order[r]] = static_cast<uint32_t>(r);
    }
  };
  rank(tag_key_counter, _tag_keys, _tag_key_dict, scan.key_ids);
  rank(role_counter, _roles, _role_dict, scan.role_ids);
  return scan;
}

// Needs scan_input to have run on this object just before, since the vocabularies come from its
// members and must be the ones that scan.key_ids and scan.role_ids refer to.
kz9::EncodeResult LosslessOSM::start_result(const Scan& scan, base::Bytes opcodes) const {
  kz9::EncodeResult result;
  result.streams.set("meta", base::Bytes(1, scan.trailing_nl ? '\x01' : '\x00'));
  result.streams.set("opcodes", std::move(opcodes));
  result.streams.set("tag_keys", base::encode_vocab(_tag_keys));
  result.streams.set("roles", base::encode_vocab(_roles));
  result.stats = item_counts(scan);
  return result;
}

base::Stats LosslessOSM::item_counts(const Scan& scan) {
  static const char* kNames[] = {"verbatim", "nodes", "ways", "relations"};
  base::Stats counts;
  int64_t n[4] = {0, 0, 0, 0};
  bool seen[4] = {false, false, false, false};
  // Kinds are reported in order of first appearance, and a kind that never occurs gets no entry.
  std::vector<int> order;
  for (const ScanItem& it : scan.items) {
    if (!seen[it.op]) {
      seen[it.op] = true;
      order.push_back(it.op);
    }
    ++n[it.op];
  }
  for (int op : order) counts.set(kNames[op], base::Value(n[op]));
  return counts;
}

// ---- row-major writer -----------------------------------------------------

string_view LosslessOSM::keep_lines(string_view input, uint64_t max_lines) {
  // The check covers the whole input before the cut, so a bad byte after the last kept line still
  // fails the encode.
  if (!base::is_valid_utf8(input)) base::decode_utf8_strict(input);  // raises the decoding error
  return Codec::keep_lines(input, max_lines);
}

kz9::EncodeResult LosslessOSM::encode_slice(const std::string& input_path, std::optional<int64_t> max_lines) {
  // A negative limit depends on the total number of lines, so that path reads the file and counts
  // before it cuts; the others go straight to encode.
  if (!max_lines || *max_lines >= 0)
    return encode(input_path, max_lines ? std::optional<uint64_t>(static_cast<uint64_t>(*max_lines)) : std::nullopt);
  const base::Bytes data = base::read_file(input_path);
  const string_view kept = keep_lines(data, base::lines_kept(base::count_split_lines(data), *max_lines));
  kz9::EncodeResult r = encode_bytes(kept);
  // `kept` is a view into the local `data`, so the result needs its own copy.
  r.raw = base::Bytes(kept);
  return r;
}

kz9::EncodeResult LosslessOSM::encode_bytes(string_view input) {
  using base::append_signed_varint;
  using base::append_varint;
  Scan scan = scan_input(input);
  base::Bytes opcodes, nodes, ways, rels, verbatim;
  opcodes.reserve(scan.items.size());
  // Each kind has its own stream and so its own last id and time: node ids 10, 12, 11 are written
  // as 10, 2, -1, whatever stands between them.
  int64_t last_node_id = 0, last_node_ts = 0, last_way_id = 0, last_way_ts = 0, last_rel_id = 0, last_rel_ts = 0;
  // These two run on from one element to the next, so a way's first reference is written against
  // the last one of the previous way. The reader must not reset them either.
  int64_t last_nd = 0, last_mref = 0;
  // Writes the count, then for each tag the ranked key id, the value's length in bytes and the
  // value. The length is what lets a value hold any byte.
  auto put_tags = [&](base::Bytes& buf, const ScanElement& el) {
    append_varint(buf, el.tags_end - el.tags_begin);
    for (size_t t = el.tags_begin; t < el.tags_end; ++t) {
      append_varint(buf, scan.key_ids[scan.tags[t].key]);
      append_varint(buf, scan.tags[t].value.size());
      buf += scan.tags[t].value;
    }
  };
  auto put_common = [&](base::Bytes& buf, const ScanElement& el, int64_t& last_id, int64_t& last_ts) {
    append_signed_varint(buf, el.id - last_id);
    last_id = el.id;
    append_varint(buf, static_cast<uint64_t>(el.version));
    append_signed_varint(buf, el.ts - last_ts);
    last_ts = el.ts;
  };
  for (const ScanItem& it : scan.items) {
    // One byte per item, verbatim ones too. The items are spread over four streams, and only this
    // sequence records how they interleave.
    opcodes.push_back(static_cast<char>(it.op));
    if (it.op == OP_VERBATIM) {
      string_view text = scan.verbatim[it.index];
      append_varint(verbatim, text.size());
      verbatim += text;
      continue;
    }
    const ScanElement& el = scan.elements[it.index];
    if (it.op == OP_NODE) {
      put_common(nodes, el, last_node_id, last_node_ts);
      // Coordinates are written as they are, not as differences from the node before.
      append_signed_varint(nodes, el.lat);
      append_signed_varint(nodes, el.lon);
      put_tags(nodes, el);
    } else if (it.op == OP_WAY) {
      put_common(ways, el, last_way_id, last_way_ts);
      append_varint(ways, el.refs_end - el.refs_begin);
      for (size_t r = el.refs_begin; r < el.refs_end; ++r) {
        append_signed_varint(ways, scan.nds[r] - last_nd);
        last_nd = scan.nds[r];
      }
      put_tags(ways, el);
    } else {
      put_common(rels, el, last_rel_id, last_rel_ts);
      append_varint(rels, el.refs_end - el.refs_begin);
      for (size_t r = el.refs_begin; r < el.refs_end; ++r) {
        const ScanMember& m = scan.members[r];
        // The order type, reference, role is the order in which decode reads them.
        append_varint(rels, m.type);
        append_signed_varint(rels, m.ref - last_mref);
        last_mref = m.ref;
        append_varint(rels, scan.role_ids[m.role]);
      }
      put_tags(rels, el);
    }
  }
  kz9::EncodeResult result = start_result(scan, std::move(opcodes));
  result.streams.set("nodes", std::move(nodes));
  result.streams.set("ways", std::move(ways));
  result.streams.set("relations", std::move(rels));
  result.streams.set("verbatim", std::move(verbatim));
  return result;
}

// ---- row-major reader -----------------------------------------------------

base::Bytes LosslessOSM::decode(const base::StreamSet& streams) {
  // The head must be read first: it supplies the vocabularies that turn key and role ids back into
  // text.
  const StreamHead head = read_stream_head(streams);
  StreamCursor nodes(streams.at("nodes")), ways(streams.at("ways")), rels(streams.at("relations"));
  StreamCursor verbatim(streams.at("verbatim"));

  OutputText out(streams);
  RecordBuilder rb;
  // These mirror the writer's running values and must start at 0 and be carried along in the same
  // way, or all later ids and references of that kind shift.
  BigInt last_node_id = 0, last_node_ts = 0, last_way_id = 0, last_way_ts = 0, last_rel_id = 0, last_rel_ts = 0;
  BigInt last_nd = 0, last_mref = 0;
  auto read_tags = [&](StreamCursor& c) {
    base::Varint count = c.uv();
    for (base::Varint k = 0; k < count; ++k) {
      // Each read moves the cursor, so the key id and the value are read in statements of their
      // own; C++ does not fix the order in which the arguments of one call are evaluated.
      base::Varint key_id = c.uv();
      string_view value = c.text(c.uv());
      rb.add_tag(vocab_entry(head.tag_keys, key_id), value);
    }
  };
  return decode_items(head, verbatim, out, [&](int kind) {
    // Clears the lists of the previous element; the running sums live outside the record and carry
    // on.
    rb.reset();
    if (kind == OP_NODE) {
      // The reads follow put_common: id, version, time. The version waits in a local until the
      // tags are read and the common fields can be set together.
      accumulate(last_node_id, nodes.sv());
      base::Varint ver = nodes.uv();
      accumulate(last_node_ts, nodes.sv());
      BigInt lat = nodes.sv();
      BigInt lon = nodes.sv();
      read_tags(nodes);
      rb.set_common(last_node_id, ver, last_node_ts);
      rb.set_coords(lat, lon);
    } else if (kind == OP_WAY) {
      accumulate(last_way_id, ways.sv());
      base::Varint ver = ways.uv();
      accumulate(last_way_ts, ways.sv());
      base::Varint count = ways.uv();
      for (base::Varint k = 0; k < count; ++k) {
        accumulate(last_nd, ways.sv());
        rb.rec.nds.push_back(last_nd);
      }
      read_tags(ways);
      rb.set_common(last_way_id, ver, last_way_ts);
    } else {
      accumulate(last_rel_id, rels.sv());
      base::Varint ver = rels.uv();
      accumulate(last_rel_ts, rels.sv());
      base::Varint count = rels.uv();
      for (base::Varint k = 0; k < count; ++k) {
        // All three numbers are taken from the stream before the role is looked up, in the order
        // the writer used.
        base::Varint type = rels.uv();
        accumulate(last_mref, rels.sv());
        base::Varint role = rels.uv();
        string_view type_text = member_type_text(type);
        rb.rec.members.push_back({type_text, last_mref, vocab_entry(head.roles, role)});
      }
      read_tags(rels);
      rb.set_common(last_rel_id, ver, last_rel_ts);
    }
    // The record holds views of stream and vocabulary text, so it is rendered at once, before the
    // next item resets it.
    render(kind, rb.rec, out.next_item());
  });
}

}  // namespace osmxml_codec
