// kz9 compress DOMAIN INPUT OUTPUT: whole-file, streaming or bounded-memory
// compress, with automatic codec selection for the domain "auto".
#include <iostream>

#include "cli/subcommand.h"
#include "container/auto_select.h"
#include "container/compress.h"
#include "container/compress_queryable.h"
#include "container/compress_stream.h"
#include "container/registry.h"
#include "core/errors.h"
#include "core/text.h"

namespace kz9_cli {
namespace {

int run(Args& a, const CommonSetup& common) {
  CommonSetup setup = common;
  std::string domain = a.text("domain");
  const std::string input = a.text("input"), output = a.text("output");
  if (domain == "auto") {
    const std::string policy = a.text("optimize", "size");
    kz9::Selection sel = kz9::auto_select(input, policy);
    std::cout << "[auto] selected codec: " << sel.domain;
    if (sel.delimiter && !sel.delimiter->empty())
      std::cout << "  (delimiter=" << base::text_literal(*sel.delimiter) << ")";
    std::cout << "  [--optimize " << policy << "]\n";
    std::cout.flush();
    domain = sel.domain;
    a.fields["domain"] = domain;
    if (sel.delimiter && !sel.delimiter->empty()) setup.delimiter = *sel.delimiter;
  }
  try {
    const kz9::CodecRow* row = kz9::find_codec(domain);
    if (a.flag("stream") && row && row->bounded_encode) {
      kz9::QueryableStreamOptions o;
      o.preset = preset_of(a);
      o.delimiter = setup.delimiter;
      o.backend = setup.backend;
      o.row_group = positive_count(a.integer("row_group"));
      kz9::compress_queryable_streaming(domain, input, output, o);
    } else if (a.flag("stream")) {
      kz9::StreamOptions o;
      o.preset = preset_of(a);
      o.chunk_lines = a.integer("chunk_lines").value_or(500000);
      o.delimiter = setup.delimiter;
      o.quote_aware = setup.quote_aware;
      o.backend = setup.backend;
      kz9::compress_stream(domain, input, output, o);
    } else {
      kz9::CompressOptions o;
      o.preset = preset_of(a);
      o.template_csv = a.opt_text("templates");
      o.max_lines = positive_count(a.integer("max_lines"));
      o.delimiter = setup.delimiter;
      o.quote_aware = setup.quote_aware;
      o.backend = setup.backend;
      o.row_group = positive_count(a.integer("row_group"));
      o.bloom = a.flag("bloom");
      o.keep_queryable = a.flag("keep_queryable");
      o.block_backend = a.text("block_backend", "auto");
      kz9::compress(domain, input, output, o);
    }
  } catch (const base::KZ9Error& e) {
    std::cerr << "error: " << e.display() << "\n";
    return 4;
  }
  return 0;
}

}  // namespace

CommandRow compress_command() {
  Subcommand c{"compress", std::nullopt, {}};
  c.args.push_back(choice_pos("domain", domain_choices(true),
                              "codec, or 'auto' to pick one by structural fingerprint + verified bake-off"));
  c.args.push_back(pos("input"));
  c.args.push_back(pos("output"));
  add_common(c.args);
  c.args.push_back(choice("--optimize", {"size", "query"}, "size",
                          "auto-select policy: 'size' picks the smallest codec, 'query' prefers the "
                          "block-addressable (queryable) codec"));
  c.args.push_back(flag("--stream", "chunked streaming (bounded memory; log/columnar only)"));
  c.args.push_back(integer("--chunk-lines", int64_t{500000}));
  c.args.push_back(flag("--bloom", "qcolumnar: add per-block bloom filters for text columns (fast point lookups)"));
  c.args.push_back(integer("--row-group", ArgValue{},
                           "rows per row-group for the queryable codec (qcolumnar); smaller = finer query "
                           "skipping, larger = better ratio"));
  c.args.push_back(flag("--keep-queryable",
                        "queryable codecs: keep the queryable encoding even when the RAW fallback would be "
                        "smaller (a RAW flip silently loses query-in-place)"));
  c.args.push_back(choice("--block-backend", {"auto", "zstd"}, "auto",
                          "queryable block compression: 'auto' = per-block best-of(xz,zstd); 'zstd' = "
                          "fast-decode profile (~12x faster decode, WASM-decodable; costs a few %% of ratio "
                          "where xz would have won)"));
  return {c, run};
}

}  // namespace kz9_cli
