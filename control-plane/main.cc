/*
 * Blocks the stop signals before any thread exists, parses the arguments and serves; a failure is
 * printed after the program name and exits with status 1.
 */
#include <iostream>
#include <string_view>
#include <vector>

#include "control-plane/options.h"

int main(int argc, char** argv) {
  block_stop_signals();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  Result<void> done = [&]() -> Result<void> {
    const Options options = TRY(parse_options(args));
    return serve(options, std::cout);
  }();
  if (!done) {
    std::cerr << "mirvak-control-plane: " << done.error().message << "\n";
    return 1;
  }
  return 0;
}
