// The guard's command interface: one operation per run, its result on standard output,
// or one line on standard error and status 1.
#pragma once

#include <span>
#include <string_view>

#include "common/failure.h"
#include "common/secret.h"

// How a result leaves the process: a fixed status line through the buffered standard
// output, or raw bytes in one write on the descriptor.
enum class OutputKind { line, raw };

struct Output {
  OutputKind kind = OutputKind::line;
  SecretBytes bytes;
};

// A fixed status line ("created", "exists", ...) followed by one LF.
Output statusLine(std::string_view text);
// Raw result bytes, written exactly as they are.
Output rawResult(SecretBytes bytes);

// Writes the message and one LF on standard error in one write and ends the process with
// status 1. The only way the guard fails.
[[noreturn]] void die(std::string_view message);

// 1 to 100 ASCII letters, digits, '_' or '-'.
bool isValidItemName(std::string_view name);

// Runs the operation named by the argument vector (program path, operation, argument)
// and returns the process's exit status; every failure ends in die().
int dispatch(std::span<const char* const> args);
