#include "common/failure.h"

#include <cerrno>
#include <cstring>
#include <string>

Failure error(std::string_view text) { return Failure{std::string(text)}; }

Failure os_error(int err) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return Failure{std::string(text) + " (os error " + std::to_string(err) + ")"};
}

Failure last_os_error() { return os_error(errno); }
