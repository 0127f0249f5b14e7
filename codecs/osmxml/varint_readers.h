// The signed-varint and vocabulary readers under the names the OSM codec
// uses; the one implementation lives beside the writers in core/varint.h.
#pragma once

#include "core/varint.h"

namespace osmxml_codec {

using base::SignedVarint;
using base::decode_signed_varint;
using base::decode_vocab;

}  // namespace osmxml_codec
