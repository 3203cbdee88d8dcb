// Finding the user's graphical session and running GTK on it. The guard is started with
// an empty environment, so it finds the display itself and sets, inside the process,
// exactly what GTK needs, and switches off what would reach other services.
#if defined(__linux__)

#include <dirent.h>
#include <glob.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "guard/platform/ui_linux.h"

namespace platform::ui {
namespace {

// Where a usable display was found; a returned session has exactly one of wayland_display and
// x_display set, while runtime_dir and xauthority may be empty.
struct Session {
  std::string wayland_display;  // socket name under the runtime directory
  std::string x_display;        // ":N"
  std::string runtime_dir;
  std::string home;
  std::string xauthority;
};

// Tells a live display from a stale socket file by actually connecting, then closes the connection
// at once.
bool socket_answers(const std::string& path) {
  sockaddr_un address{};
  // The path must fit in sun_path together with its terminating NUL, so a path whose size equals
  // the buffer size is refused rather than cut short.
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// lstat is used so that a symlink does not count as a socket, and the socket must belong to
// `owner`.
bool is_socket_of(const std::string& path, uid_t owner) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == owner;
}

bool is_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Accepts only names of the form X followed by one to five digits, so "X0" gives 0 and "X1024"
// gives 1024, and atoi cannot overflow; sorting tries the lowest display first.
std::vector<int> x_display_numbers() {
  std::vector<int> numbers;
  DIR* dir = ::opendir("/tmp/.X11-unix");
  if (!dir) return numbers;
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    // The length cap of 6 also covers names like "X12abc", which the digit check below would
    // reject anyway.
    if (name[0] != 'X' || name[1] == '\0' || std::strlen(name) > 6) continue;
    if (std::strspn(name + 1, "0123456789") != std::strlen(name + 1)) continue;
    numbers.push_back(std::atoi(name + 1));
  }
  ::closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Wayland wins: the first of wayland-0 to wayland-9 under the user's runtime directory that the
// user owns and that answers is used, and no X display or authority file is looked for then.
std::optional<Session> find_session() {
  uid_t uid = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no limit, and a fixed size is used in that case.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry or a home that is not an absolute path means no session.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  Session session;
  session.home = found->pw_dir;
  std::string runtime = "/run/user/" + std::to_string(uid);
  struct stat info {};
  // The runtime directory counts only as a real directory owned by the user, not as a symlink to
  // one.
  if (::lstat(runtime.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid) {
    session.runtime_dir = runtime;
    for (int n = 0; n < 10; ++n) {
      std::string name = "wayland-" + std::to_string(n);
      std::string path = runtime + "/" + name;
      if (is_socket_of(path, uid) && socket_answers(path)) {
        session.wayland_display = name;
        return session;
      }
    }
  }
  // The user's own displays first, then the system's; a display of another user never.
  std::vector<int> numbers = x_display_numbers();
  // With numbers [0, 1] and X1 the user's own, X1 is chosen even if root's X0 also answers.
  for (uid_t owner : {uid, static_cast<uid_t>(0)}) {
    for (int n : numbers) {
      std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      if (is_socket_of(path, owner) && socket_answers(path)) {
        session.x_display = ":" + std::to_string(n);
        break;
      }
    }
    if (!session.x_display.empty()) break;
  }
  if (session.x_display.empty()) return std::nullopt;

  // The first regular file in this order wins; if none exists, xauthority stays empty and
  // XAUTHORITY is left unset.
  std::vector<std::string> authorities = {session.home + "/.Xauthority"};
  if (!session.runtime_dir.empty()) {
    authorities.push_back(session.runtime_dir + "/gdm/Xauthority");
    glob_t matches{};
    if (::glob((session.runtime_dir + "/.mutter-Xwaylandauth.*").c_str(), 0, nullptr, &matches) ==
        0) {
      for (std::size_t i = 0; i < matches.gl_pathc; ++i) authorities.push_back(matches.gl_pathv[i]);
    }
    ::globfree(&matches);
  }
  for (const std::string& path : authorities) {
    if (is_file(path)) {
      session.xauthority = path;
      break;
    }
  }
  return session;
}

void set_environment(const Session& session) {
  // Whatever the process inherited does not count: each variable GTK reads is set or
  // removed here.
  for (const char* name :
       {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "GDK_BACKEND", "GTK_MODULES",
        "GTK3_MODULES", "GTK_THEME", "GTK_PATH", "GTK_IM_MODULE", "GTK_IM_MODULE_FILE", "GDK_SCALE",
        "GDK_DPI_SCALE", "GTK_DEBUG", "GDK_DEBUG", "G_MESSAGES_DEBUG"}) {
    ::unsetenv(name);
  }
  // find_session leaves x_display set whenever wayland_display is empty, so the X branch always
  // has a display.
  if (!session.wayland_display.empty()) {
    ::setenv("WAYLAND_DISPLAY", session.wayland_display.c_str(), 1);
    ::setenv("GDK_BACKEND", "wayland", 1);
  } else {
    ::setenv("DISPLAY", session.x_display.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
  }
  if (!session.runtime_dir.empty()) ::setenv("XDG_RUNTIME_DIR", session.runtime_dir.c_str(), 1);
  if (!session.xauthority.empty()) ::setenv("XAUTHORITY", session.xauthority.c_str(), 1);
  ::setenv("HOME", session.home.c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("GIO_USE_VFS", "local", 1);
  ::setenv("GTK_USE_PORTAL", "0", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

// GLib and GTK would otherwise write their warnings to standard error, which carries
// only the guard's one failure line.
GLogWriterOutput drop_log(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

// A process-wide singleton that is allocated and never freed, so it outlives static destruction,
// and that owns the one thread running the GTK main loop.
class UiThread {
 public:
  static UiThread& instance() {
    static UiThread* thread = new UiThread();
    return *thread;
  }

  // Only the first caller searches for a session and starts the thread, under the mutex. Every
  // caller then waits for the outcome, which stays fixed for the life of the process.
  bool available() {
    std::unique_lock lock(m_mutex);
    if (!m_started) {
      m_started = true;
      std::optional<Session> session = find_session();
      if (!session) {
        // With no session, ready is reported at once and available stays false.
        m_ready = true;
        return false;
      }
      set_environment(*session);
      g_log_set_writer_func(drop_log, nullptr, nullptr);
      // The thread lives as long as the process: dialogs may still be on screen when the
      // guard exits.
      std::thread([this] { run(); }).detach();
    }
    // The wait releases the mutex, so run() can take it to report the result of gtk_init_check.
    m_changed.wait(lock, [this] { return m_ready; });
    return m_available;
  }

 private:
  void run() {
    g_set_prgname("sentrel");
    bool started = gtk_init_check(nullptr, nullptr);
    {
      std::lock_guard lock(m_mutex);
      m_available = started;
      m_ready = true;
    }
    m_changed.notify_all();
    // The loop is entered only after a successful init, and it is the loop that runs what post()
    // queues.
    if (started) gtk_main();
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_started = false;
  bool m_ready = false;
  bool m_available = false;
};

// Takes ownership of the heap function allocated by post(), runs it once and frees it.
// G_SOURCE_REMOVE keeps the idle source from firing again.
gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  delete task;
  return G_SOURCE_REMOVE;
}

}  // namespace

bool available() {
  return UiThread::instance().available();
}

// Returns at once; the task runs later on the GTK thread, so it must own what it captures.
void post(std::function<void()> task) {
  g_idle_add(run_task, new std::function<void()>(std::move(task)));
}

// Blocks until the task has run on the GTK thread, so the stack locals captured by reference stay
// valid. It needs available() to have returned true, and it must not be called from the GTK
// thread, whose loop would then wait on itself.
void call(std::function<void()> task) {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  post([&] {
    task();
    std::lock_guard lock(mutex);
    done = true;
    done_changed.notify_all();
  });
  std::unique_lock lock(mutex);
  done_changed.wait(lock, [&] { return done; });
}

void present(GtkWidget* window) {
  gtk_widget_show_all(window);
  gtk_window_present_with_time(GTK_WINDOW(window), GDK_CURRENT_TIME);
  // The GdkWindow is null until the widget is realized, and focusing is skipped in that case.
  GdkWindow* surface = gtk_widget_get_window(window);
  if (surface) gdk_window_focus(surface, GDK_CURRENT_TIME);
}

}  // namespace platform::ui

#endif
