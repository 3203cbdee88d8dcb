#if defined(__linux__)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/spawn.h"

namespace {

// The attribute and action objects own allocations; these release them on every path.
struct Attributes {
  posix_spawnattr_t value;
  int init = posix_spawnattr_init(&value);
  ~Attributes() {
    if (init == 0) posix_spawnattr_destroy(&value);
  }
};

struct Actions {
  posix_spawn_file_actions_t value;
  int init = posix_spawn_file_actions_init(&value);
  ~Actions() {
    if (init == 0) posix_spawn_file_actions_destroy(&value);
  }
};

// glibc keeps its own signals (32 up to SIGRTMIN) out of every set that sigfillset builds and
// refuses them in sigaddset, and its posix_spawn then leaves them ignored in the child. They are
// added bit by bit, so the program starts with no signal ignored at all.
void add_reserved_signals(sigset_t& set) {
  constexpr int kBits = 8 * sizeof set.__val[0];
  for (int sig = 32; sig < SIGRTMIN; ++sig)
    set.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
}

// Moves a descriptor above the standard three, where a child's own streams go.
Result<UniqueFd> above_standard(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return last_os_error();
  return UniqueFd(moved);
}

int attach_output(Actions& actions, int fd, int target) {
  if (fd < 0)
    return posix_spawn_file_actions_addopen(&actions.value, target, "/dev/null", O_WRONLY, 0);
  return posix_spawn_file_actions_adddup2(&actions.value, fd, target);
}

}  // namespace

void UniqueFd::reset() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_os_error();
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  Pipe pipe;
  pipe.read = TRY(above_standard(std::move(read_end)));
  pipe.write = TRY(above_standard(std::move(write_end)));
  return pipe;
}

void ChildEnvironment::set(std::string_view name, std::string_view value) {
  SecretText entry = SecretText::with_capacity(name.size() + value.size() + 2);
  entry.append(name);
  entry.push_back('=');
  entry.append(value);
  entry.push_back('\0');
  for (SecretText& existing : m_entries) {
    const std::string_view text = existing.view();
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
      existing = std::move(entry);
      return;
    }
  }
  m_entries.push_back(std::move(entry));
}

std::vector<char*> ChildEnvironment::pointers() const {
  std::vector<char*> result;
  result.reserve(m_entries.size() + 1);
  // posix_spawn takes `char* const[]` but never writes through it.
  for (const SecretText& entry : m_entries)
    result.push_back(const_cast<char*>(reinterpret_cast<const char*>(entry.data())));
  result.push_back(nullptr);
  return result;
}

Result<pid_t> spawn_child(const ChildSpec& launch, const ChildEnvironment& environment) {
  // A descriptor below 3 would be overwritten by another standard stream before it is copied.
  if ((launch.stdout_fd >= 0 && launch.stdout_fd < 3) || (launch.stderr_fd >= 0 && launch.stderr_fd < 3))
    return os_error(EBADF);

  Attributes attributes;
  if (attributes.init != 0) return os_error(attributes.init);
  Actions actions;
  if (actions.init != 0) return os_error(actions.init);

  // Whatever we ignore or block (a broker ignores SIGPIPE, for one) must not reach the
  // program: every signal goes back to its default and nothing stays blocked.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  add_reserved_signals(all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  int rc = posix_spawnattr_setsigdefault(&attributes.value, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes.value, &none);
  if (rc == 0 && launch.group == ProcessGroup::New) {
    flags |= POSIX_SPAWN_SETPGROUP;
    rc = posix_spawnattr_setpgroup(&attributes.value, 0);
  }
  if (rc == 0) rc = posix_spawnattr_setflags(&attributes.value, flags);

  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = attach_output(actions, launch.stdout_fd, 1);
  if (rc == 0) rc = attach_output(actions, launch.stderr_fd, 2);
  if (rc == 0 && !launch.directory.empty())
    rc = posix_spawn_file_actions_addchdir_np(&actions.value, launch.directory.c_str());
  // Our descriptors are close-on-exec already; closing the rest as well also covers one
  // opened without the flag by a library, so no secret or socket reaches the program.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);
  if (rc != 0) return os_error(rc);

  std::vector<char*> argv;
  argv.reserve(launch.args.size() + 2);
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const std::string& arg : launch.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::vector<char*> envp = environment.pointers();

  pid_t pid = -1;
  rc = posix_spawn(&pid, launch.program.c_str(), &actions.value, &attributes.value, argv.data(),
                   envp.data());
  if (rc != 0) return os_error(rc);
  return pid;
}

#endif
