// The reference control plane as a process on 127.0.0.1 for the tests of enrolment, the
// administrative commands and sessions; stopped when the object goes away.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "cli/test_support.h"

// The constructor writes the admin token with mode 0600, then starts the control plane on port 0
// with its stdout sent to a pipe. It takes the origin from the first line the process prints,
// "listening on ORIGIN". Each setup failure is recorded with ADD_FAILURE and leaves origin empty.
class ControlPlaneProcess {
 public:
  ControlPlaneProcess() {
    write_file(m_dir / "admin.token", admin_token(), 0600);
    int ends[2];
    // With O_CLOEXEC the child keeps only the dup2 copy as its stdout, since dup2 clears that flag
    // on the new descriptor.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    m_output = ends[0];
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    const std::string program = MIRVAK_CONTROL_PLANE;
    const std::string db = m_dir / "cp.sqlite";
    const std::string token = m_dir / "admin.token";
    const char* argv[] = {program.c_str(), "--listen",           "127.0.0.1:0", "--db",
                          db.c_str(),      "--admin-token-file", token.c_str(), nullptr};
    // The child starts with an empty environment.
    const char* envp[] = {nullptr};
    const int rc = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr,
                                 const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (rc != 0) {
      m_pid = -1;
      ADD_FAILURE() << "cannot start " << program;
      return;
    }
    // The parent's write end is already closed, so if the child exits, read returns 0 and the wait
    // ends early.
    const std::string line = first_line();
    const std::string prefix = "listening on ";
    if (!line.starts_with(prefix)) {
      ADD_FAILURE() << "control plane said: " << line;
      return;
    }
    m_origin = line.substr(prefix.size());
  }
  ControlPlaneProcess(const ControlPlaneProcess&) = delete;
  ControlPlaneProcess& operator=(const ControlPlaneProcess&) = delete;
  // SIGTERM, then a wait that retries on EINTR until the child is reaped.
  ~ControlPlaneProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int status = 0;
      while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (m_output >= 0) ::close(m_output);
  }

  // "http://127.0.0.1:PORT"
  const std::string& origin() const { return m_origin; }
  static std::string admin_token() { return "test-admin-token-0123456789abcdef0123456789"; }

 private:
  // Reads one byte at a time, so nothing after the first line is consumed. It polls in 100 ms
  // steps for up to 20 seconds and stops on end of file or a read error.
  std::string first_line() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!line.ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{m_output, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      char c = 0;
      if (::read(m_output, &c, 1) != 1) break;
      line.push_back(c);
    }
    if (line.ends_with('\n')) line.pop_back();
    return line;
  }

  TempDir m_dir;
  pid_t m_pid = -1;
  int m_output = -1;
  std::string m_origin;
};
