// ColumnarOSM: the OSM XML codec of the "osm" domain (codec id 2).
//
// Reuses LosslessOSM's element scan (parser, canonical templates, the
// structured test and the ranked tag-key and role vocabularies) and writes
// every element field to a column of its own. Streams, in this order:
//
//   meta, opcodes, tag_keys, roles, verbatim   as in LosslessOSM
//   n_id n_ver n_ts n_lat n_lon                per node: sv id delta, uv
//                                              version, sv seconds delta,
//                                              sv lat/lon deltas (1e-7 deg)
//   n_tagcnt n_tagkey n_tagval                 per node uv tag count; per
//                                              tag uv key id; uv length +
//                                              UTF-8 value
//   w_id w_ver w_ts w_ndcnt w_ndref            per way (w_ndref: sv ref
//   w_tagcnt w_tagkey w_tagval                 deltas, one chain over ways)
//   r_id r_ver r_ts r_memcnt r_memtype         per relation; per member uv
//   r_memref r_memrole                         type, sv ref delta (one
//   r_tagcnt r_tagkey r_tagval                 chain), uv role id
//
// (uv unsigned varint, sv zigzag signed varint.) Deltas run from one
// structured element of a kind to the next, whatever lies between.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "codecs/osmxml/lossless_osm.h"

namespace osmxml_columns_codec {

// Reuses v1 parsing/reconstruction; columnar serialization.
class ColumnarOSM : public osmxml_codec::LosslessOSM {
 public:
  kz9::EncodeResult encode_bytes(std::string_view input) override;

  // Decodes a stream set of the 31 columns. The element columns are looked
  // up when the first element that reads them is decoded, so a set without
  // relations needs no relation streams.
  base::Bytes decode(const base::StreamSet& streams) override;
};

}  // namespace osmxml_columns_codec
