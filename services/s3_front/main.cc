#include <iostream>

#include "core/errors.h"
#include "core/text.h"
#include "services/s3_front/s3_front_cli.h"

int main(int argc, char** argv) {
  try {
    return s3_front::s3_front_main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const base::ExitRequest& e) {
    return e.status;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "s3_front: " << base::display_name(e.what()) << "\n";
    return 1;
  }
}
