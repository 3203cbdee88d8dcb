/*
 * Tests guard and guard_key against fake guard scripts that pin_fake_guard writes into a temporary
 * directory and pins in a Config. The marking guard writes a file when it runs, so tests of
 * refusals can show it never started. Cases cover the arguments, environment, descriptors and
 * signals the guard receives, raw and large output, unsuccessful and slow guards, a changed or
 * non-canonical guard, NUL bytes in arguments, and key length.
 */
#include "cli/guard_bridge.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "cli/guard_testing.h"
#include "common/testing.h"

namespace {

using std::chrono::milliseconds;

// The error texts guard returns for a changed guard and for any unsuccessful end.
constexpr std::string_view changed = "native guard changed; re-enrollment required";
constexpr std::string_view failed = "Keychain operation or local user approval failed";

// Names each parameterised case after its name field.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& tested) {
  return tested.param.name;
}

class GuardTest : public ::testing::Test {
 protected:
  Config pin(std::string_view body) { return pin_fake_guard(dir / "guard", body); }
  // A guard that leaves a mark when it runs, so a test can tell it never started.
  Config pin_marking() { return pin("echo ran > '" + (dir / "mark") + "'\necho approved\n"); }
  bool started() const { return ::access((dir / "mark").c_str(), F_OK) == 0; }

  TempDir dir;
};

TEST_F(GuardTest, PassesExactlyTwoArgumentsAndAnEmptyEnvironment) {
  // Prints the argument count, both arguments and the byte count of /proc/$$/environ; a count of 0
  // means an empty environment. The second call shows an empty argument still counts as one.
  const Config config = pin(R"(printf '%s|' "$#" "$1" "$2"; /usr/bin/wc -c < /proc/$$/environ)");
  const auto out = guard(config, "approve", "a reason with spaces; and $HOME");
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->view(), "2|approve|a reason with spaces; and $HOME|0\n");

  const auto empty = guard(config, "read-key", "");
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(empty->view(), "2|read-key||0\n");
}

TEST_F(GuardTest, ChildGetsOnlyNullDeviceAndPipeAndDefaultSignals) {
  // A descriptor the caller forgot to mark close-on-exec, an ignored and a blocked signal:
  // none of them may reach the guard.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // The guard script checks only descriptors 3 to 9, so the leaked one must fall in that range to
  // be seen.
  ASSERT_GE(leaked, 3);
  ASSERT_LT(leaked, 10);  // the shell keeps its own descriptors from 10 up
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &previous), 0);
  sigset_t blocked;
  sigset_t saved;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &saved), 0);

  // The shell's own masks are read with builtins only: it blocks signals around each fork.
  const Config config = pin(R"(
while IFS= read -r line; do case "$line" in Sig[BI]*) echo "$line";; esac; done < /proc/$$/status
for n in 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$n ] && echo "open $n"; done
/bin/readlink /proc/$$/fd/0 /proc/$$/fd/2
/bin/readlink /proc/$$/fd/1 | /usr/bin/cut -c1-5
)");
  const auto out = guard(config, "approve", "x");

  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::sigaction(SIGINT, &previous, nullptr);
  ::close(leaked);
  ASSERT_THAT(out, IsOk());
  const std::string text(out->view());
  // "SigBlk:\t" is 8 characters followed by 16 hex digits, so that line ends at 24, the SigIgn
  // digits run from 24 + 9 = 33 to 49, and the readlink lines start at 50.
  ASSERT_TRUE(text.starts_with("SigBlk:\t") && text.find("\nSigIgn:\t") == 24) << text;
  EXPECT_EQ(std::stoull(text.substr(8, 16), nullptr, 16), 0u) << text;
  // The C library keeps its two reserved signals (32 and 33) ignored in every child it
  // starts; every other signal is at its default.
  EXPECT_EQ(std::stoull(text.substr(33, 16), nullptr, 16) & ~(std::uint64_t{3} << 31), 0u) << text;
  // Descriptors 0 and 2 are the null device and descriptor 1 is the pipe, cut to five characters
  // so its inode number does not matter; no "open n" line means nothing leaked.
  EXPECT_EQ(text.substr(50), "/dev/null\n/dev/null\npipe:\n");
}

