// Stand-alone framing of an OSM stream set, used by the benchmarks to
// measure and round-trip a stream set outside the container: the
// stream-set frame of core/stream_frame.h with ASCII names and bodies from
// the buffer xz encoder.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/ordered_map.h"
#include "core/stream_frame.h"
#include "core/stream_set.h"

namespace osmxml_codec {

// Stream name -> (raw length, compressed body length), in blob order.
using SizeMap = base::FrameSizes;

// The streams named in `names`, in that order, framed at xz `preset`.
// Raises KeyError for a missing name, UnicodeEncodeError for a name that
// is not ASCII and LZMAError for a preset outside 0..9.
std::pair<base::Bytes, SizeMap> frame_streams(const base::StreamSet& streams, const std::vector<std::string>& names,
                                              int preset);

// The eight streams of LosslessOSM in their fixed order, whatever the
// order (or extra entries) of `streams`.
std::pair<base::Bytes, SizeMap> serialize(const base::StreamSet& streams, int preset = 9);

// Reads a framed stream set: any count, any names, a repeated name keeps
// its first position and its later body; bytes after the last entry are
// ignored. Raises "truncated varint"/"varint too long", UnicodeDecodeError
// for a non-ASCII name and LZMAError for a bad body.
base::StreamSet deserialize(base::BytesView blob);

// The benchmark's scope label: "full file", or "first N lines" (grouped).
std::string scope_label(std::optional<int64_t> max_lines);

// Wall clock in seconds since the epoch.
double wall_clock();

}  // namespace osmxml_codec
