// The varint reader under the names this codec's callers use; the one
// implementation lives beside the writers in core/varint.h.
#pragma once

#include "core/varint.h"

namespace sshlog_codec {

using kz9_core::Varint;
using kz9_core::decode_varint;
using kz9_core::decode_varint_bounded;

}  // namespace sshlog_codec
