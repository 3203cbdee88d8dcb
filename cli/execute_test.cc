/*
 * Tests for execute, which runs one program under a Policy with a fixed environment plus secrets,
 * and for collect, which gathers a stream until its end or until a stop pipe signals. The Execute
 * fixture makes a canonical root holding a workspace and a scratch directory, points the policy at
 * a program written for each test, and calls execute; its TearDown checks that no child was left
 * unreaped. Helpers read /proc to tell whether a process, or any member of a process group, still
 * runs after a run. Parameterised suites cover exit statuses, per-stream output bounds and
 * failures to start.
 */
#include "cli/execute.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/files.h"
#include "cli/test_support.h"
#include "common/testing.h"

namespace {

using testing::IsEmpty;

// Builds a SecretEnv from name and value pairs, copying each value into a SecretText with copy_of.
SecretEnv secrets_of(std::vector<std::pair<std::string, std::string>> entries) {
  SecretEnv secrets;
  for (auto& [name, value] : entries) secrets.emplace(name, SecretText::copy_of(value));
  return secrets;
}

// The two /proc stat fields these tests need; state stays '?' and group stays 0 when the fields
// cannot be read.
struct ProcessState {
  char state = '?';
  pid_t group = 0;
};

// State and process group of a process from /proc, or nothing when it is gone.
std::optional<ProcessState> process_state(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The command name is in parentheses and may hold anything; the fields follow the last one.
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  ProcessState result;
  pid_t parent = 0;
  // The parent id is read only to step over it, since the process group is the field after it.
  rest >> result.state >> parent >> result.group;
  return result;
}

// A zombie waiting for its parent runs no more and holds no descriptor.
bool running(pid_t pid) {
  const auto state = process_state(pid);
  return state && state->state != 'Z';
}

// Pids of every live, non-zombie process whose process group is `group`, found by scanning all of
// /proc.
std::vector<pid_t> running_members(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Entries of /proc that are not all digits, such as self, are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // A process that exits between the listing and the read gives nullopt and is skipped.
    const auto state = process_state(pid);
    if (state && state->group == group && state->state != 'Z') members.push_back(pid);
  }
  return members;
}

