/*
 * Splits scanned OSM elements into one byte stream per field and rebuilds the XML text from those
 * streams. Encoding writes one opcode per scanned item, then either a length-prefixed verbatim
 * text or the element's fields, mostly as differences from the previous element of the same kind.
 * Decoding lets the opcodes drive a callback that reads the same columns, restores the values by
 * running sums and renders each record. Both directions must use each column in the same order and
 * keep the same running values, or later elements decode wrongly.
 */
#include "codecs/osmxml_columns/columnar_osm.h"

#include <algorithm>
#include <array>

#include "codecs/osmxml/osm_decode.h"
#include "core/text.h"
#include "core/varint.h"

namespace osmxml_columns_codec {
namespace {

using namespace osmxml_codec;
using base::append_signed_varint;
using base::append_varint;
using base::Varint;

// The values index both the column buffers and kColumnNames, and their order is the order in which
// the streams are stored. kColumns stays last so that it equals the count, 8 + 8 + 10 = 26.
enum Col {
  N_ID, N_VER, N_TS, N_LAT, N_LON, N_TAGCNT, N_TAGKEY, N_TAGVAL,
  W_ID, W_VER, W_TS, W_NDCNT, W_NDREF, W_TAGCNT, W_TAGKEY, W_TAGVAL,
  R_ID, R_VER, R_TS, R_MEMCNT, R_MEMTYPE, R_MEMREF, R_MEMROLE, R_TAGCNT, R_TAGKEY, R_TAGVAL,
  kColumns
};
// Matched to Col by position alone, so a new column needs its name at the same place. These
// strings are also the keys under which the decoder finds its streams.
constexpr std::array<const char*, kColumns> kColumnNames = {
    "n_id",     "n_ver",    "n_ts",      "n_lat",     "n_lon",     "n_tagcnt", "n_tagkey", "n_tagval", "w_id",
    "w_ver",    "w_ts",     "w_ndcnt",   "w_ndref",   "w_tagcnt",  "w_tagkey", "w_tagval", "r_id",     "r_ver",
    "r_ts",     "r_memcnt", "r_memtype", "r_memref",  "r_memrole", "r_tagcnt", "r_tagkey", "r_tagval"};

// Element columns of one decode, each bound to its stream on first read.
class LazyColumns {
 public:
  explicit LazyColumns(const base::StreamSet& streams) : streams_(streams) {}
  StreamCursor& operator[](Col c) {
    // Binding happens once per column, because a new cursor would lose the position reached by
    // earlier reads.
    if (!bound_[c]) {
      cursors_[c] = StreamCursor(streams_.at(kColumnNames[c]));  // KeyError names the stream
      bound_[c] = true;
    }
    return cursors_[c];
  }

