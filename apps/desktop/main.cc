// kz9_desktop [--port N] [--key KEY] [--outdir DIR] [--no-browser]
#include <iostream>

#include "apps/desktop/server.h"
#include "core/errors.h"
#include "core/refusal.h"

int main(int argc, char** argv) {
  try {
    return kz9_desktop::main_program(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const base::ExitRequest& e) {
    return e.status;
  } catch (const base::ProofRefused& r) {
    return base::print_refusal(r);
  } catch (const base::Error& e) {
    std::cout.flush();
    std::cerr << "kz9_desktop: " << e.kind() << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "kz9_desktop: " << e.what() << "\n";
    return 1;
  }
}
