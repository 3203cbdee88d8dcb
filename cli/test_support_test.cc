// Implementation of the shared test fixtures (kept in a *_test.cc so it links only into
// the test binary).
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cli/test_support.h"

// The C runtime's process environment; run_program hands it to the child unchanged.
extern char** environ;

// mkdtemp rewrites the trailing XXXXXX in place and creates the directory with mode 0700, which is
// why the pattern is a writable array and not a string literal.
TempDir::TempDir() {
  char pattern[] = "/tmp/mirvak-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

// Removal errors are dropped because a destructor must not throw; a directory a test already
// deleted is not an error here.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::operator/(std::string_view name) const { return m_path + "/" + std::string(name); }

// Opening with trunc replaces an existing file's content; the chmod afterwards sets exactly
// `mode`, whether the file is new or existed, and whatever the umask is.
void write_file(const std::string& path, std::string_view content, unsigned mode) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  file.close();
  ::chmod(path.c_str(), mode);
}

std::string slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream buffer;
  buffer << file.rdbuf();
  return buffer.str();
}

namespace {

// Reads until end of stream or a read error, retrying reads cut short by a signal, then closes the
// descriptor; it returns everything received.
std::string drain(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                std::string_view input, const std::string& cwd) {
  // A child that exits without reading its input must fail the write, not the test binary.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // The ends are close-on-exec so the child keeps only the copies placed on 0, 1 and 2; otherwise
  // a stray write end of the input pipe in the child would keep its stdin from ever reaching end
  // of stream.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The directory change happens in the child only; the test process keeps its own working
  // directory.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The argument vector is the program path followed by `args`, ended by a null pointer; the
  // strings stay alive in the caller until posix_spawn returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so `program` must be a path to the file.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + std::string(std::strerror(rc)));
  // Input is fed from its own thread: a child that writes a lot before reading would otherwise
  // fill its output pipe while this thread is blocked writing. A failed write, such as the child
  // having exited, just stops the feeding.
  std::thread writer([fd = in[1], input] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  ProgramRun result;
  // Standard error drains on a second thread while this one drains standard output, so neither
  // pipe filling up can stall the child.
  std::thread err_reader([&] { result.err = drain(err[0]); });
  result.out = drain(out[0]);
  err_reader.join();
  writer.join();
  int status = 0;
  // The child is reaped only after both pipes reached end of stream; the wait is retried when a
  // signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A normal exit gives its code; death by a signal gives 128 plus the signal number, so SIGKILL
  // (9) becomes 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}
