// Implementation of the setup test fixtures (a *_test.cc so it links only into the tests).
#include "cli/setup_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "cli/cloud.h"

extern char** environ;

namespace {

// The first line the child writes, waiting at most ten seconds for it.
std::string first_line(int fd) {
  // Reads until a newline arrives. A poll timeout, end of file or a read error stops early and
  // returns whatever was read, possibly nothing.
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10'000) <= 0) break;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read goes back to poll and tries again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

ControlPlane::ControlPlane(const TempDir& dir, std::string_view admin_token)
    : m_token(admin_token) {
  write_file(dir / "admin.token", admin_token, 0600);
  int out[2];
  // O_CLOEXEC keeps both ends out of the child, but dup2 gives the child a copy of the write end
  // as standard output without that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string program = MIRVAK_CONTROL_PLANE;
  const std::string db = dir / "cp.sqlite";
  const std::string token_file = dir / "admin.token";
  std::vector<const char*> argv = {
      program.c_str(), "--listen",           "127.0.0.1:0",      "--db",
      db.c_str(),      "--admin-token-file", token_file.c_str(), nullptr};
  // Listening on port 0 lets the control plane pick a free port, which its first output line
  // reports.
  const int rc = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr,
                               const_cast<char**>(argv.data()), environ);
  // After the spawn, the parent closes its copy of the write end, so a child that exits early
  // gives end of file instead of the full timeout.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start the control plane");
  }
  const std::string line = first_line(out[0]);
  ::close(out[0]);
  constexpr std::string_view prefix = "listening on ";
  // An unexpected first line is recorded as a test failure, not thrown, and m_url stays empty.
  if (!line.starts_with(prefix)) {
    ADD_FAILURE() << "control plane said: " << line;
    return;
  }
  m_url = line.substr(prefix.size());
}

ControlPlane::~ControlPlane() {
  // There is nothing to stop when no child was recorded.
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  int status = 0;
  // Waits until the child has exited so it is reaped, retrying only when interrupted.
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Json ControlPlane::overview() const {
  // Uses the program's own client with the fixture's token, so the answer is what the control
  // plane stored. Any failure throws.
  auto cloud = Cloud::create(m_url, SecretText::copy_of(m_token));
  if (!cloud) throw std::runtime_error(cloud.error().message);
  auto answer = cloud->request("GET", "/v1/admin/overview");
  if (!answer) throw std::runtime_error(answer.error().message);
  return answer->to_json();
}

// The script's case arms are the only operations it knows, and the lines it appends to "log" are
// what the tests compare.
FakeGuard::FakeGuard(const TempDir& dir) : m_dir(dir / "guard-files"), m_path(dir / "guard") {
  ::mkdir(m_dir.c_str(), 0700);
  ::mkdir((m_dir + "/keys").c_str(), 0700);
  // The guard runs with an empty environment: every program is named by its full path.
  write_file(m_path, "#!/bin/sh\ng='" + m_dir + "'\n" + R"(case "$1" in
  approve)
    printf '%s' "$2" > "$g/approve.arg"
    echo approve >> "$g/log"
    [ -e "$g/refuse" ] && exit 1
    echo approved ;;
  ensure-key)
    echo "ensure-key $2" >> "$g/log"
    if [ -e "$g/keys/$2" ]; then echo exists; exit 0; fi
    /usr/bin/head -c 32 /dev/urandom > "$g/keys/$2" || exit 1
    echo created ;;
  read-key)
    echo "read-key $2" >> "$g/log"
    if [ -e "$g/fail-read-once" ]; then /bin/rm "$g/fail-read-once"; exit 1; fi
    /bin/cat "$g/keys/$2" ;;
  input-secret|choose-file|choose-directory)
    echo "$1 $2" >> "$g/log"
    [ -e "$g/answer" ] || exit 1
    /bin/cat "$g/answer" ;;
  *)
    echo "$1 $2" >> "$g/log"
    exit 1 ;;
esac
)",
             0755);
}

std::string FakeGuard::log() const {
  return slurp(m_dir + "/log");
}
std::string FakeGuard::approval_text() const {
  return slurp(m_dir + "/approve.arg");
}
// answer, refuse and fail_next_key_read only create files that the script checks on each call.
// Unlinking "answer" makes the next dialog fail as cancelled.
void FakeGuard::answer(std::string_view bytes) const {
  write_file(m_dir + "/answer", bytes, 0600);
}
void FakeGuard::refuse() const {
  write_file(m_dir + "/refuse", "", 0600);
}
void FakeGuard::fail_next_key_read() const {
  write_file(m_dir + "/fail-read-once", "", 0600);
}
std::string FakeGuard::key(std::string_view item) const {
  return slurp(m_dir + "/keys/" + std::string(item));
}
