// kz9_arrow KZ9 [--to ipc|feather|pandas|polars] [--out PATH] [--columns NAME ...]
#include <iostream>

#include "bridges/arrow_bridge.h"
#include "container/output_sink.h"
#include "core/args/args.h"
#include "core/files.h"
#include "core/program.h"

int main(int argc, char** argv) {
  using namespace kz9_args;
  using namespace kz9_bridges;
  return base::run_writing_program(
      [&]() -> int {
        Grammar g;
        g.prog = "kz9_arrow";
        g.description = "Bridge a KZ-9 queryable archive to the Arrow ecosystem.";
        g.args = {
            {"kz9", ArgKind::Positional, {}, {}, "path of the queryable archive"},
            {"--to", ArgKind::Choice, std::string("pandas"), {"ipc", "feather", "pandas", "polars"},
             "what to produce (default: pandas, a text preview of the table; ipc for an Arrow stream)"},
            {"--out", ArgKind::Text, {}, {}, "output file for ipc/feather (default: KZ9.arrow / KZ9.feather)"},
            {"--columns", ArgKind::List, {}, {}, "column names to keep (default: all)"},
        };
        Args a = parse_args(g, std::vector<std::string>(argv + 1, argv + argc));
        std::string path = a.text("kz9"), to = a.text("to", "pandas");
        // A file asked for is written or refused: the previews print the
        // table and write none.
        if (to != "ipc" && to != "feather" && !a.text("out").empty())
          usage_error(g, nullptr,
                      "argument --out: --to " + to + " prints the table and writes no file; "
                      "give --to ipc or --to feather to write one");
        // The archive is known once the line is read: its damage is named,
        // with status 2.
        return base::run_reading_program(
            path,
            [&] {
              ReadOptions o;
              if (auto cols = a.list("columns")) {
                o.columns.emplace();
                for (const auto& c : *cols) o.columns->push_back(ColumnRef(c));
              }
              if (to == "ipc" || to == "feather") {
                std::string out = a.text("out");
                if (out.empty()) out = path + (to == "ipc" ? ".arrow" : ".feather");
                // "-" is standard output: the file alone goes there, the
                // line to standard error; a terminal is refused unread.
                if (base::is_terminal_output(out)) {
                  std::cerr << "error: "
                            << base::terminal_refusal(to == "ipc" ? "the Arrow stream" : "the Feather file",
                                                      "kz9_arrow IN.kz9 --to " + to + " --out - > out")
                            << "\n";
                  return 2;
                }
                uint64_t size = to == "ipc" ? write_ipc(path, out, o) : write_feather(path, out, o);
                kz9::progress_stream(out) << "wrote " << size << " bytes -> " << out << "\n";
              } else {
                std::cout << (to == "polars" ? to_polars(path, o) : to_pandas(path, o)).to_string() << "\n";
              }
              return 0;
            });
      });
}
