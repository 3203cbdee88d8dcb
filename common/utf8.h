// UTF-8 checks.
#pragma once

#include <string_view>

#include "common/failure.h"

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool valid_utf8(std::string_view text);

// Succeeds for well-formed UTF-8; otherwise fails with "invalid UTF-8 at byte N".
Result<void> check_utf8(std::string_view text);
