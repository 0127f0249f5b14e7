// The desktop server: the request handler over the system's HTTP server,
// the command line and start-up (bind, banner, browser, serve forever).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "apps/desktop/desktop.h"
#include "services/http/server.h"
#include "services/http/work_budget.h"

namespace kz9_desktop {

// The browser interface document served at "/".
const std::string& PAGE();

// What the handler shares between connections: the configuration and
// services (read-only once serving), the bound port, the line of compress
// and page jobs (one runs at a time: each takes the whole of a budget of
// one, the others wait for it in the order they came, and one whose client
// leaves gives up its place), and the memory budget of the queries in
// flight (KZ9_SERVICE_MEMORY_MB).
struct Desktop {
  Config cfg;
  Services svc;
  uint16_t port = 0;
  kz9_http::WorkBudget jobs{1};
  kz9_http::WorkBudget budget;
};

// Connections served at once; past them a new one is answered 503 with
// the reason.
inline constexpr size_t MAX_CONNECTIONS = 512;

// The GET and POST handlers of the desktop routes.
std::map<std::string, kz9_http::Handler> handlers(Desktop& d);
// Server settings: loopback IPv4, MAX_CONNECTIONS, the facility's limits
// and time-outs with a request head complete within 10 s, and the
// facility's refusals in JSON with their reason (a JSON 413 "too large"
// for a declared length too large to read; 501 keeps its page).
kz9_http::Settings settings(uint16_t port);

// Asks the system to open `url` in the user's browser (xdg-open, started
// with an argument vector, no shell); the outcome is ignored.
void open_browser(const std::string& url);

// The kz9_desktop program: parses the command line, binds, prints the
// banner, opens the browser unless --no-browser, and serves until the
// process is interrupted. Returns only on a start-up failure.
int main_program(const std::vector<std::string>& args);

}  // namespace kz9_desktop
