// How a serving program ends: the interrupt (SIGINT) is blocked before any
// thread starts and taken by the main thread alone with sigwait, so no
// connection thread is ever interrupted.
#pragma once

#include <signal.h>

#include <functional>

namespace kz9_http {

// Blocks SIGINT in the calling thread and returns the set holding it.
// REQUIRES: no thread started yet (each inherits the mask).
sigset_t block_interrupt();

// Waits for SIGINT (blocked by block_interrupt), runs `stop`, prints a blank
// line and "stopped" and ends the process with status 0 without waiting for
// connection threads that are still serving.
[[noreturn]] void serve_until_interrupt(const sigset_t& interrupt, const std::function<void()>& stop);

}  // namespace kz9_http
