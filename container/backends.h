// The entropy backends under the container's names; the one implementation
// (encoders, decoders, presets, ceilings, ids) is core/entropy.h.
#pragma once

#include "container/constants.h"
#include "core/entropy.h"

namespace kz9 {

using base::Bytes;
using base::BytesView;

using base::_backend_compress;
using base::_backend_decompress;
using base::backend_decode_ceiling;
using base::set_backend_decode_ceiling;
using base::set_xz_decoder_memlimit;

}  // namespace kz9
