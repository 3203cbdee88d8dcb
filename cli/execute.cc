#include "cli/execute.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <semaphore>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/spawn.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPath = "/usr/bin:/bin:/usr/sbin:/sbin";
constexpr std::string_view kLang = "en_US.UTF-8";
constexpr std::chrono::milliseconds kPoll{30};
constexpr std::size_t kReadSize = 8192;
constexpr std::size_t kKeep = 262144;
constexpr std::string_view kWithheld = "[output withheld: limit exceeded]\n";
// How long the streams may stay open once the child has ended and its group was killed. Only
// a process that left the group (setsid) can hold a pipe open that long; the run then ends
// with what was read so far instead of waiting on it without bound.
constexpr std::chrono::seconds kDrainBound{2};

// The child, from its start until it is reaped. Whatever path leaves `execute`, the group is
// killed and the child reaped before the pid can name anything else.
class Child {
 public:
  explicit Child(pid_t pid) : m_pid(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!m_reaped) {
      kill_group();
      reap();
    }
  }

  // SIGKILL to the whole group. Only sent while the child is unreaped: its pid, and so the
  // group id, cannot belong to anyone else until then.
  void kill_group() const { static_cast<void>(::kill(-m_pid, SIGKILL)); }

  // Whether the child has ended, without blocking and without reaping it.
  Result<std::optional<siginfo_t>> ended() const {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        return info.si_pid == m_pid ? std::optional<siginfo_t>(info) : std::nullopt;
      if (errno != EINTR) return last_os_error();
    }
  }

  // Waits until the child has ended, without reaping it.
  Result<siginfo_t> wait_ended() const {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) == 0) return info;
      if (errno != EINTR) return last_os_error();
    }
  }

  void reap() {
    while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
  }

 private:
  pid_t m_pid;
  bool m_reaped = false;
};

// The two reader threads. Each owns its pipe's read end and its result slot here; the
// calling thread reads a slot only after joining its thread, and every thread is joined
// before this object (and the memory it reads into) goes away, so nothing is shared while
// they run and no reader outlives the run.
class Readers {
 public:
  Readers() = default;
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers() {
    stop();
    join();
  }

  // The pipe whose closing tells the readers to stop.
  Result<void> prepare() {
    Pipe stop = TRY(make_pipe());
    m_stop_read = std::move(stop.read);
    m_stop_write = std::move(stop.write);
    return {};
  }

  // Starts the reader of standard output, then the one of standard error. A reader that
  // cannot start means no run: the error is returned and the caller ends the child.
  Result<void> start(UniqueFd out, UniqueFd err) {
    m_slots[0].fd = std::move(out);
    m_slots[1].fd = std::move(err);
    for (Slot& slot : m_slots) {
      try {
        slot.thread = std::thread(&Readers::run, this, std::ref(slot));
      } catch (const std::system_error& failure) {
        return os_error(failure.code().value());
      }
    }
    return {};
  }

  // Gives the readers until `deadline` to reach the end of their streams, then stops those
  // still reading and joins both.
  void finish(Clock::time_point deadline) {
    for (const Slot& slot : m_slots)
      if (slot.thread.joinable()) static_cast<void>(m_done.try_acquire_until(deadline));
    stop();
    join();
  }

  // The result of a joined reader: its failure, `abnormal` when it ended by an exception.
  Result<Collected> take(std::size_t index, std::string_view abnormal) {
    Slot& slot = m_slots[index];
    if (!slot.result) return error(abnormal);
    return std::move(*slot.result);
  }

 private:
  struct Slot {
    UniqueFd fd;
    std::optional<Result<Collected>> result;
    std::thread thread;
  };

  void run(Slot& slot) {
    try {
      slot.result = collect(slot.fd.get(), m_stop_read.get());
    } catch (...) {
      slot.result.reset();
    }
    m_done.release();
  }

  // Closing the write end wakes every reader still waiting for data.
  void stop() { m_stop_write.reset(); }

  void join() {
    for (Slot& slot : m_slots)
      if (slot.thread.joinable()) slot.thread.join();
  }

  UniqueFd m_stop_read;
  UniqueFd m_stop_write;
  std::counting_semaphore<2> m_done{0};
  std::array<Slot, 2> m_slots;
};

