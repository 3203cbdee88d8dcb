#include "cli/guard_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cli/files.h"
#include "cli/spawn.h"
#include "cli/state.h"
#include "common/digest.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds poll_interval{30};
constexpr std::size_t key_size = 32;

constexpr std::string_view guard_changed = "native guard changed; re-enrollment required";
constexpr std::string_view guard_failed = "Keychain operation or local user approval failed";
constexpr std::string_view guard_timed_out = "native user confirmation timed out";

// A started guard that has not been reaped yet. Leaving a scope early (a failed poll or
// wait) still kills and reaps it, so no guard outlives the call.
class Child {
 public:
  explicit Child(pid_t pid) : m_pid(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid() const { return m_pid; }
  void reaped() { m_pid = -1; }

 private:
  pid_t m_pid;
};

// The pinned file, at the pinned path, or nothing runs.
Result<void> verify(const Config& config) {
  const std::string digest = TRY(hash(config.guard));
  if (digest != config.guard_sha256) return error(guard_changed);
  const std::string resolved = TRY(canonical(config.guard));
  if (resolved != config.guard) return error(guard_changed);
  return {};
}

enum class Drained { open, closed };

// Reads whatever the pipe holds now without blocking.
Result<Drained> drain(int fd, SecretBytes& out) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    secure_wipe(chunk, sizeof chunk);
    if (n == 0) return Drained::closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Drained::open;
    return last_os_error();
  }
}

// Waits until `until`, reading the pipe meanwhile so that a guard writing more than a pipe
// holds is never stuck on a full pipe.
Result<void> wait_reading(UniqueFd& pipe, SecretBytes& out, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return {};
    if (pipe.get() < 0) {
      ::usleep(static_cast<useconds_t>(left) * 1000);
      return {};
    }
    pollfd entry{pipe.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (ready > 0 && TRY(drain(pipe.get(), out)) == Drained::closed) pipe.reset();
  }
}

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

Result<SecretBytes> guard(const Config& config, std::string_view operation,
                          std::string_view argument) {
  return guard(config, operation, argument, guard_time_limit);
}

Result<SecretBytes> guard(const Config& config, std::string_view operation,
                          std::string_view argument, std::chrono::milliseconds limit) {
  TRY(verify(config));
  // An argument is handed over as a C string; a NUL inside would silently cut what the
  // guard shows (an approval text, say), so such an argument never reaches it.
  if (holds_nul(operation) || holds_nul(argument)) return error("guard argument holds a NUL byte");

  Pipe pipe = TRY(make_pipe());
  UniqueFd& reader = pipe.read;
  ChildSpec launch;
  launch.program = config.guard;
  launch.args = {std::string(operation), std::string(argument)};
  launch.stdout_fd = pipe.write.get();
  const pid_t pid = TRY(spawn_child(launch, ChildEnvironment()));
  Child child(pid);
  const auto started = Clock::now();
  pipe.write.reset();

  const int flags = ::fcntl(reader.get(), F_GETFL);
  if (flags < 0 || ::fcntl(reader.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return last_os_error();
  }

  SecretBytes out;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child.pid(), &status, WNOHANG);
    if (done < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (done == child.pid()) {
      child.reaped();
      // Everything the guard wrote is in the pipe by now; a descendant that still holds
      // the pipe open cannot make us wait, because the rest is read without blocking.
      if (reader.get() >= 0) TRY(drain(reader.get(), out));
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
      return error(guard_failed);
    }
    if (Clock::now() - started > limit) {
      const pid_t victim = child.pid();
      if (::kill(victim, SIGKILL) != 0) return last_os_error();
      while (::waitpid(victim, &status, 0) < 0) {
        if (errno != EINTR) return last_os_error();
      }
      child.reaped();
      return error(guard_timed_out);
    }
    TRY(wait_reading(reader, out, Clock::now() + poll_interval));
  }
}

Result<SecretBytes> guard_key(const Config& config, std::string_view role) {
  std::string item = config.device_id;
  item += '-';
  item += role;
  SecretBytes key = TRY(guard(config, "read-key", item));
  if (key.size() != key_size) return error("invalid Keychain key");
  return key;
}
