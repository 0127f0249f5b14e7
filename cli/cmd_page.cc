// kz9 page INPUT [OUTPUT] [--title T] [--subtitle S]: one self-contained
// searchable HTML page of a table, a document, a bundle of documents or a
// queryable container (the page builder's build). The handler needs the
// document libraries and runs in the full program (large_commands.h).
#include "cli/large_commands.h"
#include "cli/subcommand.h"

namespace kz9_cli {

CommandRow page_command() {
  return {{"page",
           "build a brightfold-database .html from a source file or .kz9",
           {pos("input"), opt_pos("output"), text("--title"), text("--subtitle")}},
          run_large_command};
}

}  // namespace kz9_cli
