/*
 * Passes the arguments to dispatch; its result is the exit status.
 */
#include "guard/guard.h"

int main(int argc, char** argv) {
  return dispatch(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
}
