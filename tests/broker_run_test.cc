// A capability run from the command line, end to end: the reference control plane on
// 127.0.0.1, a device enrolled with a fake guard, a secret, a capability, a broker, and
// `mirvak run` from the workspace. A small proxy in front of the control plane can bend its
// answers to provoke the failures that a well-behaved control plane never gives.
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/broker_testing.h"
#include "cli/cloud.h"
#include "cli/envelope.h"
#include "cli/run_pipeline.h"
#include "cli/signing.h"
#include "cli/test_support.h"
#include "common/base64.h"
#include "common/digest.h"
#include "common/policy.h"
#include "common/testing.h"

namespace fs = std::filesystem;

namespace {

// Paths of the command-line binary and of the control plane come from the build.
const std::string mirvak = MIRVAK_BINARY;
const std::string control_plane_binary = MIRVAK_CONTROL_PLANE;
// Written to a file for the control plane and used directly by the admin client to set up the
// device, the secret and the capability.
const std::string admin_token = "admin-token-of-the-broker-run-tests-0123456789";
// The secret's value as the program prints it; the expected output shows it redacted as
// [REDACTED].
const std::string secret_value = "s3cr3t-Value/with+signs";

// `mirvak-control-plane` on an ephemeral port of 127.0.0.1, stopped when the test ends.
class ControlPlane {
 public:
  // Port 0 lets the system pick a free port. Standard output and standard error share the pipe, so
  // the first line is read from either. A failure throws, which fails the test's SetUp.
  explicit ControlPlane(const std::string& dir) {
    write_file(dir + "/admin.token", admin_token, 0600);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> args = {
        control_plane_binary, "--listen",           "127.0.0.1:0",       "--db",
        dir + "/cp.sqlite",   "--admin-token-file", dir + "/admin.token"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&m_pid, control_plane_binary.c_str(), &actions, nullptr,
                                 argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("spawn control plane");
    m_out = out[0];
    std::string line;
    // Reads one byte at a time, waiting up to 30 s for each, until the newline. If the control
    // plane exits early, the line stays partial and the prefix check then throws.
    while (!line.ends_with('\n')) {
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) break;
      char c;
      if (::read(m_out, &c, 1) != 1) break;
      line.push_back(c);
    }
    const std::string prefix = "listening on ";
    if (!line.starts_with(prefix)) throw std::runtime_error("control plane: " + line);
    m_url = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    m_port = std::stoi(m_url.substr(m_url.rfind(':') + 1));
  }
  ~ControlPlane() {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    ::close(m_out);
  }

