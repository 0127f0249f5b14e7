// The s3_front program: `serve ROOT` builds one gateway, starts it, prints
// where it listens and how to point DuckDB at it, and serves until
// interrupted. Keys come from options or the environment and are never
// printed.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "core/args/args.h"
#include "core/errors.h"
#include "core/program.h"
#include "services/http/interrupt.h"
#include "services/lakehouse_gate/lakehouse_gate.h"
#include "services/s3/s3_command_line.h"
#include "services/s3_front/gateway.h"
#include "services/s3_front/s3_front_cli.h"

namespace s3_front {
namespace {

using kz9_args::ArgKind;

kz9_args::Grammar grammar() {
  kz9_args::Grammar g;
  g.prog = "s3_front";
  g.description = "read-only S3 API over the KZ-9 cold tier";
  kz9_args::Subcommand serve{
      "serve", std::nullopt, {{"root", ArgKind::Positional, kz9_args::ArgValue{}, {}, "the folder served as the bucket"}}};
  for (kz9_args::ArgSpec& option : kz9_s3::s3_serve_options(9000, "KZ9_S3")) serve.args.push_back(std::move(option));
  serve.args.push_back(kz9_s3::region_option());
  for (kz9_args::ArgSpec& option : lakehouse_gate::cache_options()) serve.args.push_back(std::move(option));
  g.commands = {std::move(serve)};
  return g;
}

}  // namespace

int s3_front_main(const std::vector<std::string>& argv) {
  kz9_args::Args a = kz9_args::parse_args(grammar(), argv);
  const int64_t port = *a.integer("port");  // 0-65535, as the grammar bounds it
  const sigset_t interrupt = kz9_http::block_interrupt();  // before any thread starts

  const std::optional<std::string> access = a.opt_text("access_key");
  S3Gateway gw(a.text("root"), a.text("bucket"), a.text("host"), static_cast<uint16_t>(port), access,
               a.opt_text("secret_key"), a.opt_text("cache"), *a.integer("max_cache_mb"), a.text("region"));
  const std::string url = gw.start();
  const bool signed_mode = access && !access->empty();
  std::cout << "KZ-9 S3 gateway: bucket '" << a.text("bucket") << "' over " << a.text("root") << " at " << url
            << " (auth=" << (signed_mode ? "SigV4" : "OFF (anonymous, loopback only)") << ")\n"
            << "  DuckDB: CREATE SECRET (TYPE S3, KEY_ID ..., SECRET ..., ENDPOINT '" << a.text("host") << ":"
            << gw.port() << "', USE_SSL false, URL_STYLE 'path');\n";
  base::flush_stdout();  // a banner that was lost ends the server
  // Connection threads may still be serving: end without waiting for them.
  kz9_http::serve_until_interrupt(interrupt, [&] { gw.stop(); });
}

}  // namespace s3_front
