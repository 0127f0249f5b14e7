// lakehouse_gate serve ROOT [--host H] [--port P] [--cache DIR] [--max-cache-mb N]
// lakehouse_gate tier ROOT [--row-group N]
#include <iostream>

#include "core/errors.h"
#include "core/refusal.h"
#include "core/text.h"
#include "services/lakehouse_gate/lakehouse_gate.h"

int main(int argc, char** argv) {
  try {
    return lakehouse_gate::lakehouse_gate_main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const base::ExitRequest& e) {
    return e.status;
  } catch (const base::ProofRefused& r) {
    return base::print_refusal(r);
  } catch (const base::Error& e) {
    std::cout.flush();
    std::cerr << "lakehouse_gate: " << e.kind() << ": " << base::display_name(e.what()) << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "lakehouse_gate: " << base::display_name(e.what()) << "\n";
    return 1;
  }
}
