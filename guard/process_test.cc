// Sentrel as a process: run as a throwaway account with a temporary home, either with no
// display at all (a private mount namespace hides every X and Wayland socket) or with its
// own Xvfb owned by that account, driven by xdotool, with PAM answered by pam_matrix.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing.h"

namespace {

using Clock = std::chrono::steady_clock;

// Path of the PAM module that both service files written by PamStack name, once for the auth line
// and once for the account line; pam_wrapper loads it from this fixed location.
constexpr const char* pam_matrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
// The account's password: PamStack writes it into passdb, and the display tests type it into the
// approval dialog.
constexpr const char* password = "owner-pass";
// The exact standard-error line expected for every refused approval: wrong password, Escape, the
// cancel button, a failing account check, and an approval left unanswered until its limit.
constexpr const char* denied = "User approval denied or expired\n";

// Outcome of one guard process. status is its exit code, or 128 plus the signal number if a signal
// killed it. It stays -1 when the pipes could not be made and nothing ran. seconds runs from just
// before fork until the child is reaped.
struct GuardRun {
  int status = -1;
  std::string out;
  std::string err;
  double seconds = 0;
};

// Wraps text in single quotes for /bin/sh. Each quote inside closes the quoting, adds an escaped
// quote and reopens it. For example, it's becomes 'it'\''s'.
std::string sh_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// std::system runs the command through /bin/sh. The result is the command's exit code, or -1 when
// it did not exit normally; a killed shell or a failed system call both give -1.
int shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Collects everything the command writes to standard output and drops trailing newlines and
// spaces, so a single xdotool window id or pid compares as a bare word. The exit status is
// ignored, and if popen fails the result is empty.
std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A local account made for one test suite, with a private temporary home; removed again.
class Account {
 public:
  // Each step returns early on failure and leaves m_ok false, so SetUp's ASSERT_TRUE(ok()) stops
  // the suite before the guard runs. Creating the user, chown and chmod all need the test to run
  // as root.
  Account() {
    static int counter = 0;
    // The name joins the pid with a per-process counter, so accounts from parallel test processes
    // or from two suites never collide. For example, pid 4242 gives "sntrl4242x1" for the first
    // account and "sntrl4242x2" for the second.
    m_name = "sntrl" + std::to_string(::getpid()) + "x" + std::to_string(++counter);
    m_home = "/tmp/sentrel-home-XXXXXX";
    // mkdtemp fills in the six X characters inside m_home's own buffer, so m_home then holds the
    // real path.
    if (!::mkdtemp(m_home.data())) return;
    // -M skips creating a home because the temporary directory already serves as one. -N creates
    // no group of the same name, so the primary group comes from useradd's defaults. The nologin
    // shell means the account cannot log in interactively.
    if (shell("useradd -M -N -d " + m_home + " -s /usr/sbin/nologin " + m_name) != 0) return;
    passwd* entry = ::getpwnam(m_name.c_str());
    if (!entry) return;
    m_uid = entry->pw_uid;
    m_gid = entry->pw_gid;
    // The home must belong to the account and be closed to everyone else. ok() is true only if
    // both calls succeed.
    m_ok = ::chown(m_home.c_str(), m_uid, m_gid) == 0 && ::chmod(m_home.c_str(), 0700) == 0;
  }
  // Runs whatever the constructor reached. userdel's errors are discarded because the account may
  // never have been created, and the home path is quoted for the shell.
  ~Account() {
    shell("userdel " + m_name + " 2>/dev/null");
    shell("rm -rf " + sh_quote(m_home));
  }
  bool ok() const { return m_ok; }
  const std::string& name() const { return m_name; }
  const std::string& home() const { return m_home; }
  uid_t uid() const { return m_uid; }
  gid_t gid() const { return m_gid; }
  // Becomes this account; for a child just before exec.
  bool become() const {
    // Supplementary groups and the gid must be dropped while the process is still root; after
    // setuid it may no longer change them.
    return ::setgroups(0, nullptr) == 0 && ::setgid(m_gid) == 0 && ::setuid(m_uid) == 0;
  }

