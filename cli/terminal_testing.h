// A pseudo-terminal for tests of hidden prompts: a child process runs the code under test
// with the terminal as its standard streams and controlling terminal; the test types.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

class Terminal {
 public:
  // Runs `body` in a child on a new terminal. What it writes to `report` (its argument)
  // comes back from finish(); its return value is its exit status.
  explicit Terminal(const std::function<int(int report)>& body) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    m_pid = ::forkpty(&m_master, nullptr, nullptr, nullptr);
    if (m_pid == 0) {
      ::close(ends[0]);
      ::_exit(body(ends[1]));
    }
    ::close(ends[1]);
    m_report = ends[0];
    if (m_pid < 0) ADD_FAILURE() << "forkpty failed";
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      finish();
    }
    if (m_master >= 0) ::close(m_master);
    if (m_report >= 0) ::close(m_report);
  }

  pid_t pid() const { return m_pid; }
  int master() const { return m_master; }
  // Everything the child showed on the terminal so far.
  const std::string& screen() const { return m_screen; }

  // Reads the terminal until `text` has appeared (or a few seconds passed).
  bool wait_for(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_screen.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd entry{m_master, POLLIN, 0};
      if (::poll(&entry, 1, 50) > 0) read_screen();
    }
    return true;
  }

  // Types `bytes` in one go where the terminal takes them, reading its output meanwhile.
  void type(std::string_view bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!bytes.empty()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "terminal does not take input";
        return;
      }
      const ssize_t n = ::write(m_master, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      pollfd entries[] = {{m_master, POLLOUT, 0}};
      ::poll(entries, 1, 20);
      read_screen();
    }
  }

  // Waits for the child to end; returns what it reported. `status()` then holds its wait
  // status.
  std::string finish() {
    std::string report;
    char chunk[4096];
    for (;;) {
      pollfd entries[] = {{m_report, POLLIN, 0}, {m_master, POLLIN, 0}};
      if (::poll(entries, 2, 100) < 0 && errno != EINTR) break;
      if (entries[1].revents & POLLIN) read_screen();
      if (entries[0].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(m_report, chunk, sizeof chunk);
        if (n <= 0) break;
        report.append(chunk, static_cast<std::size_t>(n));
      }
    }
    if (m_pid > 0) {
      while (::waitpid(m_pid, &m_status, 0) < 0 && errno == EINTR) {
      }
      m_pid = -1;
    }
    read_screen();
    return report;
  }
  int status() const { return m_status; }

 private:
  void read_screen() {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(m_master, chunk, sizeof chunk);
      if (n <= 0) return;
      m_screen.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t m_pid = -1;
  int m_master = -1;
  int m_report = -1;
  int m_status = 0;
  std::string m_screen;
};

inline void report_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}
