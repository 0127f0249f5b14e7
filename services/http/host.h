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

// What the Host lines of a request say to a service that answers only
// requests sent to the loopback host.
enum class HostCheck {
  kLoopback,   // one Host line naming the loopback host (_host_ok), or `also`
  kForeign,    // one well-formed Host line naming another host
  kAbsent,     // no Host line (an HTTP/1.0 client may send none)
  kMalformed,  // more than one Host line, or a value that is no host[:port]
};
// A Host value is well formed when it is a host name or IPv4 address
// (letters, digits and "-._~!$&'()*+,;=%"), or an IPv6 address in
// brackets, followed by nothing or ":" and digits; an empty value, a list
// ("127.0.0.1:8080, evil.com"), white space inside or any other byte is
// malformed, as is a second Host line: RFC 7230 has such a request
// answered 400. `also`, when not empty, is one more name (compared
// without case, its port dropped as for the loopback names) taken as the
// loopback host: the loopback address a service is bound to.
HostCheck check_host(const Headers& headers, std::string_view also = {});

}  // namespace kz9_http