 private:
  std::string m_name;
  std::string m_home;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  bool m_ok = false;
};

// A private PAM stack: pam_matrix with one account and its password.
class PamStack {
 public:
  // `service` is the one the account may use: another than "sentrel" passes the password
  // check but fails the account check.
  explicit PamStack(const Account& account, const std::string& service = "sentrel") {
    // mkdtemp creates the directory with mode 0700. The chmod below opens it to the guard, which
    // reads these files as the throwaway account while the test runs as root.
    m_dir = "/tmp/sentrel-pam-XXXXXX";
    if (!::mkdtemp(m_dir.data())) return;
    ::chmod(m_dir.c_str(), 0755);
    // The passdb line has the form name:password:service. Only the service named here passes the
    // account check.
    std::ofstream(m_dir + "/passdb") << account.name() << ":" << password << ":" << service << "\n";
    std::string stack = std::string("auth required ") + pam_matrix + " passdb=" + m_dir +
                        "/passdb\naccount required " + pam_matrix + " passdb=" + m_dir +
                        "/passdb\n";
    // The same stack goes under the guard's service name and under "other", PAM's fallback
    // service, so whichever service the guard asks for, these rules decide.
    std::ofstream(m_dir + "/sentrel") << stack;
    std::ofstream(m_dir + "/other") << stack;
    for (const char* file : {"/passdb", "/sentrel", "/other"}) {
      ::chmod((m_dir + file).c_str(), 0644);
    }
  }
  ~PamStack() { shell("rm -rf " + sh_quote(m_dir)); }
  const std::string& dir() const { return m_dir; }

