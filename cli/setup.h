// The setup back end: a graphical front end starts `mirvak --state DIR setup` once per step,
// writes one JSON request on standard input and reads one JSON reply.
#pragma once

#include <string>

#include "common/failure.h"
#include "common/json.h"

namespace setup {

// The largest request accepted, in bytes.
inline constexpr std::size_t input_limit = 65'536;

// Reads the request from `input` (to its end, at most one byte past the limit: "setup input
// too large"), reads it as an Input and carries out its operation for the state directory.
// Only "overview" and "enroll" run without a configuration; any other operation loads it
// first, so before enrolment an unknown operation reports the configuration failure, after it
// "unknown setup operation". Returns the reply value (objects with sorted members) or the
// first failure; steps already completed stay done.
Result<Json> entry(const std::string& state_dir, int input);

}  // namespace setup
