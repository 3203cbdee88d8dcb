/*
 * Client and server halves of the broker protocol: socket_path derives the socket's location from
 * the canonical state directory, connect_socket and send_all carry one compact JSON line out, and
 * read_line and read_frame read one bounded line back. rpc chains them for the client, making the
 * receive time-out, sending, reading and interpreting the ok/result/error answer. UniqueFd owns
 * each descriptor so every early return closes it.
 */
#include "cli/wire.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/files.h"
#include "cli/state.h"
#include "common/digest.h"
#include "common/utf8.h"

namespace {

// Only whole seconds are set, with the microseconds left at zero.
Result<void> set_limit(int fd, int option, std::chrono::seconds limit) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(limit.count());
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return last_os_error();
  return {};
}

}  // namespace

// Self-assignment is skipped; otherwise the held descriptor is closed before the other's is taken,
// so it is never leaked or closed twice.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (m_fd >= 0) ::close(m_fd);
}

// Hands the descriptor to the caller, who must close it; the object no longer closes it.
int UniqueFd::release() {
  const int fd = m_fd;
  m_fd = -1;
  return fd;
}

// For uid 1000 the result is "/tmp/mirvak-1000-" followed by 24 hex digits and "/broker.sock".
// Canonicalising first makes symbolic links to one state directory share one socket.
Result<std::string> socket_path(const std::string& state_dir) {
  const std::string resolved = TRY(canonical(state_dir));
  const std::string digest = sha256_hex(resolved);
  const std::string dir = "/tmp/mirvak-" + std::to_string(::getuid()) + "-" + digest.substr(0, 24);
  TRY(private_dir(dir));
  return join_path(dir, "broker.sock");
}

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path of sizeof sun_path bytes or more leaves no room for the terminating NUL that memcpy
  // copies.
  if (path.size() >= sizeof address.sun_path) return os_error(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

Result<UniqueFd> connect_socket(const std::string& path) {
  const sockaddr_un address = TRY(socket_address(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return last_os_error();
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return last_os_error();
  }
  return fd;
}

Result<void> set_receive_limit(int fd, std::chrono::seconds limit) {
  return set_limit(fd, SO_RCVTIMEO, limit);
}

Result<void> set_send_limit(int fd, std::chrono::seconds limit) {
  return set_limit(fd, SO_SNDTIMEO, limit);
}

Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of SIGPIPE; partial sends are
    // resumed from where they stopped.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_line(int fd, std::size_t limit) {
  std::string line;
  char buffer[8192];
  while (line.size() < limit) {
    // Each receive asks for no more than the room left, so with a limit of 8193 at most 8193 bytes
    // are taken, nothing past the limit is consumed, and the loop ends without waiting for more
    // data.
    const std::size_t want = std::min(sizeof buffer, limit - line.size());
    const ssize_t n = ::recv(fd, buffer, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    // One connection carries one line each way, so whatever follows the LF is dropped.
    const void* lf = std::memchr(buffer, '\n', static_cast<std::size_t>(n));
    if (lf) {
      line.append(buffer, static_cast<std::size_t>(static_cast<const char*>(lf) - buffer) + 1);
      break;
    }
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return line;
}

Result<Json> read_frame(int fd) {
  // Reading one byte more than allowed makes an over-long line visible: 8192 bytes with their LF
  // pass, while 8193 bytes fail.
  const std::string line = TRY(read_line(fd, request_limit + 1));
  TRY(check_utf8(line));
  // End of stream before a LF, including an empty stream, leaves the line without its LF and fails
  // here.
  if (line.size() > request_limit || !line.ends_with('\n')) {
    return error("invalid request frame");
  }
  return parse_json(line);
}

Result<std::string> string_field(const Json& value, std::string_view name) {
  if (value.is_object()) {
    const auto member = value.find(name);
    // An absent member, a non-string member or a value that is not an object all give the same
    // error.
    if (member != value.end() && member->is_string()) return member->get<std::string>();
  }
  return error("invalid protocol field");
}

Result<Json> rpc(const std::string& state_dir, const Json& request) {
  const std::string path = TRY(socket_path(state_dir));
  UniqueFd fd = TRY(connect_socket(path));
  TRY(set_receive_limit(fd.get(), rpc_receive_limit));
  // A refused peer is answered before its request is read, and the broker closes at once,
  // so this write may fail with a broken pipe while the refusal already waits to be read.
  // The answer decides; the write's failure is reported only when there is none.
  const Result<void> sent = send_all(fd.get(), compact(request) + "\n");
  const Result<std::string> read = read_line(fd.get(), response_limit + 1);
  // Only when the send failed and no answer line came back does the send's error decide.
  if (!sent && (!read || read->empty())) return sent.error();
  const std::string line = TRY(read);
  TRY(check_utf8(line));
  // As with requests, reading one extra byte lets an over-long response be detected; a final line
  // without LF at end of stream is still accepted.
  if (line.size() > response_limit) return error("broker response too large");
  const Json answer = TRY(parse_json(line));
  if (answer.is_object()) {
    const auto ok = answer.find("ok");
    if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
      const auto result = answer.find("result");
      // A success answer without "result" yields JSON null.
      return result == answer.end() ? Json(nullptr) : *result;
    }
    const auto message = answer.find("error");
    if (message != answer.end() && message->is_string()) {
      return error(message->get<std::string>());
    }
  }
  // Reached when the answer is not an object, "ok" is not the boolean true and "error" is absent
  // or not a string.
  return error("broker rejected request");
}
