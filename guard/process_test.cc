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

constexpr const char* pam_matrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
constexpr const char* password = "owner-pass";
constexpr const char* denied = "User approval denied or expired\n";

struct GuardRun {
  int status = -1;
  std::string out;
  std::string err;
  double seconds = 0;
};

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

int shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
  Account() {
    static int counter = 0;
    m_name = "sntrl" + std::to_string(::getpid()) + "x" + std::to_string(++counter);
    m_home = "/tmp/sentrel-home-XXXXXX";
    if (!::mkdtemp(m_home.data())) return;
    if (shell("useradd -M -N -d " + m_home + " -s /usr/sbin/nologin " + m_name) != 0) return;
    passwd* entry = ::getpwnam(m_name.c_str());
    if (!entry) return;
    m_uid = entry->pw_uid;
    m_gid = entry->pw_gid;
    m_ok = ::chown(m_home.c_str(), m_uid, m_gid) == 0 && ::chmod(m_home.c_str(), 0700) == 0;
  }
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
  explicit PamStack(const Account& account) {
    m_dir = "/tmp/sentrel-pam-XXXXXX";
    if (!::mkdtemp(m_dir.data())) return;
    ::chmod(m_dir.c_str(), 0755);
    std::ofstream(m_dir + "/passdb") << account.name() << ":" << password << ":sentrel\n";
    std::string stack = std::string("auth required ") + pam_matrix + " passdb=" + m_dir +
                        "/passdb\naccount required " + pam_matrix + " passdb=" + m_dir +
                        "/passdb\n";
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
  explicit Display(const Account& account) {
    ::mkdir("/tmp/.X11-unix", 01777);
    ::chmod("/tmp/.X11-unix", 01777);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      if (fds[1] == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(fds[1], 3);
      }
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (!account.become()) ::_exit(127);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0",
               "1600x1200x24", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    pollfd wait{fds[0], POLLIN, 0};
    while (::poll(&wait, 1, 15000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) m_name = ":" + number;
  }
  ~Display() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  bool ok() const { return !m_name.empty(); }
  const std::string& name() const { return m_name; }

 private:
  pid_t m_pid = -1;
  std::string m_name;
};

enum class Session { none, own_display };

struct Options {
  const Account* account = nullptr;
  Session session = Session::none;
  const PamStack* pam = nullptr;
  const char* binary = SENTREL_BINARY;
};

std::vector<std::string> sanitizer_environment() {
  std::string runtime = SENTREL_ASAN_RUNTIME;
  if (runtime.empty()) return {};
  return {"ASAN_OPTIONS=detect_leaks=1",
          std::string("LSAN_OPTIONS=suppressions=") + SENTREL_LSAN_SUPPRESSIONS};
}

// Runs the guard with the given argument vector (after the program path), the way the
// broker does: an empty environment (plus what PAM's test stack and the sanitizers need),
// standard input on the null device. `drive` runs meanwhile, to answer dialogs.
GuardRun run_guard(const std::vector<std::string>& args, const Options& options,
                   const std::function<void()>& drive = {}, bool with_program_path = true) {
  std::vector<std::string> env = sanitizer_environment();
  if (options.pam) {
    std::string preload = "libpam_wrapper.so";
    // The sanitizer's runtime must come first, before anything preloaded.
    if (std::string(SENTREL_ASAN_RUNTIME).size()) {
      preload = std::string(SENTREL_ASAN_RUNTIME) + ":" + preload;
      env.push_back("PAM_WRAPPER_DISABLE_DEEPBIND=1");
    }
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("PAM_WRAPPER=1");
    env.push_back("PAM_WRAPPER_SERVICE_DIR=" + options.pam->dir());
  }
  std::vector<std::string> argv_text;
  if (with_program_path) argv_text.push_back(options.binary);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  auto started = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (options.session == Session::none) {
      // Every display socket of the machine is hidden from this process alone.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/tmp/.X11-unix", "tmpfs", 0, "mode=1777") != 0 ||
          ::mount("tmpfs", "/run/user", "tmpfs", 0, "mode=755") != 0) {
        ::_exit(126);
      }
    }
    if (options.account && !options.account->become()) ::_exit(125);
    ::execve(options.binary, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::thread driver;
  if (drive) driver = std::thread(drive);
  GuardRun run;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_pipes = 2;
  while (open_pipes > 0 && ::poll(fds, 2, 60000) > 0) {
    for (pollfd& fd : fds) {
      if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP))) continue;
      char buffer[65536];
      ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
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
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (driver.joinable()) driver.join();
  return run;
}

// --- Without any display.

class NoDisplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::mkdir("/tmp/.X11-unix", 01777);
    s_account = new Account();
  }
  static void TearDownTestSuite() {
    delete s_account;
    s_account = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(s_account->ok()); }

  GuardRun run(const std::vector<std::string>& args, bool with_program_path = true) {
    Options options;
    options.account = s_account;
    return run_guard(args, options, {}, with_program_path);
  }

  static Account* s_account;
};
Account* NoDisplayTest::s_account = nullptr;

struct Refusal {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

class RefusalTest : public NoDisplayTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, FailsWithOneLineAndNothingOnStandardOutput) {
  GuardRun result = run(GetParam().args);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, std::string(GetParam().message) + "\n");
  EXPECT_EQ(result.out, "");
}

const std::string usage = "Expected init-key/read-key/approve/self-test and item or reason";
const std::string name_100(100, 'a');
const std::string name_101(101, 'a');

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
      return std::string(case_info.param.name);
    });

TEST_F(NoDisplayTest, EmptyArgumentVectorIsRefusedToo) {
  GuardRun result = run({}, false);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, usage + "\n");
}

TEST_F(NoDisplayTest, ApprovalIsUnavailableAtOnce) {
  GuardRun result = run({"approve", "run it"});
  EXPECT_EQ(result.err, "Local user authentication unavailable\n");
  EXPECT_LT(result.seconds, 10.0);
}

TEST_F(NoDisplayTest, NothingIsCreatedInTheHomeWithoutADialog) {
  GuardRun result = run({"ensure-key", "dev-sign"});
  EXPECT_EQ(result.err, "Keychain insert failed: -128\n");
  EXPECT_EQ(shell("test -e " + s_account->home() + "/.local"), 1);
}

TEST_F(NoDisplayTest, SelfTestPassesAndRemovesItsFixture) {
  std::string dir = s_account->home() + "/selftest";
  ASSERT_EQ(shell("install -d -o " + s_account->name() + " " + dir), 0);
  GuardRun result = run({"self-test", dir});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Login Keychain ACL refused unattended read; fixture removed\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(shell_output("ls -A " + dir), "");
  GuardRun missing = run({"self-test", dir + "/missing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Fixture creation failed: -36\n");
  EXPECT_EQ(missing.out, "");
}

}  // namespace
