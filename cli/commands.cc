#include "cli/commands.h"

#include <csignal>
#include <iostream>

#include "bundle/bundle.h"
#include "cli/grammar.h"
#include "core/errors.h"

namespace kz9_cli {

int kz9_main(const std::vector<std::string>& argv) {
  const Grammar grammar = build_grammar();
  Args a = parse_args(grammar, argv);
  const CommandRow* row = find_command(a.cmd);
  if (!row) return 0;  // the parser admits only the table's subcommands
  const CommonSetup setup = row->setup ? shared_setup(a) : CommonSetup{};
  return row->run(a, setup);
}

int run_program(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  kz9_bundle::install_extractor();  // decompress of a bundle extracts its entries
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
