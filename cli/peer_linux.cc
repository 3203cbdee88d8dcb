#if defined(__linux__)

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cli/files.h"
#include "cli/peer.h"
#include "cli/state.h"
#include "common/digest.h"
#include "common/utf8.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace {

class PidFd {
 public:
  explicit PidFd(int fd) : m_fd(fd) {}
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  ~PidFd() {
    if (m_fd >= 0) ::close(m_fd);
  }

  // False only when the pinned process is known to have ended; without a pidfd (older
  // kernels) there is nothing to ask.
  bool alive() const {
    if (m_fd < 0) return true;
    return ::syscall(SYS_pidfd_send_signal, m_fd, 0, nullptr, 0) == 0;
  }

 private:
  int m_fd;
};

}  // namespace

Result<void> peer(int fd, const Config& config) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  const bool have = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
                    size == sizeof credentials;
  if (!have || credentials.uid != ::getuid()) return error("peer UID denied");
  if (credentials.pid <= 0) return error("peer PID unavailable");

  // The pidfd holds on to the connecting process itself, so a process id reused after the
  // client ended can never lend its executable to the check below.
  int pidfd = -1;
  socklen_t pidfd_size = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfd_size) != 0) pidfd = -1;
  const PidFd pinned(pidfd);

  char buffer[4096] = {};
  const std::string link = "/proc/" + std::to_string(credentials.pid) + "/exe";
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (length < 1 || !pinned.alive()) return error("peer executable unavailable");
  const std::string reported(buffer, static_cast<std::size_t>(length));
  const std::string path = reported.substr(0, reported.find('\0'));
  TRY(check_utf8(path));

  // An executable replaced on disk reads as "PATH (deleted)", which does not resolve: that
  // failure is the answer.
  const std::string resolved = TRY(canonical(path));
  if (resolved != config.cli) return error("peer executable denied");
  const std::string digest = TRY(hash(config.cli));
  if (digest != config.cli_sha256) return error("peer executable denied");
  return {};
}

#endif