  const std::string& url() const { return m_url; }
  int port() const { return m_port; }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_url;
  int m_port = 0;
};

// Forwards every request to the control plane and records what went through. It can hand
// out another lease id (and map it back on the consume), drop an envelope from the consume
// answer, or stop answering once the envelopes have been released.
class Proxy {
 public:
  explicit Proxy(int upstream) : m_upstream(upstream) {
    // Every GET and POST path goes to forward(). Only these two methods are proxied.
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      forward(request, response);
    };
    m_server.Get(".*", handler);
    m_server.Post(".*", handler);
    // The proxy binds to a free port on loopback. The constructor waits until the server is
    // running, so url() works at once.
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() ends listen_after_bind, and the server thread can then be joined.
  ~Proxy() {
    m_server.stop();
    m_thread.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  // body is the request body after any lease-id rewrite, and status is the answer the client
  // received.
  struct Exchange {
    std::string method;
    std::string path;
    std::string body;
    int status;
  };
  // Returns a copy taken under the lock, so callers read the log while the server thread keeps
  // appending to it.
  std::vector<Exchange> log() const {
    std::lock_guard lock(m_mutex);
    return m_log;
  }
  // Matches on the end of the path; for example, "edge-b/lease" matches only that capability's
  // lease request.
  bool saw(std::string_view suffix) const {
    for (const auto& e : log()) {
      if (e.path.ends_with(suffix)) return true;
    }
    return false;
  }
  // Only audits answered with 2xx count, so a post refused with 503 while the proxy is down is
  // left out.
  std::vector<Json> accepted_audits() const {
    std::vector<Json> audits;
    for (const auto& e : log()) {
      if (e.path == "/v1/audit" && e.status / 100 == 2) audits.push_back(Json::parse(e.body));
    }
    return audits;
  }

  // The test sets this before a run. It is then used as the lease's id in place of the control
  // plane's own.
  std::optional<std::string> lease_id;  // handed out instead of the real one
  std::atomic<bool> drop_envelopes{false};
  std::atomic<bool> down_after_consume{false};
  std::atomic<bool> down{false};
  std::atomic<bool> strip_revision{false};
  // Runs before an audit record is forwarded.
  std::function<void()> before_audit;

 private:
  void forward(const httplib::Request& request, httplib::Response& response) {
    // While down, each request gets 503 without reaching the control plane and is still logged.
    if (down) {
      response.status = 503;
      record(request, request.body, 503);
      return;
    }
    std::string body = request.body;
    // The consume request carries the lease id it was given back. The real id is put in its place
    // so that the control plane accepts it.
    if (request.path.ends_with("/consume") && lease_id) {
      Json value = Json::parse(body);
      if (value["leaseId"] == Json(*lease_id)) value["leaseId"] = m_real_lease;
      body = value.dump();
    }
    // The hook runs on the server thread before the audit reaches the control plane, as a
    // concurrent sync would.
    if (request.path == "/v1/audit" && before_audit) before_audit();
    httplib::Client client("127.0.0.1", m_upstream);
    httplib::Headers headers;
    // Only the Authorization header is passed on.
    if (request.has_header("Authorization")) {
      headers.emplace("Authorization", request.get_header_value("Authorization"));
    }
    const auto answer = request.method == "GET"
                            ? client.Get(request.path, headers)
                            : client.Post(request.path, headers, body, "application/json");
    // If the control plane cannot be reached, the answer is 502.
    if (!answer) {
      response.status = 502;
      record(request, body, 502);
      return;
    }
    std::string answer_body = answer->body;
    // The real id is remembered for the consume, and the client receives the proxy's id instead.
    if (answer->status == 200 && request.path.ends_with("/lease") && lease_id) {
      Json value = Json::parse(answer_body);
      m_real_lease = value["id"];
      value["id"] = *lease_id;
      answer_body = value.dump();
    }
    if (answer->status == 200 && request.method == "GET" && strip_revision &&
        request.path.starts_with("/v1/capabilities/")) {
      Json value = Json::parse(answer_body);
      value.erase("revision");
      answer_body = value.dump();
    }
    // An empty envelopes object leaves the run with no secret to decrypt. down_after_consume takes
    // the proxy down once the secret has gone out, so the run's audit post gets 503.
    if (answer->status == 200 && request.path.ends_with("/consume")) {
      if (drop_envelopes) {
        Json value = Json::parse(answer_body);
        value["envelopes"] = Json::object();
        answer_body = value.dump();
      }
      if (down_after_consume) down = true;
    }
    response.status = answer->status;
    response.set_content(answer_body, "application/json");
    record(request, body, answer->status);
  }

  void record(const httplib::Request& request, const std::string& body, int status) {
    std::lock_guard lock(m_mutex);
    m_log.push_back({request.method, request.path, body, status});
  }

  int m_upstream;
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::vector<Exchange> m_log;
  Json m_real_lease;
};

// 32 bytes of one value. 0x11 is the device's signing seed and 0x22 its wrapping key.
std::string key_bytes(char fill) {
  return std::string(32, fill);
}

// The guard's stand-in: keys from files, approvals recorded, refused while "refuse" exists,
// and an optional hook that runs while the "dialog" is open.
std::string guard_script(const std::string& keys) {
  // The keys path is placed inside single quotes, so it must not contain a quote. approve writes
  // the review text without a newline before checking "refuse", so the review is recorded even
  // when refused. init-key and ensure-key succeed only for a key file that already exists.
  return "#!/bin/sh\nkeys='" + keys + "'\n" + R"(case "$1" in
  approve)
    /usr/bin/printf '%s' "$2" > "$keys/review"
    [ -e "$keys/refuse" ] && exit 1
    [ -x "$keys/on-approve" ] && "$keys/on-approve"
    echo approved ;;
  read-key)
    [ -f "$keys/$2" ] || exit 1
    /bin/cat "$keys/$2" ;;
  init-key|ensure-key)
    [ -f "$keys/$2" ] || exit 1
    echo ok ;;
  *) exit 1 ;;
