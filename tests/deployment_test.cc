// A deployment capability built and stored through setup, then run by the broker with the
// machine's own Node and a small stand-in for Wrangler's script: the token reaches the
// program's environment and never its output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "cli/files.h"
#include "cli/setup_test_support.h"
#include "common/testing.h"

extern char** environ;

namespace {

const std::string admin = "admin-token-0123456789abcdefghij";
// The typed Cloudflare token; long and distinctive so that any form of it in the output shows.
const std::string token = "cf-live-9f8e7d6c5b4a39281706f5e4d3c2b1a0-token";

// Prints its arguments and whether the token is set. A configuration that asks for it also
// prints the token itself, which the broker must redact.
constexpr std::string_view wrangler_script = R"(const fs = require("fs");
const args = process.argv.slice(2);
console.log("wrangler " + JSON.stringify(args));
console.log("CLOUDFLARE_API_TOKEN " + (process.env.CLOUDFLARE_API_TOKEN ? "set" : "unset"));
if (fs.readFileSync(args[2], "utf8").includes("echo_token = true")) {
  console.log("token=" + process.env.CLOUDFLARE_API_TOKEN);
}
)";

// The machine's Node as a file whose own name is "node": the policy pins the resolved file.
std::string real_node(const TempDir& tmp) {
  // A failed resolution returns an empty path, which SetUp treats as a reason to skip the whole
  // fixture.
  const auto resolved = canonical("/usr/bin/node");
  if (!resolved) return {};
  // When the resolved file is already named node, it is used in place; otherwise it is copied so
  // the pinned path still ends in node.
  if (last_component(*resolved) == "node") return *resolved;
  // The copy gets its own directory so its file name can be exactly node without clashing with
  // anything else in tmp.
  const std::string copy = tmp / "node-copy";
  ::mkdir(copy.c_str(), 0700);
  std::filesystem::copy_file(*resolved, copy + "/node");
  ::chmod((copy + "/node").c_str(), 0755);
  return copy + "/node";
}

