// Starting a child program: the path as given with no search and no shell, an environment
// built from nothing, and none of our descriptors except the ones handed over.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "common/secret.h"

// An owned descriptor, closed when released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return m_fd; }
  void reset();

 private:
  int m_fd = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose two ends are close-on-exec and numbered 3 or above, so either can be handed
// to a child as one of its standard streams. Fails with the operating system's error.
Result<Pipe> make_pipe();

// A child's environment. Entries may carry secrets, so each lives in a wiping buffer.
class ChildEnvironment {
 public:
  // Sets NAME=value. A name set before keeps its place and takes the new value, so the
  // environment never holds a name twice.
  void set(std::string_view name, std::string_view value);
  // The "NAME=value" entries in order, ended by a null pointer; valid until the next set.
  std::vector<char*> pointers() const;

 private:
  std::vector<SecretText> m_entries;  // each "NAME=value" followed by a NUL
};

enum class ProcessGroup { Inherit, New };

struct ChildSpec {
  std::string program;            // absolute path, run as it is
  std::vector<std::string> args;  // the arguments after the program name, each passed whole
  std::string directory;          // working directory; empty keeps ours
  int stdout_fd = -1;             // 3 or above; -1 is the null device
  int stderr_fd = -1;             // 3 or above; -1 is the null device
  ProcessGroup group = ProcessGroup::Inherit;
};

// Starts the program with standard input on the null device, default signal dispositions,
// an empty signal mask and every descriptor other than the three standard ones closed; with
// ProcessGroup::New it leads a new group whose id is its process id, in place before this
// returns. Returns the process id. Fails with the operating system's error when the child
// cannot be started (an executable that is missing or cannot run, a missing directory), and
// with "Bad file descriptor (os error 9)" for an output descriptor below 3.
Result<pid_t> spawn_child(const ChildSpec& launch, const ChildEnvironment& environment);