struct Status {
  siginfo_t info{};
  bool timed_out = false;
};

// Polls the child every 30 ms until it ends, or kills its group once strictly more than
// `limit` has passed and waits for it. The child is not reaped here.
Result<Status> wait_for(const Child& child, std::chrono::seconds limit) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    const std::optional<siginfo_t> ended = TRY(child.ended());
    if (ended) return Status{*ended, false};
    if (Clock::now() - start > limit) {
      child.kill_group();
      return Status{TRY(child.wait_ended()), true};
    }
    std::this_thread::sleep_for(kPoll);
  }
}

std::chrono::seconds limit_of(std::uint64_t timeout_secs) {
  // Validation keeps the limit at 300 seconds; this only keeps the conversion defined.
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(timeout_secs, kLongest)));
}

}  // namespace

Result<Collected> collect(int fd, int stop_fd) {
  Collected collected;
  collected.kept = SecretBytes::with_capacity(kReadSize);
  std::uint8_t buffer[kReadSize];
  struct Wipe {
    std::uint8_t* data;
    ~Wipe() { secure_wipe(data, kReadSize); }
  } wipe{buffer};

  for (;;) {
    if (stop_fd >= 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return last_os_error();
      }
      // Stopping wins over more data: a writer that never pauses must not keep us here.
      if (fds[1].revents != 0) {
        collected.ended = false;
        return collected;
      }
    }
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (count == 0) return collected;
    const auto read_count = static_cast<std::size_t>(count);
    const std::size_t room = kKeep - collected.kept.size();
    collected.kept.append(buffer, std::min(read_count, room));
    if (read_count > room) collected.dropped = true;
  }
}

Result<Outcome> execute(const Policy& policy, const SecretEnv& secrets,
                        const std::string& scratch_dir) {
  ChildEnvironment environment;
  environment.set("PATH", kPath);
  environment.set("HOME", scratch_dir);
  environment.set("TMPDIR", scratch_dir);
  environment.set("LANG", kLang);
  for (const auto& [name, value] : secrets) environment.set(name, value.view());

  Pipe out = TRY(make_pipe());
  Pipe err = TRY(make_pipe());
  Readers readers;
  TRY(readers.prepare());

  ChildSpec launch;
  launch.program = policy.executable;
  launch.args = policy.args;
  launch.directory = policy.workspace;
  launch.stdout_fd = out.write.get();
  launch.stderr_fd = err.write.get();
  launch.group = ProcessGroup::New;
  Child child(TRY(spawn_child(launch, environment)));
  // Our copies of the write ends would keep the streams from ever ending.
  out.write.reset();
  err.write.reset();

  // On a failed start `child` kills the group and reaps, and `readers` stops and joins the
  // reader that did start, as both go out of scope.
  TRY(readers.start(std::move(out.read), std::move(err.read)));

  // When querying or waiting fails the group is killed all the same, and the run ends with
  // that error once the child is reaped.
  const Result<Status> status = wait_for(child, limit_of(policy.timeout_secs));
  // The child is not reaped yet, so its group id cannot name anyone else's group: this ends
  // whatever it left running there (or, after a failed query, the child itself), and the
  // pipes reach their end.
  child.kill_group();
  child.reap();
  readers.finish(Clock::now() + kDrainBound);
  if (!status) return status.error();

  Collected stdout_part = TRY(readers.take(0, "stdout reader failed"));
  Collected stderr_part = TRY(readers.take(1, "stderr reader failed"));

  Outcome outcome;
  outcome.timed_out = status->timed_out;
  if (status->info.si_code == CLD_EXITED) outcome.exit_code = status->info.si_status;
  if (stdout_part.dropped || stderr_part.dropped) {
    // None of the output is shown, so there is nothing to redact.
    outcome.output = kWithheld;
    return outcome;
  }
  SecretText joined = decode_utf8(stdout_part.kept.bytes());
  const SecretText stderr_text = decode_utf8(stderr_part.kept.bytes());
  joined.append(stderr_text.view());
  outcome.output = redact(std::move(joined), secrets);
  return outcome;
}