// `mirvak --state DIR broker` until the object goes away.
class Broker {
 public:
  explicit Broker(const std::string& state) {
    int err[2];
    // O_CLOEXEC keeps both pipe ends out of the broker; only the dup2 onto descriptor 2 reaches
    // it, because dup2 clears the flag on the new descriptor.
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Standard input comes from /dev/null, so the broker can never read the test's own input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string program = MIRVAK_BINARY;
    std::vector<const char*> argv = {program.c_str(), "--state", state.c_str(), "broker", nullptr};
    // The test's environment is passed through unchanged.
    const int rc = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr,
                                 const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    if (rc != 0) {
      m_pid = -1;
      ::close(err[0]);
      return;
    }
    // The parent has closed its write end, so read returns 0 once the broker exits, and the loop
    // stops instead of blocking.
    m_err = err[0];
    // Ready once it says where it listens.
    while (m_notice.find('\n') == std::string::npos) {
      pollfd ready{m_err, POLLIN, 0};
      // Each wait lasts at most ten seconds; a timeout or error leaves whatever partial notice was
      // read, and the test's assertion then shows it.
      if (::poll(&ready, 1, 10'000) <= 0) break;
      char buffer[512];
      const ssize_t n = ::read(m_err, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      m_notice.append(buffer, static_cast<std::size_t>(n));
    }
  }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  // SIGTERM is followed by a blocking waitpid, retried on EINTR, so the broker is reaped before
  // the pipe is closed.
  ~Broker() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int status = 0;
      while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (m_err >= 0) ::close(m_err);
  }

  const std::string& notice() const { return m_notice; }

 private:
  pid_t m_pid = -1;
  int m_err = -1;
  std::string m_notice;
};

class Deployment : public testing::Test {
 protected:
  void SetUp() override {
    node = real_node(tmp);
    if (node.empty()) GTEST_SKIP() << "no Node installation at /usr/bin/node";
    for (const char* dir : {"site", "leaky", "wrangler", "wrangler/bin"}) {
      ASSERT_EQ(::mkdir((tmp / dir).c_str(), 0700), 0) << dir;
    }
    write_file(tmp / "wrangler/bin/wrangler.js", wrangler_script);
    write_file(tmp / "site/wrangler.toml", "name = \"site\"\n");
    // Only this configuration contains the marker the script searches for, so only deploy-leaky
    // prints the token.
    write_file(tmp / "leaky/wrangler.toml", "name = \"leaky\"\necho_token = true\n");

    // Enrollment comes first; the secret step and both saves below send the same admin token.
    ASSERT_EQ(setup({{"op", "enroll"},
                     {"api", cloud.url()},
                     {"adminToken", admin},
                     {"deviceId", "dev1"},
                     {"guard", fake.path()}}),
              0);
    fake.answer(token);
    ASSERT_EQ(setup({{"op", "secret"}, {"id", "cf-token"}, {"adminToken", admin}}), 0);
    store("deploy-site", "site");
    store("deploy-leaky", "leaky");
  }

  int setup(const Json& request) {
    const ProgramRun done =
        run_program(MIRVAK_BINARY, {"--state", state, "setup"}, compact(request));
    // Every setup step must keep stderr empty, whatever its status.
    EXPECT_EQ(done.err, "");
    // The reply is kept because store parses the plan output from here.
    last_reply = done.out;
    return done.status;
  }

  // plan, then save with the planned policy unchanged.
  void store(const std::string& id, const std::string& project) {
    ASSERT_EQ(setup({{"op", "plan"},
                     {"id", id},
                     {"workspace", tmp / project},
                     {"node", node},
                     {"wrangler", tmp / "wrangler/bin/wrangler.js"},
                     {"configFile", tmp / project + "/wrangler.toml"},
                     {"secretId", "cf-token"}}),
              0);
    const auto planned = parse_json(last_reply);
    ASSERT_THAT(planned, IsOk());
    // The parsed plan is sent back as the policy with no edits.
    ASSERT_EQ(setup({{"op", "save"}, {"adminToken", admin}, {"policy", *planned}}), 0);
  }

  ProgramRun run(const std::string& capability, const std::string& project) {
    // The capability runs from the project directory with empty input.
    return run_program(MIRVAK_BINARY, {"--state", state, "run", capability}, {}, tmp / project);
  }

  TempDir tmp;
  ControlPlane cloud{tmp, admin};
  FakeGuard fake{tmp};
  // Setup, the broker and run all share this one state directory.
  std::string state = tmp / "state";
  std::string node;
  std::string last_reply;
};

TEST_F(Deployment, RunsNodeWithTheTokenInItsEnvironmentOnly) {
  // The broker has to be listening before any run and stops when this object leaves scope.
  Broker broker(state);
  ASSERT_TRUE(broker.notice().starts_with("Broker listening on ")) << broker.notice();

  const ProgramRun site = run("deploy-site", "site");
  EXPECT_EQ(site.status, 0) << site.err;
  // Wrangler gets deploy plus the absolute config path from the plan, and it sees the token only
  // as set.
  EXPECT_EQ(site.out, "wrangler [\"deploy\",\"--config\",\"" + tmp / "site/wrangler.toml" +
                          "\"]\nCLOUDFLARE_API_TOKEN set\n");
  EXPECT_EQ(site.err, "status=\"completed\" exit=0 auditSynced=true\n");

  const ProgramRun leaky = run("deploy-leaky", "leaky");
  EXPECT_EQ(leaky.status, 0) << leaky.err;
  EXPECT_EQ(leaky.out, "wrangler [\"deploy\",\"--config\",\"" + tmp / "leaky/wrangler.toml" +
                           "\"]\nCLOUDFLARE_API_TOKEN set\ntoken=[REDACTED]\n");
  // Beyond the exact redacted line, neither stream may hold the raw token anywhere.
  EXPECT_EQ(leaky.out.find(token), std::string::npos);
  EXPECT_EQ(leaky.err.find(token), std::string::npos);
}

TEST_F(Deployment, AChangedScriptIsNeverRun) {
  Broker broker(state);
  // Rewriting the script after save alters a pinned file, so the run must fail with status 1
  // before Node prints anything.
  write_file(tmp / "wrangler/bin/wrangler.js", "console.log(process.env.CLOUDFLARE_API_TOKEN)\n");
  const ProgramRun changed = run("deploy-site", "site");
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.out, "");
  EXPECT_EQ(changed.err, "mirvak: pinned file changed\n");
}

}  // namespace