 private:
  std::string m_dir;
};

// An X server of the account's own, found by the guard among the account's sockets.
class Display {
 public:
  // The socket directory must exist, be world-writable and be sticky, so that Xvfb can create its
  // socket there when it runs as the account. The chmod covers a directory that already existed or
  // had mode bits removed by the umask.
  explicit Display(const Account& account) {
    ::mkdir("/tmp/.X11-unix", 01777);
    ::chmod("/tmp/.X11-unix", 01777);
    int fds[2];
    // The pipe is close-on-exec, so only the fd 3 set up below reaches Xvfb.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      // Xvfb writes its display number and a newline to fd 3 (-displayfd 3). If the write end
      // already is fd 3, dup2 would do nothing and the close-on-exec flag would stay, so the flag
      // is cleared directly instead. Otherwise dup2 makes a new fd 3 without the flag.
      if (fds[1] == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(fds[1], 3);
      }
      // Xvfb's own output is discarded so it cannot mix with the test's output.
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // Xvfb runs as the account, so its socket belongs to the account. If becoming the account
      // fails, the child exits 127 without writing to fd 3, and ok() stays false.
      if (!account.become()) ::_exit(127);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0",
               "1600x1200x24", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Reads one byte at a time until the newline, waiting up to 15 s for each byte. If Xvfb exits
    // first, the read hits end of file and number stays empty. Reading "1\n" gives the name ":1".
    std::string number;
    char c;
    pollfd wait{fds[0], POLLIN, 0};
    while (::poll(&wait, 1, 15000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) m_name = ":" + number;
  }
  // m_pid stays -1 when pipe2 fails or fork returns -1, and then there is nothing to stop.
  // Otherwise the server gets SIGTERM and is reaped, so no zombie outlives the suite.
  ~Display() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  // ok() becomes true only once a display number has arrived from Xvfb.
  bool ok() const { return !m_name.empty(); }
  const std::string& name() const { return m_name; }

 private:
  pid_t m_pid = -1;
  std::string m_name;
};

// none puts the guard in a mount namespace with no display sockets. own_display lets it find the
// Xvfb started by Display.
enum class Session { none, own_display };

// A null account runs the guard as the test's own user. A null pam adds no PAM wrapper variables,
// so the guard sees the system's PAM setup.
struct Options {
  const Account* account = nullptr;
  Session session = Session::none;
  const PamStack* pam = nullptr;
  const char* binary = SENTREL_BINARY;
};

// Empty when the build sets no sanitizer runtime; the guard's environment then starts out
// completely empty.
std::vector<std::string> sanitizer_environment() {
  std::string runtime = SENTREL_ASAN_RUNTIME;
  if (runtime.empty()) return {};
  return {
      "ASAN_OPTIONS=detect_leaks=1",
      std::string("LSAN_OPTIONS=print_suppressions=0:suppressions=") + SENTREL_LSAN_SUPPRESSIONS};
}

// Runs the guard with the given argument vector (after the program path), the way the
// broker does: an empty environment (plus what PAM's test stack and the sanitizers need),
// standard input on the null device. `drive` runs meanwhile, to answer dialogs.
GuardRun run_guard(const std::vector<std::string>& args, const Options& options,
                   const std::function<void()>& drive = {}, bool with_program_path = true) {
  // Nothing from the test's own environment is passed on, so the guard gets no DISPLAY, HOME or
  // PATH and has to find the session by itself.
  std::vector<std::string> env = sanitizer_environment();
  if (options.pam) {
    std::string preload = "libpam_wrapper.so";
    // The sanitizer's runtime must come first, before anything preloaded.
    if (std::string(SENTREL_ASAN_RUNTIME).size()) {
      preload = std::string(SENTREL_ASAN_RUNTIME) + ":" + preload;
      env.push_back("PAM_WRAPPER_DISABLE_DEEPBIND=1");
    }
    env.push_back("LD_PRELOAD=" + preload);
    // PAM_WRAPPER turns the preloaded wrapper on. The service directory points PAM at PamStack's
    // files instead of the system's.
    env.push_back("PAM_WRAPPER=1");
    env.push_back("PAM_WRAPPER_SERVICE_DIR=" + options.pam->dir());
  }
  std::vector<std::string> argv_text;
  // With with_program_path false and no args, argv holds only the terminating null, which tests an
  // argument vector that is entirely empty.
  if (with_program_path) argv_text.push_back(options.binary);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into argv_text and env. Those outlive the fork, and the child only uses
  // them until execve.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out[2];
  int err[2];
  // If either pipe cannot be made, the default GuardRun comes back with status -1 and nothing
  // runs.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  auto started = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Standard input is the null device, so a guard that reads it gets end of file at once instead
    // of blocking.
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // This runs before become(), because unshare and mount need root. The recursive MS_PRIVATE
    // keeps the two tmpfs mounts inside this process's new namespace. Empty tmpfs mounts then
    // cover the X11 socket directory and the per-user runtime directories under /run/user. The
    // second mount is skipped when /run/user does not exist. Any failure exits 126.
    if (options.session == Session::none) {
      // Every display socket of the machine is hidden from this process alone.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/tmp/.X11-unix", "tmpfs", 0, "mode=1777") != 0 ||
          (::access("/run/user", F_OK) == 0 &&
           ::mount("tmpfs", "/run/user", "tmpfs", 0, "mode=755") != 0)) {
        ::_exit(126);
      }
    }
    // The exit codes 125, 126 and 127 mark setup failures in the child. A test that expects status
    // 1 from the guard itself therefore fails visibly if setup went wrong.
    if (options.account && !options.account->become()) ::_exit(125);
    ::execve(options.binary, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::thread driver;
  // The driver starts only after fork, so it can find the guard's windows while the parent drains
  // the pipes. It is joined after the guard has been reaped.
  if (drive) driver = std::thread(drive);
  GuardRun run;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_pipes = 2;
  // The loop ends when both pipes have reached end of file, when poll fails, or when 60 s pass
  // with no output, whichever comes first. Both pipes are drained together, so the guard never
  // blocks on a full pipe.
  while (open_pipes > 0 && ::poll(fds, 2, 60000) > 0) {
    for (pollfd& fd : fds) {
      // POLLHUP counts as readable so that end of file is read and noticed. A closed entry has fd
      // -1, which poll ignores.
      if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP))) continue;
      char buffer[65536];
      ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
      // End of file or a read error closes that pipe. The negative fd then takes it out of later
      // polls.
      if (got <= 0) {
        ::close(fd.fd);
        fd.fd = -1;
        --open_pipes;
        continue;
      }
      (&fd == &fds[0] ? run.out : run.err).append(buffer, static_cast<std::size_t>(got));
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // A signal maps to 128 plus its number, the same as the shell does. A guard killed by SIGABRT
  // therefore reports 134.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The driver may still be waiting for a window that never came. Joining here means the test
  // waits until window() gives up, at most about 20 s.
  if (driver.joinable()) driver.join();
  return run;
}

// --- Without any display.

class NoDisplayTest : public ::testing::Test {
 protected:
  // The socket directory has to exist because run_guard mounts a tmpfs on it in every child. One
  // account serves the whole suite.
  static void SetUpTestSuite() {
    ::mkdir("/tmp/.X11-unix", 01777);
    s_account = new Account();
  }
  static void TearDownTestSuite() {
    delete s_account;
    s_account = nullptr;
  }
  // An account that could not be created stops each test before the guard is started.
  void SetUp() override { ASSERT_TRUE(s_account->ok()); }

