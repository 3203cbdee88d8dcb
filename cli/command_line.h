// The command line of mirvak: grammar, dispatch and what each command prints.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "common/failure.h"

// The one-line usage message (no newline).
extern const char usage_text[];

// Parses the arguments after the program name, runs the command and writes its results to
// `out` (and the run status line or broker notice to `err`). Returns the exit status for a
// run that finished (0, or 1 for a capability run that did not complete), or the failure
// that main reports.
Result<int> entry(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
