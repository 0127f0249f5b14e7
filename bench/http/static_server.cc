// http_bench_server FILE [PORT]: serves the bytes of FILE, held in memory,
// at every path with GET and HEAD and single byte ranges, the way the
// services answer objects; prints "serving on URL" once it listens and runs
// until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <string>

#include "core/files.h"
#include "core/program.h"
#include "services/http/byte_range.h"
#include "services/http/server.h"

int main(int argc, char** argv) {
  if (auto status = base::answer_usage(argc, argv, 1, "usage: http_bench_server FILE [PORT]\n")) return *status;
  const std::string data = base::read_file(argv[1]);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // every thread inherits the mask

  kz9_http::Settings settings;
  settings.port = argc > 2 ? static_cast<uint16_t>(std::stoi(argv[2])) : 0;
  settings.max_connections = 1024;
  settings.report = [](const std::string&) {};  // wrk drops connections at its end
  settings.banner = [](const std::string& url, uint16_t) {
    std::printf("serving on %s\n", url.c_str());
    std::fflush(stdout);
  };
  kz9_http::Handler get = [&](kz9_http::Exchange& ex) {
    const uint64_t total = data.size();
    const std::string* rng = ex.headers().find("Range");
    std::optional<kz9_http::ByteRange> r;
    try {
      r = kz9_http::parse_byte_range(rng ? std::optional<std::string_view>(*rng) : std::nullopt, total);
    } catch (const base::ValueError&) {
      return ex.send_error(400, "malformed Range");
    } catch (const kz9_http::RangeNotSatisfiable&) {
      return ex.respond(416, "", {{"Content-Range", "bytes */" + std::to_string(total)}}, "");
    }
    if (!r) return ex.respond(200, "", {{"Accept-Ranges", "bytes"}}, data);
    ex.respond(206, "",
               {{"Content-Range", "bytes " + std::to_string(r->first) + "-" + std::to_string(r->last) + "/" +
                                      std::to_string(total)},
                {"Accept-Ranges", "bytes"}},
               std::string_view(data).substr(r->first, r->size()));
  };
  kz9_http::Server server(settings, {{"GET", get}, {"HEAD", get}});
  server.start();
  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.stop();
  return 0;
}
