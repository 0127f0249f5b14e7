// What the command lines of the serving programs share.
#pragma once

#include <cstdint>

#include "core/args/args.h"

namespace kz9_http {

// The --port option of a serving program: the TCP port it listens on,
// 0-65535, `def` when not given; 0 takes a free port, which the program's
// banner names.
kz9_args::ArgSpec port_option(int64_t def);

}  // namespace kz9_http
