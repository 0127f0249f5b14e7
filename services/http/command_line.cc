/*
 * Builds the integer option for a listening port, putting the default into both the value and the
 * help text.
 */
#include "services/http/command_line.h"

#include <string>

namespace kz9_http {

kz9_args::ArgSpec port_option(int64_t def) {
  return {.name = "--port",
          .kind = kz9_args::ArgKind::Int,
          .def = def,
          .help = "TCP port to listen on (default " + std::to_string(def) + "; 0: a free one, named in the banner)",
          .min = 0,
          .max = 65535};
}

}  // namespace kz9_http
