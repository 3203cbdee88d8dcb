// What the broker adds to `mirvak run` of a trivial capability, and how many `capabilities`
// requests it answers per second. The world is real apart from the guard: the reference
// control plane on 127.0.0.1, a broker process, and a fake guard that answers at once. The
// parts of one run are measured on their own too: a guard run (three per run), one HTTP
// request to the control plane (six per run), the hashing (the peer's executable once, the
// policy's executable twice, the guard three times), and the child.
//
// The benchmark binary enrols itself as the client executable, so it speaks to the broker
// in-process and no client process start is counted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cloud.h"
#include "cli/envelope.h"
#include "cli/execute.h"
#include "cli/files.h"
#include "cli/guard_bridge.h"
#include "cli/signing.h"
#include "cli/state.h"
#include "cli/validate.h"
#include "cli/wire.h"
#include "common/base64.h"
#include "common/digest.h"
#include "common/policy.h"

// Passed to posix_spawn so that the control plane and the broker inherit this process's
// environment.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Written to admin.token for the control plane's --admin-token-file, and used by the admin client
// below for the registrations.
const std::string admin_token = "admin-token-of-the-broker-benchmark-0123456789";

// The stream is a temporary, so the file is written and closed at the end of the first statement,
// before its mode is narrowed.
void write(const std::string& path, std::string_view text, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// Starts args[0] by its path, with no PATH search, with stdin from /dev/null and both stdout and
// stderr sent to out_fd. args is copied because argv needs mutable char pointers. Throws if the
// spawn fails.
pid_t spawn(const std::vector<std::string>& args, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("spawn " + args[0]);
  return pid;
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe, and waits up
// to 30 seconds for each byte. On timeout, end of file or error it returns what it has, which the
// caller's prefix check then rejects.
std::string first_line(int fd) {
  std::string line;
  while (!line.ends_with('\n')) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) break;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    line.push_back(c);
  }
  return line;
}

// Everything one run needs, set up once for all benchmarks.
struct World {
  // The control plane must be listening and hold the device, secret and capability, and
  // config.json must be saved, before the broker starts.
  World() {
    char pattern[] = "/tmp/mirvak-broker-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    for (const char* dir : {"state", "keys", "workspace"}) fs::create_directory(root + "/" + dir);
    state = root + "/state";
    const std::string keys = root + "/keys";
    // The same bytes are used below as the signing seed and the wrap key, so what the guard's
    // read-key hands out matches what the control plane holds.
    write(keys + "/dev-sign", std::string(32, '\x11'), fs::perms::owner_read);
    write(keys + "/dev-wrap", std::string(32, '\x22'), fs::perms::owner_read);
    const std::string guard_path = root + "/guard";
    // The fake guard's read-key NAME prints keys/NAME, approve prints "approved" at once, and any
    // other command exits with status 1.
    write(guard_path,
          "#!/bin/sh\ncase \"$1\" in\n  read-key) /bin/cat '" + keys +
              "'/\"$2\" ;;\n  approve) echo approved ;;\n  *) exit 1 ;;\nesac\n",
          fs::perms::owner_all);
    write(root + "/admin.token", admin_token, fs::perms::owner_read);

    int out[2];
    // O_CLOEXEC keeps both pipe ends out of later children; only the copies on fds 1 and 2 survive
    // the exec.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Port 0 lets the system pick a free port, and the address actually used is read from the
    // first output line.
    control_plane = spawn({MIRVAK_CONTROL_PLANE, "--listen", "127.0.0.1:0", "--db",
                           root + "/cp.sqlite", "--admin-token-file", root + "/admin.token"},
                          out[1]);
    ::close(out[1]);
    control_plane_out = out[0];
    const std::string line = first_line(control_plane_out);
    if (!line.starts_with("listening on ")) throw std::runtime_error("control plane: " + line);
    // 13 is the length of the prefix, and 14 also drops the trailing newline: "listening on X"
    // followed by a newline gives X.
    const std::string url = line.substr(13, line.size() - 14);

    config.api = url;
    config.device_id = "dev";
    config.guard = guard_path;
    config.guard_sha256 = *hash(guard_path);
    config.cli = *self_executable();
    config.cli_sha256 = *hash(config.cli);
    if (!save(state + "/config.json", config_json(config))) throw std::runtime_error("config");

    const Cloud admin = *Cloud::create(url, SecretText::copy_of(admin_token));
    // seed repeats the dev-sign bytes, so the key registered for dev matches the guard's key; wrap
    // repeats the dev-wrap bytes.
    const auto seed = SecretBytes::copy_of(std::string(32, '\x11'));
    const auto wrap = SecretBytes::copy_of(std::string(32, '\x22'));
    const auto key = *public_key(seed.bytes());
    const Envelope envelope =
        *encrypt(wrap.bytes(), "token-1", "dev", SecretBytes::copy_of("value").bytes());
    policy.id = "bench";
    policy.device_id = "dev";
    policy.workspace = *canonical(root + "/workspace");
    policy.executable = *canonical("/bin/true");
    policy.executable_sha256 = *hash(policy.executable);
    policy.timeout_secs = 10;
    policy.secret_env = {{"API_TOKEN", "token-1"}};
    // Registers the device, its secret and the capability that names the secret, in that order; ||
    // stops at the first failed request, which then throws.
    if (!admin.request("POST", "/v1/admin/devices",
                       Json{{"id", "dev"}, {"publicKey", base64_encode(key)}}) ||
        !admin.request(
            "POST", "/v1/admin/secrets",
            Json{{"id", "token-1"}, {"deviceId", "dev"}, {"envelope", envelope_value(envelope)}}) ||
        !admin.request("POST", "/v1/admin/capabilities", policy_value(policy))) {
      throw std::runtime_error("control plane set-up");
    }

    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The broker must announce that it is listening on its own pipe before any benchmark runs.
    broker = spawn({MIRVAK_BINARY, "--state", state, "broker"}, err[1]);
    ::close(err[1]);
    broker_out = err[0];
    if (!first_line(broker_out).starts_with("Broker listening on ")) {
      throw std::runtime_error("broker did not start");
    }
  }

