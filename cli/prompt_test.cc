/*
 * Checks prompt end to end by running it in a child process on a Terminal, typing into it and
 * comparing the child's report and the screen. The report is one string of three fields split by
 * 0x1F bytes: the terminal mode after the prompt, input still waiting afterwards, and the value or
 * error. type_line is the common path: wait for the prompt, type, finish, then check that nothing
 * typed was echoed and that echo and canonical mode came back. Signal tests instead check the
 * child's exit status and the settings read through the master side.
 */
#include "cli/prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/guard_testing.h"
#include "cli/terminal_testing.h"
#include "common/testing.h"

namespace {

// What the child saw, split from its report.
struct Seen {
  std::string terminal;  // "echo canon" when the settings came back
  std::string leftover;  // input still waiting on the terminal after the prompt
  std::string result;    // "value:..." or "error:..."
};

// A report without both separators, such as an empty one from a child that died, lands whole in
// result after "no report: ". For "echo canon\x1fnext\n\x1fvalue:x" the fields are "echo canon",
// "next\n" and "value:x".
Seen parse(const std::string& report) {
  Seen seen;
  const auto first = report.find('\x1f');
  const auto second = report.find('\x1f', first + 1);
  if (first == std::string::npos || second == std::string::npos) {
    seen.result = "no report: " + report;
    return seen;
  }
  seen.terminal = report.substr(0, first);
  seen.leftover = report.substr(first + 1, second - first - 1);
  seen.result = report.substr(second + 1);
  return seen;
}

// Waits at most 100 ms for pending input, then makes standard input non-blocking so the loop ends
// at the first empty read instead of hanging.
std::string leftover_input() {
  std::string out;
  pollfd entry{STDIN_FILENO, POLLIN, 0};
  if (::poll(&entry, 1, 100) <= 0) return out;
  ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
  char chunk[256];
  ssize_t n;
  while ((n = ::read(STDIN_FILENO, chunk, sizeof chunk)) > 0) {
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

// The child's side: one prompt, then a report of the result and of the terminal.
int ask(int report) {
  const auto value = prompt("Token: ");
  termios now{};
  ::tcgetattr(STDIN_FILENO, &now);
  std::string out = (now.c_lflag & ECHO) ? "echo" : "noecho";
  out += (now.c_lflag & ICANON) ? " canon" : " raw";
  out += '\x1f' + leftover_input() + '\x1f';
  out += value ? "value:" + std::string(value->view()) : "error:" + value.error().message;
  report_text(report, out);
  return 0;
}

// Shared by most tests; both expectations hold for every typed input, whether accepted or refused.
Seen type_line(std::string_view typed) {
  Terminal terminal(ask);
  EXPECT_TRUE(terminal.wait_for("Token: "));
  terminal.type(typed);
  const Seen seen = parse(terminal.finish());
  // Nothing typed ever shows: the screen holds the prompt and the line end written after.
  EXPECT_EQ(terminal.screen(), "Token: \r\n");
  EXPECT_EQ(seen.terminal, "echo canon");
  return seen;
}

TEST(PromptTest, ReadsOneHiddenLineAndLeavesTheNextInputAlone) {
  const Seen seen = type_line("s3cret value\nnext command\n");
  EXPECT_EQ(seen.result, "value:s3cret value");
  // The prompt reads one byte at a time, so the line after the terminator stays on the terminal
  // for the next reader.
  EXPECT_EQ(seen.leftover, "next command\n");
}

struct Typed {
  const char* name;
  std::string typed;
  std::string result;
};

class PromptKeysTest : public ::testing::TestWithParam<Typed> {};

TEST_P(PromptKeysTest, LineKeysActAsTheTerminalDefinesThem) {
  EXPECT_EQ(type_line(GetParam().typed).result, GetParam().result);
}

// The cases rely on the terminal's erase key being DEL (0x7F), kill Ctrl-U (0x15) and end-of-file
// Ctrl-D (0x04). "\xc3\xa9" is one two-byte character, so one erase removes both bytes.
INSTANTIATE_TEST_SUITE_P(
    Keys, PromptKeysTest,
    ::testing::Values(Typed{"Erase",
                            "abX\x7f"
                            "c\n",
                            "value:abc"},
                      Typed{"EraseWholeCharacter",
                            "a\xc3\xa9\x7f"
                            "b\n",
                            "value:ab"},
                      Typed{"EraseAtStart",
                            "\x7f\x7f"
                            "ab\n",
                            "value:ab"},
                      Typed{"Kill", "wrong\x15right\n", "value:right"},
                      Typed{"EndOfFileEndsTheLine", "abc\x04", "value:abc"},
                      Typed{"ReturnKey", "abc\r", "value:abc"},
                      Typed{"SpacesKept", "  pad  \n", "value:  pad  "},
                      Typed{"OtherBytesKept", std::string("a\0b\xff\n", 5),
                            std::string("value:a\0b\xff", 10)},
                      Typed{"EmptyLine", "\n", "error:empty credential"},
                      Typed{"EndOfFileAlone", "\x04", "error:empty credential"},
                      Typed{"KilledToEmpty", "ab\x15\n", "error:empty credential"},
                      Typed{"ErasedToEmpty", "a\x7f\n", "error:empty credential"}),
    [](const ::testing::TestParamInfo<Typed>& tested) { return std::string(tested.param.name); });

TEST(PromptTest, LinesBeyondTheCanonicalLimitArriveWhole) {
  // 16385 is one byte past the largest value callers accept and far past the 4095-byte canonical
  // line; prompt_limit itself is the longest line still accepted.
  for (const std::size_t size : {std::size_t{16385}, prompt_limit}) {
    const Seen seen = type_line(std::string(size, 'x') + "\n");
    EXPECT_EQ(seen.result, "value:" + std::string(size, 'x')) << size;
  }
}

TEST(PromptTest, AnOverlongLineIsRefusedAndNothingOfItReachesTheShell) {
  Terminal terminal(ask);
  ASSERT_TRUE(terminal.wait_for("Token: "));
  // One byte over prompt_limit marks the line too long; everything after it, a command line
  // included, must be discarded rather than left for the shell, so leftover is empty.
  terminal.type(std::string(prompt_limit + 1, 'x'));
  terminal.type("yy\necho pwned\n");
  const Seen seen = parse(terminal.finish());
  EXPECT_EQ(seen.result, "error:credential input too long");
  EXPECT_EQ(seen.leftover, "");
  EXPECT_EQ(seen.terminal, "echo canon");
}

TEST(PromptTest, StandardInputNotATerminalFailsBeforeAnythingIsShown) {
  TempDir dir;
  const std::string file = dir / "input";
  write_file(file, "typed ahead\n");
  // A regular file and a pipe whose write end is already closed must both be refused before the
  // prompt text is written.
  for (const bool from_pipe : {false, true}) {
    Terminal terminal([from_pipe, &file](int report) {
      int input = -1;
      if (from_pipe) {
        int ends[2];
        if (::pipe(ends) != 0) return 1;
        ::close(ends[1]);
        input = ends[0];
      } else {
        input = ::open(file.c_str(), O_RDONLY);
      }
      if (input < 0 || ::dup2(input, STDIN_FILENO) < 0) return 1;
      const auto value = prompt("Token: ");
      report_text(report, value ? "value" : value.error().message);
      return 0;
    });
    EXPECT_EQ(terminal.finish(), "credential input requires an interactive local terminal");
    EXPECT_EQ(terminal.screen(), "");
  }
}

bool echo_and_canonical(int master) {
  termios now{};
  if (::tcgetattr(master, &now) != 0) return false;
  return (now.c_lflag & ECHO) && (now.c_lflag & ICANON);
}

TEST(PromptTest, CtrlCEndsTheProcessWithTheTerminalRestored) {
  Terminal terminal(ask);
  ASSERT_TRUE(terminal.wait_for("Token: "));
  EXPECT_FALSE(echo_and_canonical(terminal.master()));
  // Ctrl-C arrives mid-line; the child dies by SIGINT before reporting, so finish yields an empty
  // report.
  terminal.type("half a secr\x03");
  EXPECT_EQ(terminal.finish(), "");
  EXPECT_TRUE(WIFSIGNALED(terminal.status()));
  EXPECT_EQ(WTERMSIG(terminal.status()), SIGINT);
  // Checked on the master after the child has gone, so the settings were put back on the signal
  // path.
  EXPECT_TRUE(echo_and_canonical(terminal.master()));
}

TEST(PromptTest, TerminationRestoresTheTerminal) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    Terminal terminal(ask);
    ASSERT_TRUE(terminal.wait_for("Token: "));
    ASSERT_EQ(::kill(terminal.pid(), sig), 0);
    terminal.finish();
    EXPECT_TRUE(WIFSIGNALED(terminal.status()));
    EXPECT_EQ(WTERMSIG(terminal.status()), sig);
    EXPECT_TRUE(echo_and_canonical(terminal.master())) << sig;
  }
}

// Set by the test program's own SIGINT handler, which the prompt must still call.
volatile sig_atomic_t interrupted = 0;

TEST(PromptTest, AProgramsOwnHandlerStillRunsAndThePromptStops) {
  Terminal terminal([](int report) {
    struct sigaction own {};
    own.sa_handler = [](int) { interrupted = 1; };
    ::sigaction(SIGINT, &own, nullptr);
    const auto value = prompt("Token: ");
    termios now{};
    ::tcgetattr(STDIN_FILENO, &now);
    std::string out = interrupted ? "handled " : "missed ";
    out += (now.c_lflag & ECHO) ? "echo " : "noecho ";
    out += value ? "value" : value.error().message;
    report_text(report, out);
    return 0;
  });
  ASSERT_TRUE(terminal.wait_for("Token: "));
  terminal.type(
      "abc\x03"
      "def\n");
  // The own handler does not end the process, so prompt returns EINTR's message with echo already
  // back on, and the child exits normally.
  EXPECT_EQ(terminal.finish(), "handled echo Interrupted system call (os error 4)");
  EXPECT_TRUE(WIFEXITED(terminal.status()));
}

}  // namespace