  // No PAM stack and no session, so every dialog and every approval has to fail.
  GuardRun run(const std::vector<std::string>& args, bool with_program_path = true) {
    Options options;
    options.account = s_account;
    return run_guard(args, options, {}, with_program_path);
  }

  static Account* s_account;
};
Account* NoDisplayTest::s_account = nullptr;

// name becomes the test's name; message is the expected standard-error line without its newline.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};
// gtest prints the case's name in failure messages instead of dumping the struct's bytes.
void PrintTo(const Refusal& value, std::ostream* out) {
  *out << value.name;
}

class RefusalTest : public NoDisplayTest, public ::testing::WithParamInterface<Refusal> {};

// Every refusal must exit with 1, write exactly one line to standard error, and write nothing to
// standard output.
TEST_P(RefusalTest, FailsWithOneLineAndNothingOnStandardOutput) {
  GuardRun result = run(GetParam().args);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, std::string(GetParam().message) + "\n");
  EXPECT_EQ(result.out, "");
}

const std::string usage = "Expected init-key/read-key/approve/self-test and item or reason";
// 100 characters is the longest name the rule accepts and 101 the shortest it rejects. They feed
// HundredCharacters and LongName.
const std::string name_100(100, 'a');
const std::string name_101(101, 'a');

// Cases that pass the name rule but need a dialog show which step fails first when there is no
// session: choosers and secret input count as cancelled, approval is unavailable, and creating the
// keychain fails.
INSTANTIATE_TEST_SUITE_P(
    Arguments, RefusalTest,
    ::testing::Values(
        Refusal{"NoArguments", {}, usage.c_str()},
        Refusal{"OneArgument", {"approve"}, usage.c_str()},
        Refusal{"ThreeArguments", {"init-key", "a", "b"}, usage.c_str()},
        Refusal{"ThreeArgumentsSelfTest", {"self-test", "/tmp", "x"}, usage.c_str()},
        Refusal{"UpperCase", {"APPROVE", "x"}, "Unknown operation"},
        Refusal{"MixedCase", {"Init-Key", "x"}, "Unknown operation"},
        Refusal{"OtherWord", {"delete-key", "x"}, "Unknown operation"},
        Refusal{"EmptyName", {"init-key", ""}, "Invalid item name"},
        Refusal{"LongName", {"init-key", name_101}, "Invalid item name"},
        Refusal{"Dot", {"ensure-key", "dev.sign"}, "Invalid item name"},
        Refusal{"Slash", {"init-key", "dev/sign"}, "Invalid item name"},
        Refusal{"Space", {"ensure-key", "dev sign"}, "Invalid item name"},
        Refusal{"NonAscii", {"init-key", "dév"}, "Invalid item name"},
        // No session: the dialogs count as cancelled, and approval cannot even start.
        Refusal{"InputSecret", {"input-secret", "token"}, "Credential input cancelled"},
        Refusal{"ChooseFile", {"choose-file", "pick"}, "Selection cancelled"},
        Refusal{"ChooseDirectory", {"choose-directory", "pick"}, "Selection cancelled"},
        Refusal{"Approve", {"approve", "run it"}, "Local user authentication unavailable"},
        // read-key applies no name rule: it goes to the approval first.
        Refusal{
            "ReadKeyOddName", {"read-key", "dev/sign"}, "Local user authentication unavailable"},
        // 100 characters pass the rule; creating the keychain then needs a dialog.
        Refusal{"HundredCharacters", {"init-key", name_100}, "Keychain insert failed: -128"}),
    [](const ::testing::TestParamInfo<Refusal>& case_info) {
      // The case name is the suffix of the test name, so it must be unique and contain only
      // letters, digits and underscores.
      return std::string(case_info.param.name);
    });