// Whether a child of this process has ended and waits to be reaped.
bool zombie_child() {
  // Zero-initialised so si_pid stays 0 when WNOHANG finds no ended child; WNOWAIT leaves a found
  // child unreaped, so the check changes nothing. With no children at all, waitid returns -1 and
  // the answer is false.
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

class Execute : public testing::Test {
 protected:
  void SetUp() override {
    // Resolved with canonical because the temporary path may pass through symbolic links, and
    // RunsInTheWorkspace compares against the physical path that pwd -P prints.
    const auto root = canonical(m_dir.path());
    ASSERT_THAT(root, IsOk());
    m_root = *root;
    m_workspace = m_root + "/workspace";
    m_scratch = m_root + "/scratch";
    ASSERT_EQ(::mkdir(m_workspace.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(m_scratch.c_str(), 0700), 0);
    m_policy.workspace = m_workspace;
    // Twenty seconds for every test; only TimeoutKillsTheWholeGroup lowers it.
    m_policy.timeout_secs = 20;
    // Taken before the test body so that a zombie from an earlier test does not fail this one.
    m_zombie_before = zombie_child();
  }

  // No child is left unreaped, on any path (unless an earlier test in this process left one).
  void TearDown() override {
    if (!m_zombie_before) {
      EXPECT_FALSE(zombie_child());
    }
  }

  // Writes a file and makes it the program.
  void program(std::string_view content, mode_t mode = 0755) {
    // The program is written at the root, outside both the workspace and the scratch directory,
    // and each call overwrites the same path.
    const std::string path = m_root + "/child";
    write_file(path, content, mode);
    m_policy.executable = path;
  }
  void script(std::string_view body) { program("#!/bin/sh\n" + std::string(body)); }

  // The scratch directory passed here is what the child sees as HOME and TMPDIR, as the
  // environment test shows.
  Result<Outcome> run(const SecretEnv& secrets = {}) {
    return execute(m_policy, secrets, m_scratch);
  }

  TempDir m_dir;
  std::string m_root;
  std::string m_workspace;
  std::string m_scratch;
  Policy m_policy;
  bool m_zombie_before = false;
};

TEST_F(Execute, ChildSeesOnlyTheFixedVariablesAndTheSecrets) {
  // env prints its environment one variable per line, so the output lists what the child got, in
  // order: the fixed PATH, HOME and TMPDIR (both the scratch directory), LANG in its fixed place,
  // then the other secrets.
  m_policy.executable = "/usr/bin/env";
  // A secret named LANG takes the place of the fixed value; both values are redacted here.
  const auto outcome = run(secrets_of({{"API_TOKEN", "tok-value"}, {"LANG", "C.UTF-8"}}));
  ASSERT_THAT(outcome, IsOk());
  EXPECT_EQ(outcome->output, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nHOME=" + m_scratch + "\nTMPDIR=" +
                                 m_scratch + "\nLANG=[REDACTED]\nAPI_TOKEN=[REDACTED]\n");
  EXPECT_EQ(outcome->exit_code, 0);
}

TEST_F(Execute, SecretValuesArriveUnchanged) {
  // The comparison runs inside the child, so the values, one holding a space, are checked verbatim
  // even though output redaction would hide them; only the word match is printed.
  script("[ \"$API_TOKEN\" = 'tok value' ] && [ \"$LANG\" = C.UTF-8 ] && echo match\n");
  const auto outcome = run(secrets_of({{"API_TOKEN", "tok value"}, {"LANG", "C.UTF-8"}}));
  ASSERT_THAT(outcome, IsOk());
  EXPECT_EQ(outcome->output, "match\n");
}

TEST_F(Execute, InputIsTheNullDeviceAndNoOtherDescriptorIsInherited) {
  // A descriptor without close-on-exec, as a careless library might leave one.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // Descriptor 42 is not close-on-exec, so the child's look at /proc/$$/fd/42 shows whether
  // execute closes descriptors it did not set up itself.
  ASSERT_EQ(::dup2(fd, 42), 42);
  ::close(fd);
  script(
      "if read line; then echo \"read:$line\"; else echo eof; fi\n"
      "readlink /proc/$$/fd/0\n"
      "if [ -e /proc/$$/fd/42 ]; then echo leaked; else echo closed; fi\n");
  // Descriptor 42 is closed before the assertions, so a failing one cannot leave it open for later
  // tests.
  const auto outcome = run();
  ::close(42);
  ASSERT_THAT(outcome, IsOk());
  EXPECT_EQ(outcome->output, "eof\n/dev/null\nclosed\n");
}

TEST_F(Execute, RunsInTheWorkspace) {
  script("/bin/pwd -P\n");
  const auto outcome = run();
  ASSERT_THAT(outcome, IsOk());
  EXPECT_EQ(outcome->output, m_workspace + "\n");
}

TEST_F(Execute, ChildGetsDefaultSignalsAndAnEmptyMask) {
  // The parent ignores SIGTERM and blocks SIGUSR1; grep on /proc/self/status then prints the
  // child's blocked and ignored sets, which must both be all zeros.
  struct sigaction ignore {};
  struct sigaction old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old_action), 0);
  sigset_t blocked;
  sigset_t old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  m_policy.executable = "/bin/grep";
  m_policy.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  // The mask and the action are restored before the first assertion, so a failure cannot leave
  // them changed for later tests.
  const auto outcome = run();
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &old_action, nullptr);
  ASSERT_THAT(outcome, IsOk());
  EXPECT_EQ(outcome->output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(Execute, ArgumentsArePassedWholeWithoutAShell) {
  script("for a in \"$@\"; do echo \"<$a>\"; done\n");
  // A space, a dollar variable, a glob and an empty string would each be split, expanded or lost
  // by a shell; each must arrive as one argument.
  m_policy.args = {"two words", "$HOME", "*", ""};
  const auto outcome = run();
  ASSERT_THAT(outcome, IsOk());
  EXPECT_EQ(outcome->output, "<two words>\n<$HOME>\n<*>\n<>\n");
}

// One exit case; exit_code is nullopt when the child ended by a signal, as in the Terminated and
// Killed cases.
struct StatusCase {
  std::string name;
  std::string body;
  std::optional<int> exit_code;
};

class ExecuteStatus : public Execute, public testing::WithParamInterface<StatusCase> {};

TEST_P(ExecuteStatus, ReportsHowTheChildEnded) {
  script(GetParam().body);
  const auto outcome = run();
  ASSERT_THAT(outcome, IsOk());
  EXPECT_EQ(outcome->exit_code, GetParam().exit_code);
  // Even a child killed by a signal is not reported as timed out.
  EXPECT_FALSE(outcome->timed_out);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExecuteStatus,
                         testing::Values(StatusCase{"Success", "exit 0\n", 0},
                                         StatusCase{"Three", "exit 3\n", 3},
                                         StatusCase{"Highest", "exit 255\n", 255},
                                         StatusCase{"Terminated", "kill -TERM $$\n", std::nullopt},
                                         StatusCase{"Killed", "kill -KILL $$\n", std::nullopt}),
                         CaseName());

TEST_F(Execute, TimeoutKillsTheWholeGroup) {
  m_policy.timeout_secs = 1;
  // The shell prints its own pid, then it and a background sleep both outlive the one-second
  // timeout.
  script("sleep 30 &\necho $$\nsleep 30\n");
  const auto outcome = run();
  ASSERT_THAT(outcome, IsOk());
  EXPECT_TRUE(outcome->timed_out);
  EXPECT_EQ(outcome->exit_code, std::nullopt);
  // The shell's pid is used as the group id, since the test relies on the child leading its own
  // process group; no member may run once execute has returned.
  const pid_t group = std::stoi(outcome->output);
  EXPECT_THAT(running_members(group), IsEmpty());
}

TEST_F(Execute, ProcessLeftInTheGroupIsKilledWhenTheChildEnds) {
  // $! is the background sleep's pid; the shell exits at once, leaving the sleep in its group, and
  // it must be gone afterwards.
  script("sleep 30 &\necho $!\n");
  const auto outcome = run();
  ASSERT_THAT(outcome, IsOk());
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_FALSE(running(std::stoi(outcome->output)));
}

TEST_F(Execute, ProcessThatLeftTheGroupCannotHoldTheRun) {
  // The escaped process keeps standard output open for 30 seconds in its own session.
  script(
      "setsid -f sh -c 'echo $$ > \"$HOME/escaped\"; exec sleep 30'\n"
      "while [ ! -s \"$HOME/escaped\" ]; do sleep 0.01; done\n"
      "echo started\n");
  // The timing shows execute returned long before the escaped sleep's 30 seconds, although that
  // process still holds standard output open.
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = run();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // $HOME is the scratch directory, so the escaped pid is read from there and killed before any
  // assertion can return.
  std::ifstream escaped(m_scratch + "/escaped");
  pid_t pid = 0;
  if (escaped >> pid && pid > 0) ::kill(pid, SIGKILL);
  ASSERT_THAT(outcome, IsOk());
  EXPECT_EQ(outcome->output, "started\n");
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST_F(Execute, StandardErrorFollowsStandardOutput) {
  script("echo err >&2\necho out\necho err2 >&2\n");
  const auto outcome = run();
  ASSERT_THAT(outcome, IsOk());
  // Standard error is not interleaved by time: it comes after all of standard output.
  EXPECT_EQ(outcome->output, "out\nerr\nerr2\n");
}

TEST_F(Execute, OutputIsDecodedAndCleaned) {
  // printf writes CR LF, an ESC byte, a tab and the byte 0xFF; the expected text shows CR LF
  // becomes LF, ESC is dropped leaving "[31m", the tab stays, and 0xFF becomes the replacement
  // character EF BF BD.
  script("printf 'a\\r\\nb\\033[31mc\\tx\\377\\n'\n");
  const auto outcome = run();
  ASSERT_THAT(outcome, IsOk());
  EXPECT_EQ(outcome->output, "a\nb[31mc\tx\xEF\xBF\xBD\n");
}

// The secret is written as itself and in other spellings, the last on standard error with a
// carriage return inside it; every line must come back as the redaction marker.
TEST_F(Execute, EveryFormOfASecretIsRedacted) {
  script(
      "echo \"$TOKEN\"\n"
      "echo aHVudGVyMiBTZWNyZXQ=\n"
      "echo hunter2%20Secret\n"
      "printf 'hunter2 Sec\\rret\\n' >&2\n");
  const auto outcome = run(secrets_of({{"TOKEN", "hunter2 Secret"}}));
  ASSERT_THAT(outcome, IsOk());
  EXPECT_EQ(outcome->output, "[REDACTED]\n[REDACTED]\n[REDACTED]\n[REDACTED]\n");
}

struct LimitCase {
  std::string name;
  std::string body;
  std::string expected;
};

class ExecuteLimit : public Execute, public testing::WithParamInterface<LimitCase> {};

TEST_P(ExecuteLimit, KeepsAtMostTheBoundPerStream) {
  script(GetParam().body);
  const auto outcome = run();
  ASSERT_THAT(outcome, IsOk());
  EXPECT_EQ(outcome->exit_code, 0);
  // Sizes are compared first so a mismatch of hundreds of kilobytes reports two numbers; the full
  // comparison prints only the first 80 characters.
  EXPECT_EQ(outcome->output.size(), GetParam().expected.size());
  EXPECT_TRUE(outcome->output == GetParam().expected) << outcome->output.substr(0, 80);
}

// Replaces the whole output once any stream passes its bound.
const std::string kWithheld = "[output withheld: limit exceeded]\n";

// The bound is 262144 bytes per stream: at exactly that size standard output is kept and standard
// error still follows, both streams may hold that much at once, and one byte more in either stream
// withholds everything, the short other stream included.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecuteLimit,
    testing::Values(LimitCase{"StdoutAtBound",
                              "head -c 262144 /dev/zero | tr '\\0' a\necho short >&2\n",
                              std::string(262144, 'a') + "short\n"},
                    LimitCase{"BothAtBound",
                              "head -c 262144 /dev/zero | tr '\\0' a\n"
                              "head -c 262144 /dev/zero | tr '\\0' b >&2\n",
                              std::string(262144, 'a') + std::string(262144, 'b')},
                    LimitCase{"StdoutOverBound",
                              "head -c 262145 /dev/zero | tr '\\0' a\necho short >&2\n", kWithheld},
                    LimitCase{"StderrOverBound",
                              "echo short\nhead -c 262145 /dev/zero | tr '\\0' a >&2\n",
                              kWithheld}),
    CaseName());

TEST_F(Execute, LargeOutputNeverBlocksTheChild) {
  // Ten MiB is far past the bound; the finished file in the scratch directory proves the child
  // wrote all of it and went on, so execute keeps reading after it stops keeping output.
  script("head -c 10485760 /dev/zero\necho done > \"$HOME/finished\"\n");
  const auto outcome = run();
  ASSERT_THAT(outcome, IsOk());
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_EQ(outcome->output, kWithheld);
  EXPECT_TRUE(std::filesystem::exists(m_scratch + "/finished"));
}

struct StartCase {
  std::string name;
  std::optional<std::string> content;  // none: no such file
  mode_t mode;
  bool workspace_missing;
  std::string message;
};

class ExecuteStart : public Execute, public testing::WithParamInterface<StartCase> {};

// A failure to start comes back as an error with the system's text and errno, never as an Outcome.
TEST_P(ExecuteStart, FailsWithTheSystemError) {
  const StartCase& c = GetParam();
  if (c.content) {
    program(*c.content, c.mode);
  } else {
    m_policy.executable = m_root + "/missing";
  }
  if (c.workspace_missing) m_policy.workspace = m_root + "/gone";
  EXPECT_THAT(run(), FailsWith(c.message));
}

// A bare "#!/bin/sh" script fails only through its 0644 mode, text without that line fails as an
// unknown format, and a missing workspace gives the same error as a missing program.
INSTANTIATE_TEST_SUITE_P(Cases, ExecuteStart,
                         testing::Values(StartCase{"MissingProgram", std::nullopt, 0, false,
                                                   "No such file or directory (os error 2)"},
                                         StartCase{"NotExecutable", "#!/bin/sh\n", 0644, false,
                                                   "Permission denied (os error 13)"},
                                         StartCase{"NotAProgram", "plain text\n", 0755, false,
                                                   "Exec format error (os error 8)"},
                                         StartCase{"MissingWorkspace", "#!/bin/sh\n", 0755, true,
                                                   "No such file or directory (os error 2)"}),
                         CaseName());

// Fixture for collect: m_data carries the stream and m_stop is the pipe whose write end, once
// closed, tells collect to stop.
class Collect : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(m_data, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(m_stop, O_CLOEXEC), 0);
  }
  void TearDown() override {
    for (int fd : {m_data[0], m_data[1], m_stop[0], m_stop[1]})
      if (fd >= 0) ::close(fd);
  }
  // Setting -1 keeps TearDown from closing an end a second time.
  void close_end(int& fd) {
    ::close(fd);
    fd = -1;
  }

  int m_data[2] = {-1, -1};
  int m_stop[2] = {-1, -1};
};

