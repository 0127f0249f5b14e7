// kz9 fetch URL OUTPUT [DOMAIN]: ingest from a URL straight to a verified
// container (fetch.h).
#include <iostream>

#include "cli/fetch.h"
#include "cli/subcommand.h"
#include "core/errors.h"

namespace kz9_cli {
namespace {

int run(Args& a, const CommonSetup&) {
  try {
    return _cli_fetch(a.text("url"), a.text("output"), a.text("domain", "auto"), preset_of(a),
                      a.integer("chunk_lines").value_or(500000), a.text("delim", ","),
                      backend_id(a.text("backend", "xz")), a.flag("buffer"));
  } catch (const base::KZ9Error& e) {
    std::cerr << "error: " << e.display() << "\n";
    return 4;
  }
}

}  // namespace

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
  c.args.push_back(integer("--preset", int64_t{9}));
  c.args.push_back(text("--delim", std::string(",")));
  c.args.push_back(integer("--chunk-lines", int64_t{500000}));
  c.args.push_back(choice("--backend", {"xz", "zstd"}, "xz"));
  c.args.push_back(flag("--buffer", "force buffered mode (download then compress) even for streamable codecs"));
  return {c, run, /*setup=*/false};
}

}  // namespace kz9_cli
