#include "cli/commands.h"

#include <csignal>
#include <iostream>

#include "cli/delim.h"
#include "cli/engines.h"
#include "cli/fetch.h"
#include "cli/grammar.h"
#include "cli/pending.h"
#include "container/auto_select.h"
#include "container/compress.h"
#include "container/compress_queryable.h"
#include "container/compress_stream.h"
#include "container/constants.h"
#include "container/decompress.h"
#include "container/inspect/bench.h"
#include "container/inspect/info.h"
#include "container/inspect/integrity.h"
#include "container/inspect/query.h"
#include "container/inspect/region.h"
#include "container/inspect/verify.h"
#include "core/errors.h"
#include "core/text.h"

namespace kz9_cli {
namespace {

int backend_id(const std::string& name) { return name == "zstd" ? kz9::B_ZSTD : kz9::B_XZ; }

std::optional<uint64_t> positive_count(std::optional<int64_t> v) {
  if (!v) return std::nullopt;
  if (*v < 0) throw base::ValueError("a count must not be negative: " + std::to_string(*v));
  return static_cast<uint64_t>(*v);
}

int preset_of(const Args& a) { return static_cast<int>(a.integer("preset").value_or(9)); }

int compress_branch(Args& a, CommonSetup& setup) {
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
    if (a.flag("stream") && (domain == "qcolumnar" || domain == "qjson")) {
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

int decompress_branch(const Args& a) {
  try {
    kz9::decompress(a.text("input"), a.text("output"));
  } catch (const base::ValueError& e) {  // KZ9Error and text-decoding errors among them
    std::cerr << "error: not a valid KZ-9 file (" << e.kind() << ": " << e.display() << ")\n";
    return 2;
  } catch (const base::LZMAError& e) {
    std::cerr << "error: not a valid KZ-9 file (" << e.kind() << ": " << e.display() << ")\n";
    return 2;
  } catch (const base::IndexError& e) {
    std::cerr << "error: not a valid KZ-9 file (" << e.kind() << ": " << e.display() << ")\n";
    return 2;
  } catch (const base::KeyError& e) {
    std::cerr << "error: not a valid KZ-9 file (" << e.kind() << ": " << e.display() << ")\n";
    return 2;
  }
  return 0;
}

int query_branch(const Args& a, const CommonSetup& setup) {
  auto region = a.opt_text("region");
  auto extract = a.opt_text("extract");
  if (extract && extract->empty()) extract.reset();
  if (region && !region->empty()) {
    if (!extract) {
      std::cerr << "error: --region requires --extract OUT.kz9\n";
      return 2;
    }
    uint64_t n = kz9::extract_vcf_region(a.text("input"), *region, *extract, setup.backend);
    std::cout << "extracted " << base::group_u(n) << " variants in " << *region << " -> " << *extract
              << "  (a new verified sub-cohort .kz9)\n";
    return 0;
  }
  try {
    kz9::query(a.text("input"), a.list("where"), a.list("eq"), a.opt_text("select"), a.integer("limit").value_or(50),
               extract, setup.backend);
  } catch (const base::NotQueryable&) {
    std::cout.flush();
    std::cerr << "error: " << kz9::_friendly_not_queryable(a.text("input")) << "\n";
    return 3;
  }
  return 0;
}

int arrow_branch(const Args& a) {
  const std::string format = a.text("format", "ipc");
  std::string out = a.text("output");
  if (out.empty()) out = a.text("input") + (format == "ipc" ? ".arrow" : ".feather");
  uint64_t size = pending::write_arrow(a.text("input"), out, format);
  std::cout << "wrote " << base::group_u(size) << " bytes -> " << out << "  (" << format << ")\n";
  return 0;
}

int fetch_branch(const Args& a) {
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

CommonSetup shared_setup(const Args& a) {
  CommonSetup s;
  if (a.has("delim")) s.delimiter = resolve_delim_escapes(a.text("delim", ","));
  s.quote_aware = a.flag("quoted");
  s.backend = backend_id(a.text("backend", "xz"));
  return s;
}

int kz9_main(const std::vector<std::string>& argv) {
  const Grammar grammar = build_grammar();
  Args a = parse_args(grammar, argv);

  if (auto status = run_engine_subcommand(a.cmd, a.list("rest").value_or(std::vector<std::string>{}))) return *status;
  if (a.cmd == "fetch") return fetch_branch(a);

  CommonSetup setup = shared_setup(a);
  const std::string& cmd = a.cmd;
  if (cmd == "compress") return compress_branch(a, setup);
  if (cmd == "decompress") return decompress_branch(a);
  if (cmd == "verify" || cmd == "bench") {
    if (cmd == "verify")
      kz9::verify(a.text("domain"), a.text("input"), a.opt_text("templates"), preset_of(a), a.integer("max_lines"),
                  setup.delimiter, setup.quote_aware);
    else
      kz9::bench(a.text("domain"), a.text("input"), a.opt_text("templates"), preset_of(a), a.integer("max_lines"),
                 setup.delimiter, setup.quote_aware);
    return 0;
  }
  if (cmd == "query") return query_branch(a, setup);
  if (cmd == "sql") {
    pending::sql(a.text("input"), a.text("query"), a.opt_text("extract"), setup.backend);
    return 0;
  }
  if (cmd == "info") {
    kz9::_cli_info(a.text("input"));
    return 0;
  }
  if (cmd == "arrow") return arrow_branch(a);
  if (cmd == "integrity") {
    kz9::_cli_integrity(a.text("input"));
    return 0;
  }
  if (cmd == "page") {
    pending::page(a.text("input"), a.opt_text("output"), a.opt_text("title"), a.opt_text("subtitle"));
    return 0;
  }
  if (cmd == "bundle") {
    auto inputs = a.list("inputs").value_or(std::vector<std::string>{});
    pending::bundle_create(a.text("output"), inputs);
    std::cout << "bundle written: " << a.text("output") << " (" << inputs.size() << " entries)\n";
    return 0;
  }
  if (cmd == "migrate") {
    std::vector<std::string> mv{"kz9_migrate", a.text("src"), a.text("dst")};
    if (auto w = a.integer("workers"); w && *w != 0) {
      mv.push_back("--workers");
      mv.push_back(std::to_string(*w));
    }
    pending::migrate_main(mv);
    return 0;
  }
  return 0;
}

int run_program(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = 1;
  try {
    status = kz9_main(args);
  } catch (const base::ExitRequest& r) {
    status = r.status;
  } catch (const base::Error& e) {
    std::cout.flush();
    std::cerr << "error: " << e.kind() << ": " << e.display() << "\n";
    status = 1;
  } catch (const std::bad_alloc&) {
    std::cout.flush();
    std::cerr << "error: MemoryError: out of memory\n";
    status = 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << "\n";
    status = 1;
  } catch (...) {
    std::cout.flush();
    std::cerr << "error: unknown failure\n";
    status = 1;
  }
  std::cout.flush();
  std::cerr.flush();
  return status;
}

}  // namespace kz9_cli
