// The caller's side of the native guard: verify the pinned executable, run it for one
// operation under a time limit, and hand back what it wrote.
#pragma once

#include <chrono>
#include <string_view>

#include "common/failure.h"
#include "common/secret.h"

struct Config;

// How long one guard run may take before it is killed. It is five seconds longer than the
// guard's own approval limit, so only dialogs without a limit of their own run into it.
inline constexpr std::chrono::milliseconds guard_time_limit{95'000};

// Runs the guard at `config.guard` with exactly the two arguments `operation` and
// `argument`, after checking that the file still has the pinned digest and that its path is
// still canonical ("native guard changed; re-enrollment required"). Returns exactly what
// the guard wrote on its standard output when it exits with status 0; any other exit or a
// signal gives "Keychain operation or local user approval failed", and a run longer than
// the limit is killed with "native user confirmation timed out". Failures to hash, resolve,
// start or wait are the operating system's.
Result<SecretBytes> guard(const Config& config, std::string_view operation,
                          std::string_view argument);

// The same with another time limit. Only tests pass anything but guard_time_limit.
Result<SecretBytes> guard(const Config& config, std::string_view operation,
                          std::string_view argument, std::chrono::milliseconds limit);

// One of the device's two 32-byte keys, read with "read-key" from the item named after
// the device and `role` ("sign" or "wrap"). Any other length gives "invalid Keychain key".
Result<SecretBytes> guard_key(const Config& config, std::string_view role);
