// The kz9_bundle command line: create, list, extract, verify.
#include <iostream>

#include "bundle/bundle.h"
#include "core/program.h"
#include "core/args/args.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace kz9_bundle {
namespace {

using kz9_args::ArgKind;
using kz9_args::ArgSpec;
using kz9_args::ArgValue;

ArgSpec positional(const std::string& name, ArgKind kind = ArgKind::Positional) {
  return ArgSpec{name, kind, ArgValue{}, {}};
}

kz9_args::Grammar grammar() {
  kz9_args::Grammar g;
  g.prog = "kz9_bundle";
  g.commands.push_back({"create", std::nullopt, {positional("out"), positional("inputs", ArgKind::OneOrMore)}});
  g.commands.push_back({"list", std::nullopt, {positional("bundle")}});
  ArgSpec outdir{"--outdir", ArgKind::Text, ArgValue{std::string(".")}, {}};
  outdir.aliases = {"-C"};
  g.commands.push_back({"extract", std::nullopt,
                        {positional("bundle"), positional("entry", ArgKind::OptionalPositional), outdir}});
  g.commands.push_back({"verify", std::nullopt, {positional("bundle")}});
  return g;
}

// One line of the listing: name (40), size (12), kz9 bytes (10), codec.
std::string list_line(const Json& rec) {
  auto text = [&](const char* key) -> std::string {
    auto it = rec.find(key);
    if (it == rec.end()) throw base::KeyError(key);
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  auto count = [&](const char* key) -> std::string {
    auto it = rec.find(key);
    if (it == rec.end()) throw base::KeyError(key);
    if (it->is_number_unsigned()) return base::group_u(it->get<uint64_t>());
    if (it->is_number_integer()) return base::group(it->get<int64_t>());
    return it->dump();
  };
  // Undecodable bytes and control characters (a line feed, a tab) as
  // \xNN, so one entry keeps one line and its columns.
  std::string name = shown(text("name"));
  size_t chars = 0;
  for (unsigned char c : name)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars < 40) name.append(40 - chars, ' ');
  return name + " " + base::pad_right_align(count("size"), 12) + " -> " + base::pad_right_align(count("kz9_bytes"), 10) +
         " B  " + text("codec");
}

int run(const kz9_args::Args& a) {
  if (a.cmd == "create") {
    // "-" is standard output: the bundle alone goes there, its lines to
    // standard error. A terminal takes no bundle: refused before any work.
    if (base::is_terminal_output(a.text("out"))) {
      std::cerr << "error: "
                << base::terminal_refusal("the bundle", "kz9_bundle create - FILE... > out.kz9") << "\n";
      return 2;
    }
    create(a.text("out"), *a.list("inputs"));
  } else if (a.cmd == "list" || a.cmd == "extract") {
    // A bundle whose bytes are damaged (a crafted entry name among them)
    // is told as such, status 2, as every reader of an archive tells it.
    return base::run_reading_program(
        a.text("bundle"),
        [&] {
          if (a.cmd == "list")
            for (const Json& rec : list_entries(a.text("bundle"))) std::cout << list_line(rec) << "\n";
          else
            extract(a.text("bundle"), a.text("outdir", "."), a.opt_text("entry"));
          return 0;
        },
        {.lead = "error: "});
  } else if (a.cmd == "verify") {
    // A failure names the file, in the words every command gives it.
    const Verification v = verification(a.text("bundle"));
    std::cout << (v.ok ? "OK: " + v.details : "FAIL: " + v.verdict) << std::endl;
    // A damaged bundle fails as kz9 integrity fails it.
    return v.ok ? 0 : v.damaged ? 2 : 1;
  }
  return 0;
}

}  // namespace

int main_program(const std::vector<std::string>& argv) {
  install_extractor();
  return base::run_program([&] { return run(kz9_args::parse_args(grammar(), argv)); },
                           {.lead = "error: "});
}

}  // namespace kz9_bundle
