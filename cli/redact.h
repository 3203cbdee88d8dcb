// Cleaning a child's output before anyone sees it: every recognised form of the injected
// secrets, and every terminal control character, is taken out.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "common/secret.h"

// Environment variable name -> secret value, in name order.
using SecretEnv = std::map<std::string, SecretText>;

// The bytes decoded as UTF-8: each maximal invalid sequence becomes one U+FFFD.
SecretText decode_utf8(std::span<const std::uint8_t> bytes);

// The text with every occurrence of each non-empty secret's value, standard padded Base64 and
// percent-encoding replaced by "[REDACTED]" (longest form first, each pass over the result of
// the one before), then every control character except tab and line feed removed. The text is
// expected to be UTF-8; every intermediate copy is wiped.
std::string redact(SecretText text, const SecretEnv& secrets);
