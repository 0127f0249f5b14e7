// The loopback-Host test every local service applies before anything else:
// a guard against DNS rebinding (a hostile page that points its own name
// at 127.0.0.1 sends its own name as Host and is refused).
#pragma once

#include <string_view>

#include "services/http/request.h"

namespace kz9_http {

// True when the Host value names the loopback host: after trimming white
// space and lower-casing, "[addr]..." keeps addr (an unclosed bracket keeps
// the rest), a text with exactly one ":" drops the port, and what remains
// is "127.0.0.1", "localhost" or "::1". The port is never examined.
bool _host_ok(std::string_view host);
// The same test on the first Host line of a request (none: refused).
bool _host_ok(const Headers& headers);

}  // namespace kz9_http
