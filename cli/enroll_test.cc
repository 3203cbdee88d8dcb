/*
 * Runs the program's init command end to end on a terminal, against a control-plane process and a
 * fake guard that keeps keys as files and logs each call. init types the admin token only when the
 * prompt shows up, and returns the exit status with the screen text. Successful cases reload
 * config.json and check the pinned paths and digests. Failure cases check that nothing ran past
 * the failing step by comparing the guard's log and confirming config.json is absent.
 */
#include "cli/enroll.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/cloud.h"
#include "cli/control_plane_testing.h"
#include "cli/files.h"
#include "cli/guard_testing.h"
#include "cli/state.h"
#include "cli/terminal_testing.h"
#include "common/digest.h"
#include "common/testing.h"

namespace {

constexpr std::string_view token_prompt = "Control-plane admin token (hidden): ";
// Lines end in \r\n because the output is read back from a terminal screen.
constexpr std::string_view enrolled = "Device enrolled; keys stored in macOS Keychain.\r\n";

// mirvak itself, run on a terminal, against the reference control plane and a guard that
// keeps its keys in files.
class EnrollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(keys().c_str(), 0700), 0);
    // guard_config holds the guard's path and digest that enrolment should pin, compared against
    // config.json later.
    guard_config = pin_fake_guard(dir / "guard", keychain_guard_script(keys()));
  }

  std::string state() const { return dir / "state"; }
  std::string keys() const { return dir / "keys"; }
  std::string guard_log() const { return slurp(dir / "guard.log"); }

  struct Run {
    int status = -1;
    std::string screen;
  };

  // Runs init; types `token` when the token prompt appears, if it appears.
  Run init(const std::string& device, const std::string& guard, const std::string& token,
           const std::string& cwd = {}) {
    Terminal terminal(exec_program(
        MIRVAK_BINARY, {"--state", state(), "init", control_plane.origin(), device, guard}, cwd));
    // An empty token skips the wait; when the prompt never appears, nothing is typed.
    if (!token.empty() && terminal.wait_for(token_prompt)) terminal.type(token + "\n");
    terminal.finish();
    // Exit status, or -1 when the program did not exit normally.
    return {WIFEXITED(terminal.status()) ? WEXITSTATUS(terminal.status()) : -1, terminal.screen()};
  }
  Run init(const std::string& device) {
    return init(device, guard_config.guard, ControlPlaneProcess::admin_token());
  }

  TempDir dir;
  ControlPlaneProcess control_plane;
  Config guard_config;
};