 private:
  // Held by reference, so the stream set must outlive this object.
  const base::StreamSet& streams_;
  std::array<StreamCursor, kColumns> cursors_{};
  std::array<bool, kColumns> bound_{};
};

}  // namespace

kz9::EncodeResult ColumnarOSM::encode_bytes(std::string_view input) {
  Scan scan = scan_input(input);
  base::Bytes opcodes, verbatim;
  std::array<base::Bytes, kColumns> col;
  opcodes.reserve(scan.items.size());
  // Each kind has its own running values, so a way between two nodes does not disturb the node
  // deltas.
  int64_t last_node_id = 0, last_node_ts = 0, last_lat = 0, last_lon = 0;
  int64_t last_way_id = 0, last_way_ts = 0, last_nd = 0, last_rel_id = 0, last_rel_ts = 0, last_mref = 0;
  // The first value is written relative to 0, so ids 10, 12, 9 are stored as 10, 2, -3. Updating
  // last here keeps the encoder in step with the decoder's sums.
  auto delta = [](base::Bytes& out, int64_t value, int64_t& last) {
    append_signed_varint(out, value - last);
    last = value;
  };
  // Lengths count bytes, not characters, and share a column with the text they describe. An empty
  // value is just a length of 0.
  auto put_tags = [&](const ScanElement& el, Col cnt, Col key, Col val) {
    append_varint(col[cnt], el.tags_end - el.tags_begin);
    for (size_t t = el.tags_begin; t < el.tags_end; ++t) {
      append_varint(col[key], scan.key_ids[scan.tags[t].key]);
      append_varint(col[val], scan.tags[t].value.size());
      col[val] += scan.tags[t].value;
    }
  };
  for (const ScanItem& it : scan.items) {
    opcodes.push_back(static_cast<char>(it.op));
    // Verbatim items skip the running values, so the next element still counts from the last
    // structured one of its kind.
    if (it.op == OP_VERBATIM) {
      std::string_view text = scan.verbatim[it.index];
      append_varint(verbatim, text.size());
      verbatim += text;
      continue;
    }
    const ScanElement& el = scan.elements[it.index];
    if (it.op == OP_NODE) {
      delta(col[N_ID], el.id, last_node_id);
      append_varint(col[N_VER], static_cast<uint64_t>(el.version));
      delta(col[N_TS], el.ts, last_node_ts);
      delta(col[N_LAT], el.lat, last_lat);
      delta(col[N_LON], el.lon, last_lon);
      put_tags(el, N_TAGCNT, N_TAGKEY, N_TAGVAL);
    } else if (it.op == OP_WAY) {
      delta(col[W_ID], el.id, last_way_id);
      append_varint(col[W_VER], static_cast<uint64_t>(el.version));
      delta(col[W_TS], el.ts, last_way_ts);
      append_varint(col[W_NDCNT], el.refs_end - el.refs_begin);
      // last_nd is not reset between ways: refs 5, 7 in one way and 8 in the next are stored as 5,
      // 2, 1.
      for (size_t r = el.refs_begin; r < el.refs_end; ++r) delta(col[W_NDREF], scan.nds[r], last_nd);
      put_tags(el, W_TAGCNT, W_TAGKEY, W_TAGVAL);
    } else {
      delta(col[R_ID], el.id, last_rel_id);
      append_varint(col[R_VER], static_cast<uint64_t>(el.version));
      delta(col[R_TS], el.ts, last_rel_ts);
      append_varint(col[R_MEMCNT], el.refs_end - el.refs_begin);
      for (size_t r = el.refs_begin; r < el.refs_end; ++r) {
        const ScanMember& m = scan.members[r];
        append_varint(col[R_MEMTYPE], m.type);
        // One chain serves members of every type, so nodes, ways and relations all move last_mref.
        delta(col[R_MEMREF], m.ref, last_mref);
        append_varint(col[R_MEMROLE], scan.role_ids[m.role]);
      }
      put_tags(el, R_TAGCNT, R_TAGKEY, R_TAGVAL);
    }
  }
  kz9::EncodeResult result = start_result(scan, std::move(opcodes));
  result.streams.set("verbatim", std::move(verbatim));
  for (int c = 0; c < kColumns; ++c) result.streams.set(kColumnNames[c], std::move(col[c]));
  return result;
}

base::Bytes ColumnarOSM::decode(const base::StreamSet& streams) {
  const StreamHead head = read_stream_head(streams);
  StreamCursor verbatim(streams.at("verbatim"));
  LazyColumns col(streams);

  OutputText out(streams);
  RecordBuilder rb;
  BigInt last_node_id = 0, last_node_ts = 0, last_lat = 0, last_lon = 0;
  // Wider than the encoder's int64_t, since a decoded delta alone can exceed 64 bits.
  BigInt last_way_id = 0, last_way_ts = 0, last_nd = 0, last_rel_id = 0, last_rel_ts = 0, last_mref = 0;
  auto read_tags = [&](Col cnt_col, Col key_col, Col val_col) {
    Varint cnt = col[cnt_col].uv();
    for (Varint k = 0; k < cnt; ++k) {
      Varint key_id = col[key_col].uv();
      StreamCursor& vals = col[val_col];
      // The length has to be read first, because the text follows it in the same column.
      std::string_view value = vals.text(vals.uv());
      rb.add_tag(vocab_entry(head.tag_keys, key_id), value);
    }
  };
  // The callback treats whatever is neither node nor way as a relation.
  return decode_items(head, verbatim, out, [&](int kind) {
    // One builder serves all elements, and refs, members and tags are appended to it, so leftovers
    // would show up in the next record.
    rb.reset();
    if (kind == OP_NODE) {
      accumulate(last_node_id, col[N_ID].sv());
      Varint ver = col[N_VER].uv();
      accumulate(last_node_ts, col[N_TS].sv());
      accumulate(last_lat, col[N_LAT].sv());
      accumulate(last_lon, col[N_LON].sv());
      read_tags(N_TAGCNT, N_TAGKEY, N_TAGVAL);
      rb.set_common(last_node_id, ver, last_node_ts);
      rb.set_coords(last_lat, last_lon);
    } else if (kind == OP_WAY) {
      accumulate(last_way_id, col[W_ID].sv());
      Varint ver = col[W_VER].uv();
      accumulate(last_way_ts, col[W_TS].sv());
      Varint ndc = col[W_NDCNT].uv();
      for (Varint k = 0; k < ndc; ++k) {
        accumulate(last_nd, col[W_NDREF].sv());
        rb.rec.nds.push_back(last_nd);
      }
      read_tags(W_TAGCNT, W_TAGKEY, W_TAGVAL);
      rb.set_common(last_way_id, ver, last_way_ts);
    } else {
      accumulate(last_rel_id, col[R_ID].sv());
      Varint ver = col[R_VER].uv();
      accumulate(last_rel_ts, col[R_TS].sv());
      Varint mc = col[R_MEMCNT].uv();
      for (Varint k = 0; k < mc; ++k) {
        Varint type = col[R_MEMTYPE].uv();
        accumulate(last_mref, col[R_MEMREF].sv());
        Varint role = col[R_MEMROLE].uv();
        std::string_view type_text = member_type_text(type);
        rb.rec.members.push_back({type_text, last_mref, vocab_entry(head.roles, role)});
      }
      read_tags(R_TAGCNT, R_TAGKEY, R_TAGVAL);
      rb.set_common(last_rel_id, ver, last_rel_ts);
    }
    render(kind, rb.rec, out.next_item());
  });
}

}  // namespace osmxml_columns_codec