// With the writer closed collect reaches the end of the stream: all three bytes kept, ended true,
// nothing dropped.
TEST_F(Collect, ReadsToTheEndOfTheStream) {
  ASSERT_EQ(::write(m_data[1], "abc", 3), 3);
  close_end(m_data[1]);
  const auto collected = collect(m_data[0], m_stop[0]);
  ASSERT_THAT(collected, IsOk());
  EXPECT_EQ(collected->kept.view(), "abc");
  EXPECT_TRUE(collected->ended);
  EXPECT_FALSE(collected->dropped);
}

TEST_F(Collect, StopsWhileTheWriterStaysOpen) {
  // Starts as an error so a reader that never assigned a result fails the IsOk check.
  Result<Collected> collected = error("not run");
  std::thread reader([&] { collected = collect(m_data[0], m_stop[0]); });
  // The data writer stays open, so only the stop pipe turning readable on close can end collect,
  // which then reports ended false.
  close_end(m_stop[1]);
  reader.join();
  ASSERT_THAT(collected, IsOk());
  EXPECT_FALSE(collected->ended);
}

TEST_F(Collect, ReadErrorIsReturned) {
  // Reading from a pipe's write end fails with EBADF, which collect returns as an error.
  EXPECT_THAT(collect(m_data[1], -1), FailsWith("Bad file descriptor (os error 9)"));
}

}  // namespace