TEST_F(NoDisplayTest, EmptyArgumentVectorIsRefusedToo) {
  // No program path and no arguments gives the guard an argument count of zero.
  GuardRun result = run({}, false);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, usage + "\n");
}

TEST_F(NoDisplayTest, ApprovalIsUnavailableAtOnce) {
  GuardRun result = run({"approve", "run it"});
  EXPECT_EQ(result.err, "Local user authentication unavailable\n");
  // Finishing in under 10 s shows that approval fails at once and does not wait for a dialog to
  // time out.
  EXPECT_LT(result.seconds, 10.0);
}

TEST_F(NoDisplayTest, NothingIsCreatedInTheHomeWithoutADialog) {
  GuardRun result = run({"ensure-key", "dev-sign"});
  EXPECT_EQ(result.err, "Keychain insert failed: -128\n");
  // test -e exits with 1 when the path is missing, so this checks that no .local directory was
  // created in the home.
  EXPECT_EQ(shell("test -e " + s_account->home() + "/.local"), 1);
}

TEST_F(NoDisplayTest, SelfTestPassesAndRemovesItsFixture) {
  std::string dir = s_account->home() + "/selftest";
  // install -d -o creates the fixture directory owned by the account, so the guard can write into
  // it after dropping to that account.
  ASSERT_EQ(shell("install -d -o " + s_account->name() + " " + dir), 0);
  GuardRun result = run({"self-test", dir});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Login Keychain ACL refused unattended read; fixture removed\n");
  EXPECT_EQ(result.err, "");
  // ls -A lists hidden entries too, so empty output means the fixture left nothing behind.
  EXPECT_EQ(shell_output("ls -A " + dir), "");
  // A directory that does not exist fails fixture creation with status 1 and no standard output.
  GuardRun missing = run({"self-test", dir + "/missing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Fixture creation failed: -36\n");
  EXPECT_EQ(missing.out, "");
}

// --- With the account's own display.

class DisplayTest : public ::testing::Test {
 protected:
  // When the account fails, the PAM stack and the display are never created and stay null. SetUp
  // asserts on the account first, and that assertion returns before s_display is used.
  static void SetUpTestSuite() {
    s_account = new Account();
    if (!s_account->ok()) return;
    s_pam = new PamStack(*s_account);
    s_display = new Display(*s_account);
  }
  // Deletion runs in the reverse order of creation, so Xvfb stops and the PAM files go before the
  // account and its home are removed. Deleting a null pointer does nothing.
  static void TearDownTestSuite() {
    delete s_display;
    delete s_pam;
    delete s_account;
    s_display = nullptr;
    s_pam = nullptr;
    s_account = nullptr;
  }
  // The account and its home are shared by the whole suite, so the keychain directory is removed
  // to give each test a fresh start.
  void SetUp() override {
    ASSERT_TRUE(s_account->ok());
    ASSERT_TRUE(s_display->ok());
    // Every test starts without a keychain.
    shell("rm -rf " + s_account->home() + "/.local/share/sentrel");
  }

  // A null pam selects the suite's own stack. A test passes another stack or binary only to change
  // that one run.
  GuardRun run(const std::vector<std::string>& args, const std::function<void()>& drive,
               const char* binary = SENTREL_BINARY, const PamStack* pam = nullptr) {
    Options options;
    options.account = s_account;
    options.session = Session::own_display;
    options.pam = pam ? pam : s_pam;
    options.binary = binary;
    return run_guard(args, options, drive);
  }

  // The driving side, usable from case tables too.
 public:
  // Points an X client at the account's Xvfb. With display ":1", "xdotool key Return" becomes
  // "DISPLAY=:1 xdotool key Return".
  static std::string x(const std::string& command) {
    return "DISPLAY=" + s_display->name() + " " + command;
  }

  // The guard's visible window other than `previous`, once it is there; "" after 20 s.
  static std::string window(const std::string& previous = "") {
    // 200 tries of 100 ms each give about 20 s. tail -1 takes the most recently listed window.
    // Passing the previous id waits for a second dialog rather than finding the first one again.
    for (int i = 0; i < 200; ++i) {
      std::string found =
          shell_output(x("xdotool search --onlyvisible --classname sentrel 2>/dev/null | tail -1"));
      if (!found.empty() && found != previous) {
        // Focus is set and synced, and after a 250 ms pause the following keystrokes go to this
        // window.
        shell(x("xdotool windowfocus --sync " + found + " 2>/dev/null"));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        return found;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }
  static void type(const std::string& text) {
    // The "--" keeps a text that starts with "-" from being read as an xdotool option.
    shell(x("xdotool type --delay 10 -- " + sh_quote(text)));
  }
  static void key(const std::string& keys) {
    // keys is a space-separated list of key names pressed in order, 80 ms apart. For example, "Tab
    // Tab space" moves focus twice and then presses a button. The 200 ms pause lets the dialog
    // react before the next step.
    shell(x("xdotool key --delay 80 " + keys));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Long texts go in through the clipboard: typing them key by key would take minutes.
  static void paste(const std::string& text) {
    // The file sits in the account's home and is removed once the paste is done.
    std::string file = s_account->home() + "/clip.txt";
    std::ofstream(file, std::ios::binary) << text;
    // -quiet keeps xclip in the foreground of its own background job, so $! is the pid of the
    // process that owns the clipboard. That process is killed after the paste.
    std::string pid = shell_output(
        x("xclip -quiet -selection clipboard -i " + file + " >/dev/null 2>&1 & echo $!"));
    // The first pause gives xclip time to take the selection; the second gives the dialog time to
    // request and insert the text.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    key("ctrl+v");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
    ::unlink(file.c_str());
  }
  static void screenshot(const std::string& name) {
    shell(std::string("mkdir -p ") + SENTREL_SCREENSHOT_DIR);
    // Captures the whole root window of the account's Xvfb into the build's screenshot directory,
    // for inspection rather than comparison.
    shell(x(std::string("import -window root ") + SENTREL_SCREENSHOT_DIR + "/" + name + ".png"));
  }
  static bool window_visible() {
    // xdotool search exits 0 only when at least one visible window matches the guard's class name.
    return shell(x("xdotool search --onlyvisible --classname sentrel >/dev/null 2>&1")) == 0;
  }

 protected:
  static Account* s_account;
  static PamStack* s_pam;
  static Display* s_display;
};
Account* DisplayTest::s_account = nullptr;
PamStack* DisplayTest::s_pam = nullptr;
Display* DisplayTest::s_display = nullptr;

TEST_F(DisplayTest, ApproveWithTheAccountPassword) {
  // The review text mixes CJK characters with markup-like text. The test checks only that approval
  // succeeds, while the screenshot records how the text was shown.
  GuardRun result = run({"approve", "运行 deploy <b>not markup</b>"}, [] {
    ASSERT_NE(window(), "");
    screenshot("approve");
    type(password);
    key("Return");
  });
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "approved\n");
  EXPECT_EQ(result.err, "");
}

// name becomes the test's name; answer runs on the driver thread once the dialog has focus.
struct Answer {
  const char* name;
  std::function<void()> answer;
};
void PrintTo(const Answer& value, std::ostream* out) {
  *out << value.name;
}

class ApprovalDeniedTest : public DisplayTest, public ::testing::WithParamInterface<Answer> {};

TEST_P(ApprovalDeniedTest, FailsWithTheOneMessage) {
  GuardRun result = run({"approve", "run it"}, [] {
    ASSERT_NE(window(), "");
    GetParam().answer();
  });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, denied);
  EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Display, ApprovalDeniedTest,
    ::testing::Values(Answer{"WrongPassword",
                             [] {
                               DisplayTest::type("not-the-password");
                               DisplayTest::key("Return");
                             }},
                      Answer{"Escape", [] { DisplayTest::key("Escape"); }},
                      // The cancel button comes next after the password field; the right
                      // password is typed first, so only that button can refuse.
                      Answer{"CancelButton",
                             [] {
                               // The correct password is typed first, so only the button can be
                               // the cause of the refusal. Tab moves focus to the button, and
                               // space activates it.
                               DisplayTest::type(password);
                               DisplayTest::key("Tab");
                               DisplayTest::screenshot("approve-cancel-focused");
                               DisplayTest::key("space");
                             }}),
    [](const ::testing::TestParamInfo<Answer>& case_info) {
      return std::string(case_info.param.name);
    });

TEST_F(DisplayTest, RightPasswordOfAnAccountNotAllowedIsDenied) {
  // With the service "login" in passdb, the password check passes but the account check fails. The
  // stack is removed when the test ends.
  PamStack elsewhere(*s_account, "login");
  GuardRun result = run(
      {"approve", "run it"},
      [] {
        ASSERT_NE(window(), "");
        type(password);
        key("Return");
      },
      SENTREL_BINARY, &elsewhere);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, denied);
}

TEST_F(DisplayTest, UnansweredApprovalIsWithdrawnAtTheLimit) {
  // The test-only build waits 3 seconds instead of 90.
  GuardRun result = run(
      {"approve", "run it"}, [] { ASSERT_NE(window(), ""); }, SENTREL_TEST_LIMITS_BINARY);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, denied);
  // The run must last at least the 3 s limit, end well before the 60 s read timeout, and leave no
  // visible window.
  EXPECT_GE(result.seconds, 3.0);
  EXPECT_LT(result.seconds, 30.0);
  EXPECT_FALSE(window_visible());
}

