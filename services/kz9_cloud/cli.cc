// The kz9_cloud program: `serve ROOT` builds one service, starts it,
// prints where it listens and how it authenticates, and serves until
// interrupted. Keys and token come from options or the environment and
// are never printed.
#include "services/kz9_cloud/cli.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "core/args/args.h"
#include "core/errors.h"
#include "core/program.h"
#include "services/kz9_cloud/cloud_service.h"
#include "services/kz9_cloud/constants.h"
#include "services/s3/s3_command_line.h"

namespace kz9_cloud {
namespace {

using kz9_args::ArgKind;

kz9_args::Grammar grammar() {
  kz9_args::Grammar g;
  g.prog = "kz9_cloud";
  g.description = "managed cloud: S3-compatible write + transparent read + SQL REST";
  kz9_args::Subcommand serve{"serve",
                             std::nullopt,
                             {{"root", ArgKind::Positional, kz9_args::ArgValue{}, {},
                               "the store's folder: an object lands as ROOT/<key>.kz9"}}};
  for (kz9_args::ArgSpec& option : kz9_s3::s3_serve_options(9100, "KZ9_CLOUD")) serve.args.push_back(std::move(option));
  kz9_args::ArgSpec token{"--sql-token", ArgKind::Text, kz9_args::ArgValue{}, {},
                          "the bearer token /sql takes (default: $KZ9_CLOUD_TOKEN; none: /sql takes what the "
                          "other routes take)"};
  token.env = "KZ9_CLOUD_TOKEN";
  serve.args.push_back(std::move(token));
  serve.args.push_back(kz9_s3::region_option());
  g.commands = {std::move(serve)};
  return g;
}

}  // namespace

int kz9_cloud_main(const std::vector<std::string>& argv) {
  if (int rc = init_limits(); rc != 0) return rc;
  const kz9_args::Grammar g = grammar();
  kz9_args::Args a = kz9_args::parse_args(g, argv);
  const int64_t port = *a.integer("port");  // 0-65535, as the grammar bounds it
  // The interrupt is taken by sigwait below: blocked before any thread
  // starts, so that every thread inherits the mask.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

  const std::optional<std::string> access = a.opt_text("access_key");
  const std::optional<std::string> token = a.opt_text("sql_token");
  auto svc = std::make_unique<CloudService>(a.text("root"), a.text("bucket"), a.text("host"),
                                            static_cast<uint16_t>(port), access, a.opt_text("secret_key"), token,
                                            a.text("region"));
  const std::string url = svc->start();
  const std::string s3_mode = svc->has_keys() ? "SigV4" : "OFF (loopback only)";
  const std::string sql_mode = svc->has_token() ? "bearer" : svc->has_keys() ? "SigV4" : "OFF";
  std::cout << "KZ-9 cloud: bucket '" << a.text("bucket") << "' over " << a.text("root") << " at " << url
            << " (S3 auth=" << s3_mode << ", SQL auth=" << sql_mode << ")\n"
            << "  PUT  s3://" << a.text("bucket") << "/<key>   (writes land compressed+verified)\n"
            << "  POST /sql  {\"sql\": \"SELECT ... FROM <key> WHERE ... LIMIT ...\"}\n";
  // What a crash of the previous run left, as the start settled it.
  if (const StartupSweep& s = svc->store().swept(); s.finished || s.dropped)
    std::cout << "  interrupted PUTs settled at start: " << s.finished << " finished (object published), " << s.dropped
              << " dropped (nothing published)\n";
  base::flush_stdout();  // a banner that was lost ends the service
  int sig = 0;
  while (sigwait(&interrupt, &sig) != 0 || sig != SIGINT) {
  }
  svc->stop();
  std::cout << "\nstopped\n";
  std::cout.flush();
  std::fflush(stdout);
  // Uploads still running finish (or fail) and remove their temporary
  // work before the process ends; a second interrupt ends it at once.
  std::atomic<bool> drained{false};
  std::thread drain([&] {
    svc.reset();
    drained = true;
  });
  const timespec tick{0, 100 * 1000 * 1000};
  while (!drained) {
    if (sigtimedwait(&interrupt, nullptr, &tick) == SIGINT) ::_exit(0);
  }
  drain.join();
  ::_exit(0);
}

}  // namespace kz9_cloud