  // Stops and reaps the broker, then the control plane. The directory holding the broker's socket,
  // found through socket_path, is removed as well as root, and removal errors are ignored.
  ~World() {
    for (pid_t pid : {broker, control_plane}) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    const auto socket = socket_path(state);
    std::error_code ignored;
    if (socket) fs::remove_all(fs::path(*socket).parent_path(), ignored);
    fs::remove_all(root, ignored);
  }

  std::string root, state;
  Config config;
  Policy policy;
  pid_t control_plane = -1, broker = -1;
  // The read ends of the output pipes stay open for the World's life after their first line is
  // read.
  int control_plane_out = -1, broker_out = -1;
};

// Set by main before any benchmark runs.
World* world = nullptr;

// One full run through the broker per iteration. A reply that is not completed stops the benchmark
// and reports the reply, and a transport failure reports its message.
void BM_RunThroughBroker(benchmark::State& state) {
  const Json request = {
      {"capability", "bench"}, {"op", "run"}, {"workspace", world->policy.workspace}};
  for (auto _ : state) {
    const Result<Json> result = rpc(world->state, request);
    if (!result || (*result)["status"] != "completed") {
      state.SkipWithError(result ? result->dump().c_str() : result.error().message.c_str());
      break;
    }
  }
}

void BM_CapabilitiesThroughBroker(benchmark::State& state) {
  for (auto _ : state) {
    const Result<Json> result = rpc(world->state, Json{{"op", "capabilities"}});
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
  }
  // There is one request per iteration, so the items rate is requests per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_GuardRun(benchmark::State& state) {
  for (auto _ : state) {
    if (!guard_key(world->config, "wrap")) {
      state.SkipWithError("guard failed");
      break;
    }
  }
}

void BM_DeviceSession(benchmark::State& state) {
  // Two HTTP requests and one guard run.
  for (auto _ : state) {
    if (!Cloud::authenticated(world->config)) {
      state.SkipWithError("session failed");
      break;
    }
  }
}

void BM_HttpRequest(benchmark::State& state) {
  // The session is made once, outside the timed loop, so each iteration measures only the GET.
  const Cloud cloud = *Cloud::authenticated(world->config);
  for (auto _ : state) {
    if (!cloud.request("GET", "/v1/capabilities/bench")) {
      state.SkipWithError("request failed");
      break;
    }
  }
}

void BM_HashPeerExecutable(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hash(MIRVAK_BINARY));
}

void BM_HashGuard(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hash(world->config.guard));
}

void BM_Validate(benchmark::State& state) {
  for (auto _ : state) {
    if (!validate(world->policy, "dev")) {
      state.SkipWithError("validate failed");
      break;
    }
  }
}

void BM_Child(benchmark::State& state) {
  const std::string scratch = world->root + "/scratch";
  fs::create_directory(scratch);
  SecretEnv secrets;
  secrets.emplace("API_TOKEN", SecretText::copy_of("value"));
  for (auto _ : state) {
    if (!execute(world->policy, secrets, scratch)) {
      state.SkipWithError("execute failed");
      break;
    }
  }
}

// Real time is measured because the work happens in other processes; the two broker benchmarks run
// for at least 3 seconds each.
BENCHMARK(BM_RunThroughBroker)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CapabilitiesThroughBroker)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_GuardRun)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceSession)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpRequest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashPeerExecutable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashGuard)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Validate)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Child)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Built after flag parsing and destroyed after Shutdown, so the processes live through every
  // benchmark.
  World shared;
  world = &shared;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
