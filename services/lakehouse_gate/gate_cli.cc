// The lakehouse_gate command line: `serve` runs the gateway until the
// interrupt, `tier` cold-tiers a directory and prints the sizes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "core/args/args.h"
#include "core/errors.h"
#include "core/program.h"
#include "core/text.h"
#include "services/http/command_line.h"
#include "services/http/interrupt.h"
#include "services/lakehouse_gate/lakehouse_gate.h"

namespace lakehouse_gate {

std::vector<kz9_args::ArgSpec> cache_options() {
  return {{"--cache", kz9_args::ArgKind::Text, kz9_args::ArgValue{}, {},
           "folder of the Parquet files made from the archives (default: kz9_coldtier_cache in the system temporary "
           "folder)"},
          {.name = "--max-cache-mb",
           .kind = kz9_args::ArgKind::Int,
           .def = int64_t{2048},
           .help = "megabytes the cache keeps; the oldest files go first (default 2048)",
           .min = 0}};
}

namespace {

using kz9_args::ArgKind;

kz9_args::Grammar grammar() {
  const kz9_args::ArgValue none{};
  kz9_args::Grammar g;
  g.prog = "lakehouse_gate";
  g.description = "KZ-9 cold-tier gateway: store Parquet 2-7x smaller as KZ-9, serve it on read.";
  kz9_args::Subcommand serve{
      "serve",
      "run the HTTP gateway over a directory of *.parquet.kz9 files",
      {{"root", ArgKind::Positional, none, {}, "the folder whose archives are served as Parquet files"},
       {"--host", ArgKind::Text, std::string("127.0.0.1"), {},
        "IPv4 address to listen on (default 127.0.0.1); the gateway has no authentication"},
       kz9_http::port_option(8088)}};
  for (kz9_args::ArgSpec& option : cache_options()) serve.args.push_back(std::move(option));
  g.commands = {
      std::move(serve),
      {"tier",
       "cold-tier every *.parquet under a directory to *.parquet.kz9",
       {{"root", ArgKind::Positional, none, {}, "the folder whose *.parquet files (at any depth) are tiered"},
        // 0 leaves the size to the codec, as no --row-group does.
        {.name = "--row-group",
         .kind = ArgKind::Int,
         .def = none,
         .help = "rows per row group of each archive (default, and 0: the codec's own size)",
         .min = 0}}},
  };
  return g;
}

int tier(const kz9_args::Args& a) {
  std::optional<uint64_t> row_group;
  if (std::optional<int64_t> rg = a.integer("row_group")) row_group = static_cast<uint64_t>(*rg);  // 0 or more, as declared
  base::Json info = tier_dir_to_kz9(a.text("root"), row_group);
  const base::Json& ratio = info["ratio"];
  std::cout << "tiered " << info["files"].get<int64_t>() << " file(s): "
            << base::group_u(info["parquet_bytes"].get<uint64_t>()) << " -> "
            << base::group_u(info["kz9_bytes"].get<uint64_t>()) << " B = "
            << (ratio.is_number_float() ? base::float_repr(ratio.get<double>()) : std::string("0"))
            << "x smaller\n";
  std::cout.flush();
  return 0;
}

[[noreturn]] void serve(const kz9_args::Args& a) {
  const int64_t port = *a.integer("port");  // 0-65535, as the grammar bounds it
  // The listener is IPv4. No IPv4 address or host name holds a colon: one
  // that does is an IPv6 address, however written.
  const std::string host = a.text("host");
  if (host.find(':') != std::string::npos)
    throw base::ValueError("--host takes an IPv4 address, not " + base::quoted_name(host) +
                           " (the gateway listens on IPv4 only)");
  const sigset_t interrupt = kz9_http::block_interrupt();  // before any thread starts

  ColdTierGateway gw(a.text("root"), host, static_cast<uint16_t>(port), a.opt_text("cache"),
                     *a.integer("max_cache_mb"));
  const std::string url = gw.start();
  std::cout << "KZ-9 cold-tier gateway serving " << a.text("root") << " at " << url << "\n"
            << "  e.g.  DuckDB:  SELECT * FROM '" << url << "/<name>.parquet';   (cache: " << gw.cache_dir() << ")\n";
  base::flush_stdout();  // a banner that was lost ends the gateway
  // Connection threads may still be serving: the process ends without
  // waiting for them (the gateway's destructor would).
  kz9_http::serve_until_interrupt(interrupt, [&] { gw.stop(); });
}

}  // namespace

int lakehouse_gate_main(const std::vector<std::string>& argv) {
  kz9_args::Args a = kz9_args::parse_args(grammar(), argv);
  if (a.cmd == "tier") return tier(a);
  serve(a);
}

}  // namespace lakehouse_gate
