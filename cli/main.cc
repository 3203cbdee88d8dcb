/*
 * Runs entry on the arguments after argv[0]; a failed Result prints a prefixed error and exits 1.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cli/command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const Result<int> status = entry(args, std::cout, std::cerr);
  std::cout.flush();
  if (!status) {
    std::cerr << "mirvak: " << status.error().message << "\n";
    return 1;
  }
  return *status;
}
