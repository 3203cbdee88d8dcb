// The local broker: a foreground server on the state directory's socket that admits only
// the enrolled mirvak of this user and answers one request per connection.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "common/failure.h"
#include "common/json.h"

struct Config;

// A connection may take this long to deliver its request and to take its answer.
inline constexpr std::chrono::seconds connection_limit{10};

// Makes `run` private, takes over the socket path (a stale socket is replaced; anything
// else there, or a live broker, fails with "broker socket already exists or is unsafe"),
// listens with bits 0600, writes "Broker listening on {path}\n" to `err` and serves
// forever. Returns only with a start-up, accept or time-out-setting failure.
Result<void> broker(const std::string& state_dir, const Config& config, std::ostream& err);

// The answer to one request value: "capabilities", "run", or "unknown broker operation".
Result<Json> dispatch(const std::string& state_dir, const Config& config, const Json& request);

// Checks the peer, reads the request and dispatches it; the failure of any step is the
// connection's answer.
Result<Json> handle_connection(int fd, const std::string& state_dir, const Config& config);