// typed is the text to enter and pasted sends it through the clipboard. keys ends the dialog, and
// the last three fields are the expected exit status, standard output and standard error.
struct SecretCase {
  const char* name;
  std::string typed;
  bool pasted;
  const char* keys;
  int status;
  std::string out;
  std::string err;
};
void PrintTo(const SecretCase& value, std::ostream* out) {
  *out << value.name;
}

class InputSecretTest : public DisplayTest, public ::testing::WithParamInterface<SecretCase> {};

TEST_P(InputSecretTest, HandsBackExactlyWhatWasTyped) {
  // c refers to the parameter, which lives for the whole test, so the driver thread may capture it
  // by reference.
  const SecretCase& c = GetParam();
  GuardRun result = run({"input-secret", "Cloudflare API Token"}, [&] {
    ASSERT_NE(window(), "");
    if (c.pasted) {
      paste(c.typed);
    } else if (!c.typed.empty()) {
      type(c.typed);
    }
    screenshot(std::string("input-secret-") + c.name);
    key(c.keys);
  });
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
}

std::string repeated(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// "界" takes 3 bytes in UTF-8, so the largest is 1 + 3 × 5461 = 16384 bytes, and too_large is 3 ×
// 5462 = 16386 bytes.
const std::string largest = "a" + repeated("界", 5461);  // 16384 bytes
const std::string too_large = repeated("界", 5462);      // 16386 bytes

// Spaces shows that leading and trailing spaces are kept and no newline is added to standard
// output. Empty shows that confirming an empty field counts as cancelled.
INSTANTIATE_TEST_SUITE_P(
    Display, InputSecretTest,
    ::testing::Values(
        SecretCase{"Spaces", "  tok en  ", false, "Return", 0, "  tok en  ", ""},
        SecretCase{"Empty", "", false, "Return", 1, "", "Credential input cancelled\n"},
        SecretCase{"Escape", "abc", false, "Escape", 1, "", "Credential input cancelled\n"},
        // From the field, Tab reaches the first button and then the second.
        SecretCase{"SecondButton", "abc", false, "Tab Tab space", 1, "",
                   "Credential input cancelled\n"},
        SecretCase{"Largest", largest, true, "Return", 0, largest, ""},
        SecretCase{"TooLarge", too_large, true, "Return", 1, "", "Credential too large\n"}),
    [](const ::testing::TestParamInfo<SecretCase>& case_info) {
      return std::string(case_info.param.name);
    });

TEST_F(DisplayTest, ChoosersReturnOneItemOfTheirKind) {
  std::string dir = s_account->home() + "/project dir";
  std::string file = s_account->home() + "/wrangler.toml";
  // The directory name has a space, so it is quoted for the shell. Both paths belong to the
  // account so that its file chooser can see them.
  ASSERT_EQ(shell("install -d -o " + s_account->name() + " " + sh_quote(dir)), 0);
  ASSERT_EQ(shell("install -o " + s_account->name() + " /dev/null " + file), 0);

  GuardRun folder = run({"choose-directory", "选择项目文件夹"}, [&] {
    ASSERT_NE(window(), "");
    // Ctrl+L opens the chooser's location entry, where a path can be typed directly.
    key("ctrl+l");
    type(dir + "/");
    screenshot("choose-directory");
    key("Return");
  });
  EXPECT_EQ(folder.status, 0) << folder.err;
  // A chosen path comes back exactly, with no newline after it.
  EXPECT_EQ(folder.out, dir);

  GuardRun chosen = run({"choose-file", "选择 wrangler 配置文件"}, [&] {
    ASSERT_NE(window(), "");
    key("ctrl+l");
    type(file);
    screenshot("choose-file");
    key("Return");
  });
  EXPECT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_EQ(chosen.out, file);

  for (const char* operation : {"choose-file", "choose-directory"}) {
    // Escape cancels either chooser with the same message and no output.
    GuardRun cancelled = run({operation, "pick"}, [] {
      ASSERT_NE(window(), "");
      key("Escape");
    });
    EXPECT_EQ(cancelled.status, 1) << operation;
    EXPECT_EQ(cancelled.err, "Selection cancelled\n") << operation;
    EXPECT_EQ(cancelled.out, "") << operation;
  }
}

TEST_F(DisplayTest, ReadKeyAsksForApprovalThenThePassphrase) {
  // A name of 100 characters is the longest the rule allows.
  const std::string name(100, 'k');
  // The first-use dialog refuses an empty and a mismatched passphrase and stays open.
  GuardRun created = run({"init-key", name}, [] {
    ASSERT_NE(window(), "");
    screenshot("keychain-create");
    key("Return");
    screenshot("keychain-create-empty");
    type("kc-pass");
    key("Tab");
    type("kc-other");
    key("Return");
    screenshot("keychain-create-mismatch");
    type("kc-pass");
    key("Tab");
    type("kc-pass");
    key("Return");
  });
  ASSERT_EQ(created.status, 0) << created.err;
  ASSERT_EQ(created.out, "created\n");

  // Returns a driver for the approval dialog followed by the passphrase dialog. window(first)
  // waits for a window other than the approval window that just closed.
  auto approve_then = [](const std::string& passphrase) {
    return [passphrase] {
      std::string first = window();
      ASSERT_NE(first, "");
      screenshot("read-key-approve");
      type(password);
      key("Return");
      ASSERT_NE(window(first), "");
      screenshot("keychain-read");
      type(passphrase);
      key("Return");
    };
  };
  GuardRun read = run({"read-key", name}, approve_then("kc-pass"));
  EXPECT_EQ(read.status, 0) << read.err;
  // The key comes back as 32 raw bytes with no newline.
  EXPECT_EQ(read.out.size(), 32u);
  EXPECT_EQ(read.err, "");
  GuardRun wrong = run({"read-key", name}, approve_then("kc-wrong"));
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "Keychain read denied or unavailable\n");
  EXPECT_EQ(wrong.out, "");

  // The key now exists, so neither call needs a dialog and no driver is given.
  GuardRun exists = run({"ensure-key", name}, {});
  EXPECT_EQ(exists.out, "exists\n");
  GuardRun duplicate = run({"init-key", name}, {});
  EXPECT_EQ(duplicate.err, "Key already exists; refusing overwrite\n");
}

// Escape on the creation dialog gives the same error as having no session, and no keychain
// directory is left behind.
TEST_F(DisplayTest, KeychainCreationCancelledLeavesNothing) {
  GuardRun cancelled = run({"ensure-key", "dev-sign"}, [] {
    ASSERT_NE(window(), "");
    key("Escape");
  });
  EXPECT_EQ(cancelled.status, 1);
  EXPECT_EQ(cancelled.err, "Keychain insert failed: -128\n");
  EXPECT_EQ(shell("test -e " + s_account->home() + "/.local/share/sentrel"), 1);
}

TEST_F(DisplayTest, ReadKeyOfAnOddNameIsApprovedFirstThenFails) {
  // The name breaks the rule for key names, yet the approval dialog still comes first and the read
  // fails only after it.
  GuardRun result = run({"read-key", "no/such key"}, [] {
    ASSERT_NE(window(), "");
    type(password);
    key("Return");
  });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Keychain read denied or unavailable\n");
  EXPECT_EQ(result.out, "");
}

}  // namespace
