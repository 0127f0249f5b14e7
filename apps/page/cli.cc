// The kz9_page command line: two positional arguments, "--title" and
// "--subtitle" each taken once wherever they stand, one result line.
#include <iostream>

#include "apps/page/page.h"
#include "container/framing.h"
#include "container/output_sink.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/program.h"
#include "core/refusal.h"
#include "core/text.h"

namespace kz9_page {
namespace {

constexpr const char* kUsage =
    "kz9_page -- emit ONE self-contained \"KZ-9 Brightfold Database\" .html.\n"
    "\n"
    "    kz9_page data.csv archive.html  [--title \"My data\"] [--subtitle \"...\"]\n"
    "    kz9_page data.kz9 archive.html    # wrap an existing zstd-profile .kz9\n"
    "\n"
    "The output is a single HTML file that IS a searchable database: it embeds the\n"
    "~100 KB WASM decoder and the compressed archive (base64). Email it, put it on a USB\n"
    "stick, host it anywhere -- the recipient double-clicks and gets a branded, friendly\n"
    "search UI (named columns, full-text search, typed filters, a sortable/paginated\n"
    "results table, CSV export) running entirely in their browser. No install, no server,\n"
    "nothing uploaded. The same bytes remain a normal .kz9 (byte-for-byte recoverable).\n"
    "\n"
    "This is an \"KZ-9 Brightfold Database(TM)\". Honest scope: zstd-profile archives only\n"
    "(the WASM build carries no lzma); a non-.kz9 input is compressed here with the\n"
    "queryable zstd profile through the verification gate.\n"
    "\n";

// Takes the first `option` and the argument after it out of `args`.
std::optional<std::string> take_option(std::vector<std::string>& args, const std::string& option) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != option) continue;
    if (i + 1 >= args.size()) throw base::ValueError(option + " needs a value");
    std::string value = args[i + 1];
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    return value;
  }
  return std::nullopt;
}

}  // namespace

int main_program(const std::vector<std::string>& argv) {
  if (!argv.empty() && base::is_help_option(argv[0])) return base::print_help(kUsage);
  return base::run_writing_program(
      [&] {
        std::vector<std::string> args = argv;
        std::optional<std::string> title = take_option(args, "--title");
        std::optional<std::string> subtitle = take_option(args, "--subtitle");
        // An option given twice is a wrong command line answered with the
        // usage text below; only an option this program does not take is
        // named.
        for (const std::string& w : args)
          if (base::is_option_word(w) && w != "--title" && w != "--subtitle")
            return base::refuse_option("usage: kz9_page SRC OUT [--title TITLE] [--subtitle SUBTITLE]", w, std::cerr);
        if (args.size() != 2) {
          std::cout << kUsage << std::flush;
          return 2;
        }
        // "-" is standard output: the page alone goes there and the result
        // line to standard error; a terminal is refused before the build.
        if (base::is_terminal_output(args[1])) {
          std::cerr << "error: " << base::terminal_refusal("the page", "kz9_page SRC - > page.html") << "\n";
          return 2;
        }
        auto make = [&] {
          PageResult r = build(args[0], args[1], title, subtitle);
          kz9::progress_stream(args[1]) << args[1] << ": " << base::group_u(r.html_bytes)
                                        << " B self-contained (archive " << base::group_u(r.archive_bytes)
                                        << " B + decoder); "
                                        << (r.cols.empty() ? std::string("?") : std::to_string(r.cols.size()))
                                        << " named cols; open it in any browser\n"
                                        << std::flush;
          return 0;
        };
        if (!args[0].ends_with(".kz9")) return make();
        // An archive given as the input: damage in its framing is told by
        // the one verdict every command gives it, with status 2; damage
        // the build meets in the bodies it reads fails the build, status 1,
        // in the same words.
        return base::run_reading_program(args[0], [&] {
          kz9::check_file_framing(args[0]);
          try {
            return make();
          } catch (const base::Error& e) {
            if (!base::is_damage(e)) throw;
            std::cerr << base::verdict_line(args[0], e) << "\n";
            return 1;
          }
        });
      });
}

}  // namespace kz9_page
