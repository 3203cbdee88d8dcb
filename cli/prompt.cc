#include "cli/prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <optional>

#include "cli/cloud.h"
#include "cli/state.h"

namespace {

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t handled_count = std::size(handled_signals);

// What the signal handler needs to put the terminal back. Only one prompt runs at a time.
int g_tty = -1;
termios g_saved{};
volatile sig_atomic_t g_hidden = 0;
struct sigaction g_previous[handled_count];

std::size_t slot(int sig) {
  for (std::size_t i = 0; i < handled_count; ++i) {
    if (handled_signals[i] == sig) return i;
  }
  return 0;
}

// Ctrl-C at the prompt must not leave the user's shell without echo: put the terminal back,
// then let the signal do what it would have done without us.
void restore_and_reraise(int sig) {
  const int saved_errno = errno;
  if (g_hidden) {
    ::tcsetattr(g_tty, TCSANOW, &g_saved);
    g_hidden = 0;
  }
  ::sigaction(sig, &g_previous[slot(sig)], nullptr);
  ::raise(sig);
  errno = saved_errno;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// Echo and canonical input off for the life of the object; the saved settings and the
// previous signal dispositions come back on every way out.
class HiddenInput {
 public:
  explicit HiddenInput(int tty) : m_tty(tty) {}
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;
  ~HiddenInput() {
    if (m_hidden) {
      ::tcsetattr(m_tty, TCSANOW, &g_saved);
      g_hidden = 0;
    }
    for (std::size_t i = 0; i < handled_count; ++i) {
      if (m_installed[i]) ::sigaction(handled_signals[i], &g_previous[i], nullptr);
    }
    // A signal that came while it was blocked is delivered now, to its old disposition.
    if (m_blocked) ::pthread_sigmask(SIG_SETMASK, &m_waiting_mask, nullptr);
  }

  // The signal mask to wait with: the caller's own.
  const sigset_t& waiting_mask() const { return m_waiting_mask; }

  Result<termios> hide() {
    if (::tcgetattr(m_tty, &g_saved) != 0) return last_os_error();
    g_tty = m_tty;
    install_handlers();
    // The handled signals are blocked except while waiting for input, so the handler can
    // only run inside that wait and never between a check and the next read.
    sigset_t handled;
    ::sigemptyset(&handled);
    for (const int sig : handled_signals) ::sigaddset(&handled, sig);
    const int rc = ::pthread_sigmask(SIG_BLOCK, &handled, &m_waiting_mask);
    if (rc != 0) return os_error(rc);
    m_blocked = true;
    termios hidden = g_saved;
    // Canonical mode keeps at most 4095 bytes of a line on Linux, which would silently cut
    // a long secret; without it every byte arrives and the line keys are handled here.
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON);
    hidden.c_cc[VMIN] = 1;
    hidden.c_cc[VTIME] = 0;
    m_hidden = true;
    g_hidden = 1;
    // Typed-ahead input was echoed before this point, so it must not become the value.
    if (::tcsetattr(m_tty, TCSAFLUSH, &hidden) != 0) return last_os_error();
    return g_saved;
  }

 private:
  void install_handlers() {
    for (std::size_t i = 0; i < handled_count; ++i) {
      struct sigaction current {};
      if (::sigaction(handled_signals[i], nullptr, &current) != 0) continue;
      // A signal the process ignores stays ignored: it cannot end the prompt.
      if (current.sa_handler == SIG_IGN) continue;
      g_previous[i] = current;
      struct sigaction ours {};
      ours.sa_handler = restore_and_reraise;
      ::sigemptyset(&ours.sa_mask);
      for (const int sig : handled_signals) ::sigaddset(&ours.sa_mask, sig);
      ours.sa_flags = 0;  // no SA_RESTART: an interrupted wait must stop reading
      m_installed[i] = ::sigaction(handled_signals[i], &ours, nullptr) == 0;
    }
  }

  int m_tty;
  bool m_hidden = false;
  bool m_blocked = false;
  sigset_t m_waiting_mask{};
  bool m_installed[handled_count] = {};
};

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) return last_os_error();
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool is_key(const termios& settings, int index, unsigned char c) {
  return settings.c_cc[index] != _POSIX_VDISABLE && settings.c_cc[index] == c;
}

