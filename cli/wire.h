// The broker's socket and its framing: one compact JSON line per request and one per
// response, on a Unix-domain stream socket derived from the state directory.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "common/json.h"

// A request line may hold this many bytes, its LF included.
inline constexpr std::size_t request_limit = 8192;
// A response line may hold this many bytes, its LF included.
inline constexpr std::size_t response_limit = 1 << 20;
// The client waits this long for its answer: a whole run, with its approval dialog and the
// child's own time limit, happens on the broker's side meanwhile.
inline constexpr std::chrono::seconds rpc_receive_limit{480};

// "/tmp/mirvak-{uid}-{first 24 hex digits of SHA-256 of the canonical state directory}"
// made private (created if missing), with "broker.sock" inside. Fails with the operating
// system's error when the state directory cannot be canonicalised, or with private_dir's.
Result<std::string> socket_path(const std::string& state_dir);

// Sends one request to the broker of `state_dir` and returns the `result` of a success
// answer (null when absent). Fails with the operating system's error of the connection or
// the read, "broker response too large", the JSON reader's message, the broker's `error`
// text, or "broker rejected request".
Result<Json> rpc(const std::string& state_dir, const Json& request);

// Reads one request line from a connected socket: at most 8193 bytes, up to the first LF.
// A line without its LF or longer than 8192 bytes fails with "invalid request frame"; a
// read failure (the receive time-out too) or invalid UTF-8 with its own message; a
// malformed value with the JSON reader's. Any JSON value is accepted.
Result<Json> read_frame(int fd);

// The member `name` of an object when it is a string; "invalid protocol field" otherwise.
// (Named string_field, not string, so it never reads as std::string.)
Result<std::string> string_field(const Json& value, std::string_view name);

// Writes all of `bytes` to a socket without ever raising SIGPIPE: a peer that went away
// gives the operating system's error instead of ending the process.
Result<void> send_all(int fd, std::string_view bytes);

// Reads up to and including the first LF, but at most `limit` bytes; end of stream ends the
// line early. Fails with the operating system's error.
Result<std::string> read_line(int fd, std::size_t limit);

// Sets a receive or send time-out on a socket.
Result<void> set_receive_limit(int fd, std::chrono::seconds limit);
Result<void> set_send_limit(int fd, std::chrono::seconds limit);

// A descriptor closed when the holder goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return m_fd; }
  int release();
  explicit operator bool() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// The socket address of `path`; a path too long for it gives the ENAMETOOLONG error.
Result<sockaddr_un> socket_address(const std::string& path);

// Connects a new stream socket to `path`. Fails with the operating system's error.
Result<UniqueFd> connect_socket(const std::string& path);
