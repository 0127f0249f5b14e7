// Starts the archiver tests' servers named on the command line
// ("postgresql", "mariadb") as the tests do, prints "<name> <pid>" for each
// (the server's own process), then "ready", and waits until it is killed:
// the test of the servers' lifetime kills it and looks for them.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "agents/sqlarchiver/test_servers.h"

int main(int argc, char** argv) {
  std::vector<std::unique_ptr<sqlarchiver_test::PgServer>> pg;
  std::vector<std::unique_ptr<sqlarchiver_test::MariaServer>> maria;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "postgresql") {
      pg.push_back(std::make_unique<sqlarchiver_test::PgServer>());
      std::cout << name << " " << pg.back()->pid() << std::endl;
    } else if (name == "mariadb") {
      maria.push_back(std::make_unique<sqlarchiver_test::MariaServer>());
      std::cout << name << " " << maria.back()->pid() << std::endl;
    } else {
      std::cerr << "unknown server: " << name << "\n";
      return 2;
    }
  }
  std::cout << "ready" << std::endl;
  while (true) ::pause();
}
