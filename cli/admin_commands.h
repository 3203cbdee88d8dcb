// The administrative commands: a secret sealed on this computer and stored as an envelope,
// and a validated capability, both under the admin token typed at the terminal.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "common/failure.h"

struct Config;

// The largest secret value, in bytes.
inline constexpr std::size_t secret_limit = 16'384;

// `secret-add NAME`: asks for the admin token and the value, seals the value under the
// device wrap key and stores only the envelope. Prints "Encrypted secret stored: NAME\n".
// Fails with "invalid secret id" before any prompt, "secret too large" and "secret must be
// valid UTF-8 without NUL bytes" before any keychain access, and with the messages of
// prompt, the guard, the envelope cipher and the control-plane client.
Result<void> secret_add(const Config& config, const std::string& name, std::ostream& out);

// `capability-add FILE`: reads, validates and prints the policy (before the admin token is
// asked), then stores it. Prints "Capability saved.\n" at the end.
Result<void> capability_add(const Config& config, const std::string& file, std::ostream& out);