esac
)";
}

// One device with one secret and one capability "demo", served by a broker.
class RunTest : public testing::Test {
 protected:
  void SetUp() override {
    // All of these directories are created fresh under the temporary root for each test.
    for (const char* dir : {"state", "keys", "workspace", "bin", "cp"}) {
      fs::create_directory(m_root / dir);
    }
    m_state = m_root / "state";
    m_keys = m_root / "keys";
    // The canonical workspace path is what the policy stores, so it matches the path the run
    // reports.
    m_workspace = fs::canonical(m_root / "workspace");
    write_file(m_keys + "/dev-sign", key_bytes('\x11'), 0600);
    write_file(m_keys + "/dev-wrap", key_bytes('\x22'), 0600);
    const std::string guard_path = fs::canonical(m_root / "bin") / "guard";
    write_file(guard_path, guard_script(m_keys), 0755);

    m_control_plane = std::make_unique<ControlPlane>(m_root / "cp");
    m_proxy = std::make_unique<Proxy>(m_control_plane->port());
    // The device is enrolled against the proxy, so every request the CLI and the broker make
    // passes through it. The guard's hash is pinned in the resulting config.
    m_config = enrol(m_state, mirvak, m_proxy->url(), guard_path, *hash(guard_path));

    // The admin client talks to the control plane directly, so the proxy's log holds only the
    // traffic of runs.
    m_admin = std::make_unique<Cloud>(
        *Cloud::create(m_control_plane->url(), SecretText::copy_of(admin_token)));
    const Cloud& admin = *m_admin;
    const auto seed = SecretBytes::copy_of(key_bytes('\x11'));
    // The device is registered with the public key of the same seed as keys/dev-sign.
    const PublicKey key = *public_key(seed.bytes());
    ASSERT_THAT(admin.request("POST", "/v1/admin/devices",
                              Json{{"id", "dev"}, {"publicKey", base64_encode(key)}}),
                IsOk());
    const auto wrap = SecretBytes::copy_of(key_bytes('\x22'));
    // The secret is encrypted for "token-1" on "dev" with the wrapping key from keys/dev-wrap.
    const Envelope envelope =
        *encrypt(wrap.bytes(), "token-1", "dev", SecretBytes::copy_of(secret_value).bytes());
    ASSERT_THAT(
        admin.request(
            "POST", "/v1/admin/secrets",
            Json{{"id", "token-1"}, {"deviceId", "dev"}, {"envelope", envelope_value(envelope)}}),
        IsOk());

    // A program of its own name (not an interpreter) that shows its secret, leaves a mark
    // that it ran, and exits with the status in the workspace's "status" file.
    const std::string program = fs::canonical(m_root / "bin") / "show";
    // The program runs with the workspace as its working directory, because ran.log and status are
    // relative paths.
    write_file(program, R"sh(#!/bin/sh
echo "token=$API_TOKEN"
echo ran >> ran.log
exit "$(/bin/cat status 2>/dev/null || echo 0)"
)sh",
               0755);
    m_pinned = m_workspace + "/pinned.txt";
    write_file(m_pinned, "pinned content\n", 0644);
    Policy& policy = m_policy;
    policy.id = "demo";
    policy.device_id = "dev";
    policy.workspace = m_workspace;
    policy.executable = program;
    policy.executable_sha256 = *hash(program);
    policy.timeout_secs = 20;
    // The pinned file's hash is taken at setup, so any later change to the file no longer matches
    // it.
    policy.pinned_files = {{m_pinned, *hash(m_pinned)}};
    // The secret token-1 reaches the program as the variable API_TOKEN.
    policy.secret_env = {{"API_TOKEN", "token-1"}};
    ASSERT_THAT(admin.request("POST", "/v1/admin/capabilities", policy_value(policy)), IsOk());

