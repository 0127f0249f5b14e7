#include "cli/grammar.h"

#include "container/registry.h"

namespace kz9_cli {
namespace {

using K = ArgKind;
const ArgValue NONE{};

ArgSpec pos(const std::string& name, const std::string& help = "") { return {name, K::Positional, NONE, {}, help}; }
ArgSpec choice_pos(const std::string& name, std::vector<std::string> choices, const std::string& help = "") {
  ArgSpec a{name, K::Positional, NONE, std::move(choices), help};
  a.positional_choice = true;
  return a;
}
ArgSpec opt_pos(const std::string& name) { return {name, K::OptionalPositional, NONE, {}, ""}; }
ArgSpec rest(const std::string& help) { return {"rest", K::Remainder, std::vector<std::string>{}, {}, help}; }
ArgSpec text(const std::string& name, ArgValue def = NONE, const std::string& help = "", const std::string& metavar = "") {
  return {name, K::Text, std::move(def), {}, help, metavar};
}
ArgSpec integer(const std::string& name, ArgValue def = NONE, const std::string& help = "") {
  return {name, K::Int, std::move(def), {}, help};
}
ArgSpec choice(const std::string& name, std::vector<std::string> choices, const std::string& def,
               const std::string& help = "") {
  return {name, K::Choice, def, std::move(choices), help};
}
ArgSpec flag(const std::string& name, const std::string& help = "") { return {name, K::Flag, false, {}, help}; }
ArgSpec repeat(const std::string& name, const std::string& metavar, const std::string& help) {
  return {name, K::Repeat, NONE, {}, help, metavar};
}

// --templates, --preset, --max-lines, --delim, --quoted, --backend.
void add_common(std::vector<ArgSpec>& p) {
  p.push_back(text("--templates"));
  p.push_back(integer("--preset", int64_t{9}));
  p.push_back(integer("--max-lines"));
  p.push_back(text("--delim", std::string(","), "field delimiter for 'columnar' (e.g. ',', '\\t', ';', '|')"));
  p.push_back(flag("--quoted", "RFC-4180 quote-aware parsing for 'columnar' CSV"));
  p.push_back(choice("--backend", {"xz", "zstd"}, "xz",
                     "entropy backend: xz (max ratio, default) or zstd (fast / high-throughput)"));
}

}  // namespace

Grammar build_grammar() {
  std::vector<std::string> domains;
  for (const auto& [name, id] : kz9::CODEC_ID) domains.push_back(name);
  std::vector<std::string> domains_auto = domains;
  domains_auto.push_back("auto");

  Grammar g;
  g.prog = "kz9";
  g.description = "KZ-9 structure-aware lossless compression";
  g.version = std::string("KZ-9 ") + KZ9_VERSION;

  {
    Subcommand c{"compress", std::nullopt, {}};
    c.args.push_back(choice_pos("domain", domains_auto,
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
    c.args.push_back(integer("--row-group", NONE,
                             "rows per row-group for the queryable codec (qcolumnar); smaller = finer query "
                             "skipping, larger = better ratio"));
    c.args.push_back(flag("--keep-queryable",
                          "queryable codecs: keep the queryable encoding even when the RAW fallback would be "
                          "smaller (a RAW flip silently loses query-in-place)"));
    c.args.push_back(choice("--block-backend", {"auto", "zstd"}, "auto",
                            "queryable block compression: 'auto' = per-block best-of(xz,zstd); 'zstd' = "
                            "fast-decode profile (~12x faster decode, WASM-decodable; costs a few %% of ratio "
                            "where xz would have won)"));
    g.commands.push_back(c);
  }
  g.commands.push_back({"decompress", std::nullopt, {pos("input"), pos("output")}});
  for (const char* name : {"verify", "bench"}) {
    Subcommand c{name, std::nullopt, {choice_pos("domain", domains), pos("input")}};
    add_common(c.args);
    g.commands.push_back(c);
  }
  g.commands.push_back(
      {"query",
       "predicate/projection pushdown on a queryable (qcolumnar) file",
       {pos("input"),
        repeat("--where", "COL:LO:HI", "range filter on COL (index OR field name), inclusive; int or decimal (repeatable)"),
        repeat("--eq", "COL:VALUE", "equality filter on COL (index OR field name; int/decimal/text; repeatable)"),
        text("--select", NONE, "comma-separated columns to return (indices OR field names)", "C0,C1,..."),
        integer("--limit", int64_t{50}, "max rows to print (default 50)"),
        text("--extract", NONE,
             "write the matching rows to a NEW verified, queryable .kz9 (the \"then what\") instead of printing "
             "\u2014 source is never rehydrated",
             "OUT.kz9"),
        text("--region", NONE,
             "genomics: extract a region of a vcf .kz9 into a new verified sub-cohort (use with --extract OUT.kz9)",
             "CHR:START-END")}});
  g.commands.push_back(
      {"sql",
       "SQL-ish SELECT ... WHERE over a queryable file (range-GET)",
       {pos("input"), pos("query", "e.g. \"SELECT a,b WHERE ts BETWEEN x AND y AND price >= 42000\""),
        text("--extract", NONE, "write the matching rows to a NEW verified, queryable .kz9 instead of printing",
             "OUT.kz9")}});
  g.commands.push_back({"info", "show codec, schema, row-groups and integrity status of a .kz9", {pos("input")}});
  g.commands.push_back({"arrow",
                        "export a queryable (qcolumnar/qjson) .kz9 to Apache Arrow / Feather",
                        {pos("input"), opt_pos("output"), choice("--format", {"ipc", "feather"}, "ipc")}});
  g.commands.push_back({"integrity", "verify the embedded SHA-256 integrity trailer of a .kz9", {pos("input")}});
  g.commands.push_back({"page",
                        "build a brightfold-database .html from a source file or .kz9",
                        {pos("input"), opt_pos("output"), text("--title"), text("--subtitle")}});
  g.commands.push_back({"bundle",
                        "bundle many files into one .kz9 (each verified independently)",
                        {pos("output"), ArgSpec{"inputs", K::OneOrMore, NONE, {}, ""}}});
  g.commands.push_back({"migrate", "bulk-compress a folder of files to KZ-9, verified",
                        {pos("src"), pos("dst"), integer("--workers")}});
  g.commands.push_back({"brightfold-ai",
                        "build/query a tiny on-device \"Brightfold AI\" from a knowledge folder, packed in one "
                        "verified .kz9m (offline, generative)",
                        {rest("build <kb_dir> <out.kz9m> | ask <file.kz9m> \"question\"")}});
  g.commands.push_back({"audit",
                        "honest compressibility report for any file (classification, Shannon floor, KZ-9 edge, "
                        "STRONG/CAPABILITY/PASS verdict)",
                        {rest("<file> [<file> ...] [--json]")}});
  g.commands.push_back({"media",
                        "queryable, verified media container: address any frame, query by time/motion/content, "
                        "pull a clip out, prove integrity \u2014 no pixel re-encode",
                        {rest("<op> ...  build|info|query|get|clip|export|redact|verify")}});
  {
    Subcommand c{"fetch",
                 "ingest from a URL straight to a verified .kz9 \u2014 for line-streamable data the raw plaintext "
                 "is never written to disk",
                 {}};
    c.args.push_back(pos("url"));
    c.args.push_back(pos("output"));
    ArgSpec domain{"domain", K::OptionalPositional, std::string("auto"), domains_auto,
                   "codec, or 'auto' (inferred from URL/Content-Type; whole-file autoselect buffers)"};
    domain.positional_choice = true;
    c.args.push_back(domain);
    c.args.push_back(integer("--preset", int64_t{9}));
    c.args.push_back(text("--delim", std::string(",")));
    c.args.push_back(integer("--chunk-lines", int64_t{500000}));
    c.args.push_back(choice("--backend", {"xz", "zstd"}, "xz"));
    c.args.push_back(flag("--buffer", "force buffered mode (download then compress) even for streamable codecs"));
    g.commands.push_back(c);
  }
  g.commands.push_back({"condition-monitor",
                        "label-free condition monitoring: a free degradation health index from the compression "
                        "residual for any multi-sensor asset (validated on NASA C-MAPSS)",
                        {rest("<op> ...  validate | report <csv> [window]")}});
  g.commands.push_back({"risk-tape",
                        "model-free market-stress index (Compression-VIX) + order-flow structure from the "
                        "compressed market-data tape \u2014 a risk/correlation gauge, not alpha",
                        {rest("<op> ...  validate [panel.parquet]")}});
  g.commands.push_back({"evidence-capsule",
                        "notarized, reproducible receipt for an AI inference: tiny per-inference capsule + verified "
                        "weight store -> byte-exact offline replay + tamper-detect",
                        {rest("<op> ...  demo [model_id]")}});
  return g;
}

}  // namespace kz9_cli
