// The varint reader under the names this codec's callers use; the one
// implementation lives beside the writers in core/varint.h.
#pragma once

#include "core/varint.h"

namespace sshlog_codec {

using base::Varint;
using base::decode_varint;
using base::decode_varint_bounded;

}  // namespace sshlog_codec
