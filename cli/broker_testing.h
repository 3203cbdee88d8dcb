// Fixtures for tests that run a real broker: an enrolled state directory and the broker
// as a child process that is killed and reaped when the test ends.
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
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/state.h"
#include "cli/wire.h"
#include "common/digest.h"

extern char** environ;

// Writes config.json (0600) enrolling `cli` (by its canonical path and digest) for device
// "dev" with the given control plane and guard.
inline Config enrol(const std::string& state_dir, const std::string& cli,
                    const std::string& api = "http://127.0.0.1:9",
                    const std::string& guard_path = "/nonexistent/guard",
                    const std::string& guard_digest = std::string(64, '0')) {
  Config config;
  config.api = api;
  config.device_id = "dev";
  config.guard = guard_path;
  config.guard_sha256 = guard_digest;
  config.cli = std::filesystem::canonical(cli);
  config.cli_sha256 = *hash(config.cli);
  std::filesystem::remove(state_dir + "/config.json");
  EXPECT_TRUE(save(state_dir + "/config.json", config_json(config)).has_value());
  return config;
}

// `mirvak --state DIR broker` running in the background.
class BrokerProcess {
 public:
  BrokerProcess(const std::string& mirvak, const std::string& state_dir) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> args = {mirvak, "--state", state_dir, "broker"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&m_pid, mirvak.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("spawn");
    m_err = err[0];
    // The first line tells whether it listens; a failed start writes its message and exits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!m_first_line.ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
      pollfd p{m_err, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(m_err, &c, 1) != 1) break;
      m_first_line.push_back(c);
    }
  }
  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;
  ~BrokerProcess() {
    kill();
    if (m_err >= 0) ::close(m_err);
  }

  const std::string& first_line() const { return m_first_line; }

  // Kills it (if still running) and returns the wait status.
  int kill() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      while (::waitpid(m_pid, &m_status, 0) < 0 && errno == EINTR) {
      }
      m_pid = -1;
    }
    return m_status;
  }

  // The exit status once it has ended by itself, waiting at most `limit`.
  std::optional<int> exit_status(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_pid > 0) {
      const pid_t done = ::waitpid(m_pid, &m_status, WNOHANG);
      if (done == m_pid) {
        m_pid = -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      ::usleep(10'000);
    }
    if (WIFEXITED(m_status)) return WEXITSTATUS(m_status);
    return 128 + WTERMSIG(m_status);
  }

  bool running() { return m_pid > 0 && ::waitpid(m_pid, &m_status, WNOHANG) == 0; }

 private:
  pid_t m_pid = -1;
  int m_err = -1;
  int m_status = 0;
  std::string m_first_line;
};

// Removes the socket directory that a state directory's broker and clients create in /tmp.
class SocketDirCleaner {
 public:
  explicit SocketDirCleaner(std::string state_dir) : m_state(std::move(state_dir)) {}
  ~SocketDirCleaner() {
    const auto path = socket_path(m_state);
    std::error_code ignored;
    if (path) std::filesystem::remove_all(std::filesystem::path(*path).parent_path(), ignored);
  }

 private:
  std::string m_state;
};
