// build/ledgertool: see ledgertool.h; `ledgertool -h` lists the commands and flags.
#include <iostream>

#include "ledgertool/ledgertool.h"

int main(int argc, char** argv) {
  return ledgertool::run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), std::cout, std::cerr);
}
