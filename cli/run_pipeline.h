// One capability run, as the broker carries it out for a "run" request.
#pragma once

#include <string>

#include "common/failure.h"
#include "common/json.h"
#include "common/policy.h"

struct Config;

// The text of the native approval dialog for a policy that has a revision.
std::string review_text(const Policy& policy);

// Review texts longer than this are refused before any dialog is shown.
inline constexpr std::size_t review_limit = 4096;

// Fetches and validates the capability named in `request`, checks the client's workspace,
// asks the local user to approve, validates again, leases and consumes its envelopes,
// decrypts them into the child's environment, runs the child in a private scratch directory
// under `run`, stores the audit record as a pending file and posts it. Returns the run
// result {auditSynced, exitCode, output, status}. Failures before the consume are the
// failing step's own; a failed decryption or execution is audited as "failed" and reported
// as "execution failed; audit recorded".
Result<Json> run_capability(const Config& config, const std::string& state_dir,
                            const Json& request);