TEST_F(GuardTest, ReturnsOutputLargerThanAPipeHolds) {
  // A mebibyte is more than a pipe holds, so guard must read while the guard still writes; the
  // trailing "end" shows nothing after the zeros was lost.
  const Config config = pin("/usr/bin/head -c 1048576 /dev/zero; /usr/bin/printf end\n");
  const auto out = guard(config, "input-secret", "label", milliseconds(20'000));
  ASSERT_THAT(out, IsOk());
  ASSERT_EQ(out->size(), 1048576u + 3);
  EXPECT_EQ(out->view().substr(1048576), "end");
  EXPECT_EQ(out->view().find_first_not_of('\0'), 1048576u);
}

TEST_F(GuardTest, RawBytesComeBackUnchanged) {
  // A NUL, a newline and the byte 0xFF must come back as exactly six bytes.
  const Config config = pin(R"(/usr/bin/printf 'a\000b\nc\377')");
  const auto out = guard(config, "read-key", "dev-sign");
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->view(), std::string_view("a\0b\nc\xff", 6));
}

struct FailingGuard {
  const char* name;
  const char* body;
};

class GuardFailureTest : public GuardTest, public ::testing::WithParamInterface<FailingGuard> {};

// Whether the guard wrote output first or was ended by a signal, every unsuccessful end gives the
// same message and no output.
TEST_P(GuardFailureTest, EveryUnsuccessfulEndLooksTheSame) {
  const Config config = pin(GetParam().body);
  EXPECT_THAT(guard(config, "approve", "x"), FailsWith(failed));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, GuardFailureTest,
    ::testing::Values(FailingGuard{"WritesThenExitsOne", "echo approved\nexit 1\n"},
                      FailingGuard{"ExitsTwo", "exit 2\n"},
                      FailingGuard{"KilledBySignal", "echo approved\nkill -TERM $$\n"},
                      FailingGuard{"Killed", "kill -KILL $$\n"}),
    case_name<FailingGuard>);

TEST_F(GuardTest, TimesOutKillsAndReapsTheGuard) {
  const std::string pid_file = dir / "pid";
  // exec keeps the written pid for the sleep that the time limit must kill.
  const Config config = pin("echo $$ > '" + pid_file + "'\nexec /bin/sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(guard(config, "input-secret", "x", milliseconds(300)),
              FailsWith("native user confirmation timed out"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The 300 ms limit is reached first, long before the guard's own 30 seconds.
  EXPECT_GE(elapsed, milliseconds(300));
  EXPECT_LT(elapsed, milliseconds(5'000));  // far from the guard's own 30 s

  const pid_t pid = std::stoi(slurp(pid_file));
  // Reaped, not a zombie: the process id no longer exists.
  EXPECT_EQ(::kill(pid, 0), -1);
  // ESRCH means the pid no longer exists, which would not hold for an unreaped zombie.
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(GuardTest, AGuardThatFinishesInTimeIsNotKilled) {
  // The 0.2 second sleep spans several polling rounds yet ends well within the limit, so the
  // output is returned.
  const Config config = pin("/bin/sleep 0.2\necho approved\n");
  const auto out = guard(config, "approve", "x", milliseconds(5'000));
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->view(), "approved\n");
}

TEST_F(GuardTest, ADescendantHoldingThePipeDoesNotHoldTheCaller) {
  // The background sleep inherits the pipe's write end and holds it for 30 seconds; guard must
  // return once the shell itself exits.
  const Config config = pin("/bin/sleep 30 &\necho approved\n");
  const auto start = std::chrono::steady_clock::now();
  const auto out = guard(config, "approve", "x", milliseconds(20'000));
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->view(), "approved\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(10'000));
}

TEST_F(GuardTest, AGuardChangedByOneByteNeverStarts) {
  Config config = pin_marking();
  std::string content = slurp(config.guard);
  // Replacing the final newline with a space leaves the script working, so only the digest check
  // can stop it.
  content.back() = ' ';
  write_file(config.guard, content, 0755);
  EXPECT_THAT(guard(config, "approve", "x"), FailsWith(changed));
  EXPECT_FALSE(started());
}

TEST_F(GuardTest, AnUppercaseDigestNeverMatches) {
  Config config = pin_marking();
  // Upper-casing the pinned digest changes only its text, so the comparison is exact, case
  // included.
  for (char& c : config.guard_sha256) c = static_cast<char>(std::toupper(c));
  EXPECT_THAT(guard(config, "approve", "x"), FailsWith(changed));
  EXPECT_FALSE(started());
}

TEST_F(GuardTest, APathThatIsNotCanonicalIsRefusedEvenWithTheRightDigest) {
  const Config real = pin_marking();
  ASSERT_EQ(::symlink(real.guard.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  // Each path reaches the real guard, so the digest matches, but canonical returns a different
  // string; all four are refused before any runs.
  for (const std::string& path : {dir / "link", dir.path() + "/./guard",
                                  dir.path() + "/sub/../guard", dir.path() + "//guard"}) {
    Config config = real;
    config.guard = path;
    EXPECT_THAT(guard(config, "approve", "x"), FailsWith(changed)) << path;
  }
  EXPECT_FALSE(started());
  EXPECT_THAT(guard(real, "approve", "x"), IsOk());
  EXPECT_TRUE(started());
}

TEST_F(GuardTest, SystemFailuresArePassedUp) {
  Config config = pin("echo approved\n");
  Config missing = config;
  missing.guard = dir / "absent";
  // A missing guard fails with the system error before anything starts.
  EXPECT_THAT(guard(missing, "approve", "x"), FailsWith("No such file or directory (os error 2)"));

  ASSERT_EQ(::chmod(config.guard.c_str(), 0644), 0);  // not executable, even for root
  EXPECT_THAT(guard(config, "approve", "x"), FailsWith("Permission denied (os error 13)"));
}

TEST_F(GuardTest, AnArgumentHoldingNulNeverReachesTheGuard) {
  const Config config = pin_marking();
  EXPECT_THAT(guard(config, "approve", std::string_view("shown\0hidden", 12)),
              FailsWith("guard argument holds a NUL byte"));
  EXPECT_FALSE(started());
}

struct KeyCase {
  const char* name;
  int length;
  bool valid;
};

class GuardKeyTest : public GuardTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(GuardKeyTest, OnlyExactly32BytesAreAKey) {
  // The key spells the item name it was asked for, padded to the length under test.
  const Config config = pin(R"([ "$1" = read-key ] || exit 1
/usr/bin/printf '%-)" + std::to_string(GetParam().length) +
                            R"(s' "$2")");
  const auto key = guard_key(config, "wrap");
  if (!GetParam().valid) {
    EXPECT_THAT(key, FailsWith("invalid Keychain key"));
    return;
  }
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(key->view(), "dev-wrap" + std::string(24, ' '));
}

INSTANTIATE_TEST_SUITE_P(Lengths, GuardKeyTest,
                         ::testing::Values(KeyCase{"Short", 31, false}, KeyCase{"Exact", 32, true},
                                           KeyCase{"Long", 33, false}),
                         case_name<KeyCase>);

TEST_F(GuardTest, KeyNamesFollowTheDeviceAndRole) {
  TempDir keys;
  // Only the sign item exists, so reading the wrap key is an unsuccessful guard end.
  write_file(keys / "dev-sign", std::string(32, 's'));
  const Config config = pin(keychain_guard_script(keys.path()));
  const auto sign = guard_key(config, "sign");
  ASSERT_THAT(sign, IsOk());
  EXPECT_EQ(sign->view(), std::string(32, 's'));
  EXPECT_THAT(guard_key(config, "wrap"), FailsWith(failed));
}

}  // namespace