    m_broker = std::make_unique<BrokerProcess>(mirvak, m_state);
    // The broker's first line names its socket, and runs start only after it has appeared.
    ASSERT_EQ(m_broker->first_line(), "Broker listening on " + *socket_path(m_state) + "\n");
  }

  // Runs the CLI against this test's state directory, with the workspace as its working directory.
  ProgramRun mirvak_command(const std::vector<std::string>& command) {
    std::vector<std::string> args = {"--state", m_state};
    args.insert(args.end(), command.begin(), command.end());
    return run_program(mirvak, args, {}, m_workspace);
  }

  std::vector<std::string> entries(const std::string& dir) const {
    std::vector<std::string> names;
    // Names are sorted so that comparisons do not depend on the order of the directory.
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are destroyed in reverse order: the broker first, then the proxy, the admin client and
  // the control plane, and the temporary root last.
  TempDir m_root;
  SocketDirCleaner m_cleaner{m_root / "state"};
  std::string m_state, m_keys, m_workspace, m_pinned;
  Config m_config;
  Policy m_policy;
  std::unique_ptr<ControlPlane> m_control_plane;
  std::unique_ptr<Cloud> m_admin;
  std::unique_ptr<Proxy> m_proxy;
  std::unique_ptr<BrokerProcess> m_broker;
};

TEST_F(RunTest, RunsTheCapabilityAndAuditsIt) {
  const ProgramRun run = mirvak_command({"run", "demo"});
  EXPECT_EQ(run.out, "token=[REDACTED]\n");
  EXPECT_EQ(run.err, "status=\"completed\" exit=0 auditSynced=true\n");
  EXPECT_EQ(run.status, 0);

  // The user saw exactly what runs.
  std::string revision;
  for (const auto& e : m_proxy->log()) {
    // Takes the revision sent with the last lease request, which is the one the user approved.
    if (e.path.ends_with("/lease")) revision = Json::parse(e.body)["revision"];
  }
  ASSERT_EQ(revision.size(), 32u);
  // The review lists the capability, workspace, program, arguments, secret mapping and revision,
  // ending with the revision and no newline.
  EXPECT_EQ(slurp(m_keys + "/review"),
            "Quelm Vault 执行 demo\n工作目录：" + m_workspace + "\n程序：" + m_root.path() +
                "/bin/show\n参数：[]\n凭据映射：{\"API_TOKEN\":\"token-1\"}\n策略版本：" +
                revision);

  const auto audits = m_proxy->accepted_audits();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0]["phase"], "completed");
  EXPECT_EQ(audits[0]["exitCode"], 0);
  EXPECT_TRUE(audits[0]["leaseId"].is_string());
  // After a synced success, neither the pending audit directory nor the run directory keeps any
  // entry.
  EXPECT_EQ(entries(m_state + "/audit"), std::vector<std::string>{});
  EXPECT_EQ(entries(m_state + "/run"), std::vector<std::string>{});

  // A failing child is a result, not a failure: its status line and exit status say so.
  write_file(m_workspace + "/status", "2", 0644);
  const ProgramRun failed = mirvak_command({"run", "demo"});
  EXPECT_EQ(failed.out, "token=[REDACTED]\n");
  EXPECT_EQ(failed.err, "status=\"failed\" exit=2 auditSynced=true\n");
  EXPECT_EQ(failed.status, 1);

  const ProgramRun listing = mirvak_command({"capabilities"});
  EXPECT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(Json::parse(listing.out)["capabilities"][0]["id"], "demo");
  EXPECT_TRUE(listing.out.ends_with("}\n"));
}

