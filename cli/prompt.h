// Hidden values typed at the terminal: the admin token and secrets.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/failure.h"
#include "common/secret.h"

class Cloud;
struct Config;

// The longest line `prompt` takes in: well above the largest value any caller accepts
// (16384 bytes), so those callers can still tell "too large" apart.
inline constexpr std::size_t prompt_limit = 65'536;

// Asks for one hidden line on the controlling terminal: writes `text`, reads with echo off
// up to the line terminator (which is not part of the value), honouring the terminal's
// erase, kill and end-of-file keys. Fails with "credential input requires an interactive
// local terminal" (before writing anything) when standard input is not a terminal, with
// "empty credential" for an empty line, with "credential input too long" for a line longer
// than prompt_limit (the rest of the pending input is discarded), and with the operating
// system's error when the terminal fails. The terminal's settings are restored on every
// path, also when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the process meanwhile.
Result<SecretText> prompt(std::string_view text);

// An administrative control-plane client for `config.api`, with the admin token asked by
// `prompt` as "Control-plane admin token (hidden): ".
Result<Cloud> admin(const Config& config);
