// kz9 fetch URL OUTPUT [DOMAIN]: ingest from a URL straight to a verified
// container (fetch.h). The handler needs the HTTP client: it is linked
// only into kz9_engines (fetch_command.cc, engines.h).
#include "cli/engines.h"
#include "cli/subcommand.h"

namespace kz9_cli {

CommandRow fetch_command() {
  Subcommand c{"fetch",
               "ingest from a URL straight to a verified .kz9 \u2014 for line-streamable data the raw plaintext "
               "is never written to disk",
               {}};
  c.args.push_back(pos("url"));
  c.args.push_back(pos("output"));
  ArgSpec domain{"domain", ArgKind::OptionalPositional, std::string("auto"), domain_choices(true),
                 "codec, or 'auto' (inferred from URL/Content-Type; whole-file autoselect buffers)", ""};
  domain.positional_choice = true;
  c.args.push_back(domain);
  c.args.push_back(within(integer("--preset", int64_t{9}), 0, 9));
  c.args.push_back(text("--delim", std::string(",")));
  c.args.push_back(within(integer("--chunk-lines", int64_t{500000}), 1));
  c.args.push_back(choice("--backend", {"xz", "zstd"}, "xz"));
  c.args.push_back(flag("--buffer", "force buffered mode (download then compress) even for streamable codecs"));
  return {c, run_bound_command, /*setup=*/false};
}

}  // namespace kz9_cli
