// The entropy backends under the container's names; the one implementation
// (encoders, decoders, presets, ceilings, ids) is core/entropy.h.
#pragma once

#include "container/constants.h"
#include "core/entropy.h"

namespace kz9 {

using base::Bytes;
using base::BytesView;

using kz9_core::_backend_compress;
using kz9_core::_backend_decompress;
using kz9_core::backend_decode_ceiling;
using kz9_core::set_backend_decode_ceiling;
using kz9_core::set_xz_decoder_memlimit;

}  // namespace kz9
