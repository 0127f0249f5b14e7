// kz9 page INPUT [OUTPUT] [--title T] [--subtitle S]: one self-contained
// searchable HTML page of a table, a document, a bundle of documents or a
// queryable container (the page builder's build). The handler needs the
// document libraries: it lives with the page builder
// (apps/page/page_command.cc), linked only into kz9_engines (engines.h).
#include "cli/engines.h"
#include "cli/subcommand.h"

namespace kz9_cli {

CommandRow page_command() {
  return {{"page",
           "build a brightfold-database .html from a source file or .kz9",
           {pos("input"), opt_pos("output"), text("--title"), text("--subtitle")}},
          run_bound_command};
}

}  // namespace kz9_cli
