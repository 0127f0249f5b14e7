// The kz9_doctor program: the savings scan.
#include <string>
#include <vector>

#include "apps/doctor/doctor.h"

int main(int argc, char** argv) { return kz9_doctor::run_program(std::vector<std::string>(argv + 1, argv + argc)); }
