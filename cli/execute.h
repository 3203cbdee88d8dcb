// Running a capability's program once: an environment built from nothing but four fixed
// variables and the secrets, no input, a time limit, both output streams captured up to a
// bound and the result redacted.
#pragma once

#include <optional>
#include <string>

#include "cli/redact.h"
#include "common/failure.h"
#include "common/policy.h"
#include "common/secret.h"

struct Outcome {
  // Standard output followed directly by standard error, redacted, or the withheld notice.
  // Plain text: it holds no recognised form of a secret any more and goes to the client as is.
  std::string output;
  std::optional<int> exit_code;  // absent when a signal ended the child
  bool timed_out = false;
};

// What one reader kept of its stream.
struct Collected {
  SecretBytes kept;      // the first 262144 bytes at most
  bool dropped = false;  // bytes beyond the bound were read and thrown away
  bool ended = true;     // false when told to stop before the end of the stream
};

// Reads `fd` in reads of 8192 bytes up to its end, keeping the first 262144 bytes and reading
// and dropping the rest, so the writer never blocks on a full pipe. When `stop_fd` is not -1
// and becomes readable or hangs up, returns at once with what it kept and `ended` false.
// Fails with the operating system's error of a failed read.
Result<Collected> collect(int fd, int stop_fd);

// Runs `policy.executable` (no search, no shell) with `policy.args`, in `policy.workspace`,
// with only PATH, HOME and TMPDIR (both `scratch_dir`), LANG and the secrets in its
// environment, standard input on the null device, as the leader of a new process group, for
// at most `policy.timeout_secs` seconds. Blocks until the child has ended and its output is
// read. Fails with the operating system's error when the child cannot be started, queried or
// waited for, or a stream cannot be read; with "stdout reader failed" or "stderr reader
// failed" when a reader ended abnormally. No process of the child's group and no zombie is
// left behind, on any path.
Result<Outcome> execute(const Policy& policy, const SecretEnv& secrets,
                        const std::string& scratch_dir);