TEST_F(RunTest, ARefusedApprovalTakesNoLease) {
  // With "refuse" present, the guard exits 1 only after writing the review, so the review exists
  // but no lease is ever requested.
  write_file(m_keys + "/refuse", "", 0600);
  const ProgramRun run = mirvak_command({"run", "demo"});
  EXPECT_EQ(run.err, "mirvak: Keychain operation or local user approval failed\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(fs::exists(m_keys + "/review"));
  EXPECT_FALSE(m_proxy->saw("/lease"));
}

TEST_F(RunTest, APinnedFileChangedDuringApprovalIsCaught) {
  // The hook appends to the pinned file while the dialog is open. The hash check after approval
  // catches the change before any lease or run.
  write_file(m_keys + "/on-approve", "#!/bin/sh\necho changed >> '" + m_pinned + "'\n", 0755);
  const ProgramRun run = mirvak_command({"run", "demo"});
  EXPECT_EQ(run.err, "mirvak: pinned file changed\n");
  EXPECT_FALSE(m_proxy->saw("/lease"));
  EXPECT_FALSE(fs::exists(m_workspace + "/ran.log"));
}

TEST_F(RunTest, AMissingEnvelopeIsAuditedAsFailedWithoutAChild) {
  m_proxy->drop_envelopes = true;
  const ProgramRun run = mirvak_command({"run", "demo"});
  EXPECT_EQ(run.err, "mirvak: execution failed; audit recorded\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(fs::exists(m_workspace + "/ran.log"));
  const auto audits = m_proxy->accepted_audits();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0]["phase"], "failed");
  // No child ran, so the audit carries a null exitCode.
  EXPECT_TRUE(audits[0]["exitCode"].is_null());
  EXPECT_EQ(entries(m_state + "/audit"), std::vector<std::string>{});
  EXPECT_EQ(entries(m_state + "/run"), std::vector<std::string>{});
}

