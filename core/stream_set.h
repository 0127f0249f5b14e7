// Stream set: ordered map from stream name (UTF-8) to bytes; insertion
// order is the order in which a container writes the streams.
#pragma once

#include "core/bytes.h"
#include "core/ordered_map.h"

namespace base {

using StreamSet = OrderedMap<Bytes>;

}  // namespace base