// Removes the last character; values are UTF-8 text, so that is the lead byte and its
// continuation bytes.
void erase_last(SecretText& line) {
  std::size_t size = line.size();
  while (size > 0 && (line.data()[size - 1] & 0xC0) == 0x80) --size;
  if (size > 0) --size;
  line.resize(size);
}

// ppoll does not deliver a pending signal when input is ready at once, so Ctrl-C followed by
// more typing would be held back until the line was read. Let such a signal in first.
void deliver_pending(const sigset_t& waiting_mask) {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return;
  for (const int sig : handled_signals) {
    if (::sigismember(&pending, sig) == 1 && ::sigismember(&waiting_mask, sig) == 0) {
      sigset_t blocked;
      ::pthread_sigmask(SIG_SETMASK, &waiting_mask, &blocked);
      ::pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
      return;
    }
  }
}

enum class Key { data, end, erase, kill };

Key classify(const termios& settings, unsigned char c) {
  if (c == '\n' || is_key(settings, VEOL, c) || is_key(settings, VEOL2, c)) return Key::end;
  if (is_key(settings, VEOF, c)) return Key::end;
  if (is_key(settings, VERASE, c)) return Key::erase;
  if (is_key(settings, VKILL, c)) return Key::kill;
  return Key::data;
}

// Reads one byte at a time, so nothing after the line terminator is taken from the user's
// next input. Returns nullopt when the line was longer than the limit (the rest of it has
// then been read and dropped).
Result<std::optional<SecretText>> read_line(int tty, const termios& settings,
                                            const sigset_t& waiting_mask) {
  SecretText line = SecretText::with_capacity(prompt_limit);
  bool too_long = false;
  for (;;) {
    pollfd entry{tty, POLLIN, 0};
    if (::ppoll(&entry, 1, nullptr, &waiting_mask) < 0) {
      // After our handler ran the terminal echoes again; reading on would show the value.
      if (errno == EINTR && g_hidden) continue;
      return last_os_error();
    }
    deliver_pending(waiting_mask);
    if (!g_hidden) return os_error(EINTR);
    unsigned char c = 0;
    const ssize_t n = ::read(tty, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return last_os_error();
    }
    if (n == 0) break;
    const Key key = classify(settings, c);
    if (key == Key::end) break;
    if (too_long) continue;
    if (key == Key::erase) {
      erase_last(line);
    } else if (key == Key::kill) {
      line.clear();
    } else if (line.size() == prompt_limit) {
      too_long = true;
      line.clear();
    } else {
      line.push_back(c);
    }
    c = 0;
  }
  if (too_long) return std::optional<SecretText>();
  return std::optional<SecretText>(std::move(line));
}

}  // namespace

Result<SecretText> prompt(std::string_view text) {
  if (!::isatty(STDIN_FILENO)) {
    return error("credential input requires an interactive local terminal");
  }
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  Descriptor tty(fd);
  std::optional<SecretText> line;
  {
    HiddenInput hidden(tty.get());
    const termios settings = TRY(hidden.hide());
    TRY(write_all(tty.get(), text));
    line = TRY(read_line(tty.get(), settings, hidden.waiting_mask()));
    // The terminator was not echoed; end the prompt's line for the user.
    TRY(write_all(tty.get(), "\n"));
    // A pasted line that was too long may have more behind it; none of it may reach the
    // shell once we are gone.
    if (!line && ::tcflush(tty.get(), TCIFLUSH) != 0) return last_os_error();
  }
  if (!line) return error("credential input too long");
  if (line->empty()) return error("empty credential");
  return std::move(*line);
}