TEST_F(RunTest, AnAuditThatCouldNotBePostedWaitsForAuditSync) {
  m_proxy->down_after_consume = true;
  const ProgramRun run = mirvak_command({"run", "demo"});
  EXPECT_EQ(run.out, "token=[REDACTED]\n");
  EXPECT_EQ(run.err, "status=\"completed\" exit=0 auditSynced=false\n");
  EXPECT_EQ(run.status, 0);
  // The audit post failed, so the record stays as one file: mode 0600, no final newline, keys in
  // sorted order.
  const auto pending = entries(m_state + "/audit");
  ASSERT_EQ(pending.size(), 1u);
  const std::string file = m_state + "/audit/" + pending[0];
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const std::string text = slurp(file);
  EXPECT_FALSE(text.ends_with('\n'));
  EXPECT_LT(text.find("exitCode"), text.find("leaseId"));
  EXPECT_LT(text.find("leaseId"), text.find("phase"));
  EXPECT_TRUE(m_proxy->accepted_audits().empty());

  // Still down: the sync fails and the file stays.
  const ProgramRun refused = mirvak_command({"audit-sync"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(fs::exists(file));

  m_proxy->down = false;
  const ProgramRun sync = mirvak_command({"audit-sync"});
  EXPECT_EQ(sync.out, "Pending audits synchronized.\n");
  EXPECT_EQ(sync.status, 0) << sync.err;
  EXPECT_FALSE(fs::exists(file));
  const auto audits = m_proxy->accepted_audits();
  ASSERT_EQ(audits.size(), 1u);
  // The record posted by the sync is the same JSON that was kept in the file.
  EXPECT_EQ(audits[0], Json::parse(text));
}

struct LeaseCase {
  std::string name;
  std::string id;
};

TEST_F(RunTest, RunsOnlyFromTheCapabilitysOwnWorkspace) {
  fs::create_directory(m_workspace + "/sub");
  // A subdirectory of the workspace is refused before any approval, so no review file appears.
  const ProgramRun inside =
      run_program(mirvak, {"--state", m_state, "run", "demo"}, {}, m_workspace + "/sub");
  EXPECT_EQ(inside.err, "mirvak: request workspace does not match capability\n");
  EXPECT_FALSE(fs::exists(m_keys + "/review"));

  // A symlink to the workspace resolves to the same path and runs normally.
  fs::create_directory_symlink(m_workspace, m_root / "link");
  const ProgramRun through_link =
      run_program(mirvak, {"--state", m_state, "run", "demo"}, {}, m_root / "link");
  EXPECT_EQ(through_link.err, "status=\"completed\" exit=0 auditSynced=true\n");
}

TEST_F(RunTest, APolicyWithoutRevisionIsNotRun) {
  // Without a revision, the run stops before the approval dialog.
  m_proxy->strip_revision = true;
  const ProgramRun run = mirvak_command({"run", "demo"});
  EXPECT_EQ(run.err, "mirvak: policy revision missing\n");
  EXPECT_FALSE(fs::exists(m_keys + "/review"));
}

TEST_F(RunTest, TheReviewTextIsBoundedBeforeAnyDialog) {
  // Revisions are always 32 hex digits, so the length can be set before the policy is stored.
  const auto store_with_review_of = [&](const std::string& id, std::size_t length) {
    Policy policy = m_policy;
    policy.id = id;
    policy.revision = std::string(32, '0');
    policy.args = {""};
    policy.args[0].assign(length - review_text(policy).size(), 'a');
    policy.revision.reset();
    ASSERT_THAT(m_admin->request("POST", "/v1/admin/capabilities", policy_value(policy)), IsOk());
  };
  store_with_review_of("edge-a", review_limit);
  store_with_review_of("edge-b", review_limit + 1);

  const ProgramRun longest = mirvak_command({"run", "edge-a"});
  EXPECT_EQ(longest.err, "status=\"completed\" exit=0 auditSynced=true\n");
  // The review written by the guard is exactly review_limit bytes long.
  EXPECT_EQ(slurp(m_keys + "/review").size(), review_limit);

  // Removing the review first means its absence afterwards proves that no approval dialog was
  // shown.
  fs::remove(m_keys + "/review");
  const ProgramRun too_long = mirvak_command({"run", "edge-b"});
  EXPECT_EQ(too_long.err, "mirvak: policy too long for native review\n");
  EXPECT_FALSE(fs::exists(m_keys + "/review"));
  EXPECT_FALSE(m_proxy->saw("edge-b/lease"));
}

TEST_F(RunTest, APendingFileAlreadySynchronisedElsewhereCountsAsRemoved) {
  // An audit-sync at the same moment posts the record and removes the file before the
  // run's own post returns.
  m_proxy->before_audit = [this] {
    // Runs before the run's own audit post arrives and deletes the pending file, so the run finds
    // its file already gone.
    for (const auto& entry : fs::directory_iterator(m_state + "/audit")) fs::remove(entry);
  };
  const ProgramRun run = mirvak_command({"run", "demo"});
  EXPECT_EQ(run.out, "token=[REDACTED]\n");
  EXPECT_EQ(run.err, "status=\"completed\" exit=0 auditSynced=true\n");
  EXPECT_EQ(run.status, 0);
}

class LeaseIdTest : public RunTest, public testing::WithParamInterface<LeaseCase> {};

TEST_P(LeaseIdTest, ALeaseIdThatIsNoPlainNameCreatesNothing) {
  // Each id here is not a plain file name; the broker must reject it before using it for anything.
  m_proxy->lease_id = GetParam().id;
  const ProgramRun run = mirvak_command({"run", "demo"});
  EXPECT_EQ(run.err, "mirvak: invalid protocol field\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(fs::exists(m_workspace + "/ran.log"));
  // The state directory holds what it held, and `run` and `audit` are empty.
  EXPECT_EQ(entries(m_state), (std::vector<std::string>{"audit", "config.json", "run"}));
  EXPECT_EQ(entries(m_state + "/run"), std::vector<std::string>{});
  EXPECT_EQ(entries(m_state + "/audit"), std::vector<std::string>{});
  EXPECT_EQ(entries(m_root.path()),
            (std::vector<std::string>{"bin", "cp", "keys", "state", "workspace"}));
  struct stat info {};
  ASSERT_EQ(::stat(m_state.c_str(), &info), 0);
  // The bad id fails only this request; the broker itself keeps running.
  EXPECT_TRUE(m_broker->running());
}

// Each case's name field becomes its test name.
INSTANTIATE_TEST_SUITE_P(LeaseIds, LeaseIdTest,
                         testing::Values(LeaseCase{"dot_dot", ".."}, LeaseCase{"empty", ""},
                                         LeaseCase{"slash", "a/b"}, LeaseCase{"dot", "."}),
                         CaseName());

}  // namespace
