// Enrolment of this computer as a device: its two keys through the guard, its public key
// registered with the control plane, and config.json written last.
#pragma once

#include <ostream>
#include <string>

#include "common/failure.h"

// `init API DEVICE GUARD`. Prints "Device enrolled; keys stored in macOS Keychain.\n" on
// `out` once config.json is written. Fails with "device already initialized" when the state
// directory has a config.json, "invalid device id", the messages of prompt, admin and the
// guard, or the operating system's and the control plane's failures.
Result<void> enroll(const std::string& state_dir, const std::string& api, const std::string& device,
                    const std::string& guard_path, std::ostream& out);
