/*
 * Turns SIGINT into an ordinary return from sigwait, so the shutdown work runs outside any signal
 * handler.
 */
#include "services/http/interrupt.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace kz9_http {

sigset_t block_interrupt() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  return interrupt;
}

void serve_until_interrupt(const sigset_t& interrupt, const std::function<void()>& stop) {
  int sig = 0;
  while (sigwait(&interrupt, &sig) != 0 || sig != SIGINT) {
  }
  stop();
  std::cout << "\nstopped\n";
  // _exit flushes neither C++ streams nor stdio, so both are emptied here first.
  std::cout.flush();
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace kz9_http