TEST_F(EnrollTest, EnrolsTheDeviceAndWritesTheConfigurationLast) {
  const Run run = init("dev");
  ASSERT_EQ(run.status, 0) << run.screen;
  // Only the newline after the prompt reaches the screen, so the typed token is not echoed.
  EXPECT_EQ(run.screen, std::string(token_prompt) + "\r\n" + std::string(enrolled));

  const auto loaded = config(state());
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->api, control_plane.origin());
  EXPECT_EQ(loaded->device_id, "dev");
  EXPECT_EQ(loaded->guard, guard_config.guard);
  EXPECT_EQ(loaded->guard_sha256, guard_config.guard_sha256);
  EXPECT_EQ(loaded->cli, *canonical(MIRVAK_BINARY));
  EXPECT_EQ(loaded->cli_sha256, *hash(MIRVAK_BINARY));
  struct stat info {};
  ASSERT_EQ(::stat((state() + "/config.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Both keys are created before the sign key is read to register its public half.
  EXPECT_EQ(guard_log(), "init-key dev-sign\ninit-key dev-wrap\nread-key dev-sign\n");
  EXPECT_EQ(slurp(keys() + "/dev-sign").size(), 32u);
  EXPECT_EQ(slurp(keys() + "/dev-wrap").size(), 32u);

  // The registered public key is the one the device signs with: a session opens.
  const auto session = Cloud::authenticated(*loaded);
  ASSERT_THAT(session, IsOk());
  EXPECT_THAT(session->request("GET", "/v1/capabilities"), IsOk());
}

TEST_F(EnrollTest, ARelativeOrLinkedGuardIsStoredByItsCanonicalPath) {
  ASSERT_EQ(::symlink("guard", (dir / "link").c_str()), 0);
  // The program runs from the test directory, so ./link is relative to it and resolves through the
  // link to the guard itself.
  const Run run = init("dev", "./link", ControlPlaneProcess::admin_token(), dir.path());
  ASSERT_EQ(run.status, 0) << run.screen;
  EXPECT_EQ(config(state())->guard, guard_config.guard);
}

TEST_F(EnrollTest, ASecondInitFailsBeforeAnyTokenOrKeychainAccess) {
  ASSERT_EQ(init("dev").status, 0);
  const std::string before = slurp(state() + "/config.json");
  const std::string log = guard_log();
  // The second run, under another id, stops at the existing config.json: no prompt, no guard call,
  // the file unchanged.
  const Run again = init("other");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.screen, "mirvak: device already initialized\r\n");
  EXPECT_EQ(guard_log(), log);
  EXPECT_EQ(slurp(state() + "/config.json"), before);
}

TEST_F(EnrollTest, ADeviceIdOf80CharactersIsAccepted) {
  // One letter plus 79 zeros is 80 characters; the table below refuses 81.
  const std::string device = "d" + std::string(79, '0');
  const Run run = init(device);
  ASSERT_EQ(run.status, 0) << run.screen;
  EXPECT_EQ(config(state())->device_id, device);
}

struct EarlyFailure {
  const char* name;
  std::string device;
  std::string guard;  // relative to the test's directory
  std::string message;
};

class EnrollEarlyFailureTest : public EnrollTest,
                               public ::testing::WithParamInterface<EarlyFailure> {};

// Steps before the token prompt fail without asking for anything or touching the guard.
TEST_P(EnrollEarlyFailureTest, FailsBeforeTheTokenIsAsked) {
  const EarlyFailure& c = GetParam();
  // An empty token means init never waits for a prompt that these failures must not show.
  const Run run = init(c.device, dir / c.guard, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.screen, "mirvak: " + c.message + "\r\n");
  EXPECT_EQ(guard_log(), "");
  EXPECT_NE(::access((state() + "/config.json").c_str(), F_OK), 0);
}

// MissingGuard and GuardUnderAFile fail while resolving the guard path; guard is a regular file,
// so a path through it gives the not-a-directory error.
INSTANTIATE_TEST_SUITE_P(
    Steps, EnrollEarlyFailureTest,
    ::testing::Values(
        EarlyFailure{"DeviceOf81Characters", "d" + std::string(80, '0'), "guard",
                     "invalid device id"},
        EarlyFailure{"DeviceStartingWithHyphen", "-dev", "guard", "invalid device id"},
        EarlyFailure{"DeviceWithSpace", "de v", "guard", "invalid device id"},
        EarlyFailure{"MissingGuard", "dev", "absent", "No such file or directory (os error 2)"},
        EarlyFailure{"GuardUnderAFile", "dev", "guard/x", "Not a directory (os error 20)"}),
    [](const ::testing::TestParamInfo<EarlyFailure>& tested) {
      return std::string(tested.param.name);
    });

TEST_F(EnrollTest, StandardInputNotATerminalFailsAfterTheLocalStepsAndCreatesNothing) {
  // Standard input is a pipe here, not a terminal, so asking for the token fails.
  const ProgramRun run =
      run_program(MIRVAK_BINARY,
                  {"--state", state(), "init", control_plane.origin(), "dev", guard_config.guard},
                  ControlPlaneProcess::admin_token() + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "mirvak: credential input requires an interactive local terminal\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(guard_log(), "");
  struct stat info {};
  // The state directory itself is already created, private, before the prompt fails.
  ASSERT_EQ(::stat(state().c_str(), &info), 0);  // only the state directory
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_NE(::access((state() + "/config.json").c_str(), F_OK), 0);
}

TEST_F(EnrollTest, AFailedRegistrationLeavesKeysButNoConfigurationAndBlocksARetry) {
  // A wrong token still lets both guard keys be made, then the registration POST is refused with
  // 401, so config.json is never written.
  const Run refused = init("dev", guard_config.guard, "not-the-admin-token");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.screen.find("mirvak: control plane HTTP 401: ") != std::string::npos)
      << refused.screen;
  EXPECT_NE(::access((state() + "/config.json").c_str(), F_OK), 0);
  EXPECT_EQ(slurp(keys() + "/dev-sign").size(), 32u);

  // The keychain refuses to overwrite the leftover items.
  const Run retry = init("dev");
  EXPECT_EQ(retry.status, 1);
  // The retry now gets past the prompt and fails in the guard, before registration.
  EXPECT_EQ(retry.screen, std::string(token_prompt) +
                              "\r\nmirvak: Keychain operation or local user approval failed\r\n");
  EXPECT_NE(::access((state() + "/config.json").c_str(), F_OK), 0);
}

TEST_F(EnrollTest, AnEmptyTokenIsRefusedBeforeTheGuardRuns) {
  Terminal terminal(exec_program(MIRVAK_BINARY, {"--state", state(), "init", control_plane.origin(),
                                                 "dev", guard_config.guard}));
  ASSERT_TRUE(terminal.wait_for(token_prompt));
  terminal.type("\n");
  terminal.finish();
  // Empty input is refused right after the prompt, with no guard call.
  EXPECT_EQ(terminal.screen(), std::string(token_prompt) + "\r\nmirvak: empty credential\r\n");
  EXPECT_EQ(guard_log(), "");
}

}  // namespace
