// Raw requests against one of our servers running in the fuzz target's
// own process on loopback, shared by the services' request targets: send
// the input, close the writing side, read until the server closes, and
// check that every answer is a well-formed HTTP/1.1 response of a status
// the service uses. A server that neither answers nor closes in time, or
// an answer that breaks the rules, aborts. Each target then waits until
// its service has let the input's connection go and joined that
// connection's thread (Server::wait_idle) before it returns, so the leak
// check that may follow an input never meets a thread still ending.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace http_fuzz {

// Sends `bytes` to 127.0.0.1:`port`, closes the writing side, and returns
// all that came back until the server closed the connection. Aborts when
// nothing arrives for `wait_ms` (signals, such as libFuzzer's timers, do
// not count as silence) or the connection cannot be made.
std::string round_trip(uint16_t port, std::string_view bytes, int wait_ms);

// Checks `out`, the answers to `request`: each starts with "HTTP/1.1 ", a
// status among `statuses` (or 100 Continue) and a head with
// Content-Length, whose body follows (none after HEAD, where the check
// stops). Aborts otherwise.
void check_answers(std::string_view request, const std::string& out, const std::set<int>& statuses);

}  // namespace http_fuzz
