// The kz9_page program: kz9_page SRC OUT [--title T] [--subtitle S].
#include <string>
#include <vector>

#include "apps/page/page.h"

int main(int argc, char** argv) { return kz9_page::main_program(std::vector<std::string>(argv + 1, argv + argc)); }
