// Who is on the other end of a broker connection. The checks behind this header are the
// operating system's; one file per system implements them.
#pragma once

#include "common/failure.h"

struct Config;

// Succeeds only when the connected process runs as the real user of this process and its
// executable, by canonical path and by digest of the file at `config.cli`, is the enrolled
// one. Fails, first failing check deciding, with "peer UID denied", "peer PID unavailable",
// "peer executable unavailable", "peer executable denied", or the operating system's or
// the UTF-8 decoder's error for the path.
Result<void> peer(int fd, const Config& config);
