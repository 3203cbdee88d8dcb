/*
 * Drives the mirvak binary through secret-add and capability-add on a terminal, typing each answer
 * when its prompt appears, and checks the exact screen and exit status. The base fixture gives
 * each test a temporary directory with key files, a fake guard that reads them and logs its calls,
 * and a config that pins that guard and the binary. One derived fixture works against the
 * reference control plane and reads back what was stored. The other uses a scripted control plane
 * that records each request. Refusals are checked to happen before the guard is called or anything
 * is sent.
 */
#include "cli/admin_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/cloud.h"
#include "cli/control_plane_testing.h"
#include "cli/envelope.h"
#include "cli/files.h"
#include "cli/guard_testing.h"
#include "cli/http_testing.h"
#include "cli/signing.h"
#include "cli/state.h"
#include "cli/terminal_testing.h"
#include "common/base64.h"
#include "common/digest.h"
#include "common/envelope.h"
#include "common/json.h"
#include "common/policy.h"
#include "common/testing.h"

namespace {

// These must match the binary's prompts exactly: run waits for each one, and the expected screens
// contain them.
constexpr std::string_view token_prompt = "Control-plane admin token (hidden): ";
constexpr std::string_view secret_prompt =
    "Secret value (hidden; never sent to cloud in plaintext): ";

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The terminal shows each newline as a carriage return followed by a newline, so "a", newline, "b"
// comes back as "a", CR, LF, "b".
std::string on_screen(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// An enrolled state directory whose guard keeps its keys in files; mirvak runs on a
// terminal against `api`.
class AdminCommandsTest : public ::testing::Test {
 protected:
  // The wrap key is 32 bytes of 0x17 and the signing seed 32 bytes of 0x2a. The stored-secret
  // fixture registers the public key of that same seed and decrypts with that same wrap file.
  void SetUp() override {
    ASSERT_EQ(::mkdir(keys().c_str(), 0700), 0);
    write_file(keys() + "/dev-wrap", std::string(32, '\x17'), 0600);
    write_file(keys() + "/dev-sign", std::string(32, '\x2a'), 0600);
    device = pin_fake_guard(dir / "guard", keychain_guard_script(keys()));
    // The config pins the mirvak binary as the client executable, by its canonical path and its
    // digest.
    device.cli = *canonical(MIRVAK_BINARY);
    device.cli_sha256 = *hash(MIRVAK_BINARY);
  }

  // Writes config.json for the control plane at `api`.
  void enrol_with(const std::string& api) {
    // mkdir fails if state already exists, so each test enrols once.
    device.api = api;
    ASSERT_EQ(::mkdir(state().c_str(), 0700), 0);
    ASSERT_THAT(save(state() + "/config.json", config_json(device)), IsOk());
  }

  std::string state() const { return dir / "state"; }
  std::string keys() const { return dir / "keys"; }
  std::string guard_log() const { return slurp(dir / "guard.log"); }

  struct Run {
    // Stays -1 unless the process exited normally.
    int status = -1;
    std::string screen;
  };

  // Runs a command, answering each prompt in `answers` in order as it appears.
  Run run(const std::vector<std::string>& command,
          const std::vector<std::pair<std::string_view, std::string>>& answers) {
    std::vector<std::string> args = {"--state", state()};
    args.insert(args.end(), command.begin(), command.end());
    Terminal terminal(exec_program(MIRVAK_BINARY, args));
    for (const auto& [prompt_text, typed] : answers) {
      // A prompt that never appears stops the typing; finish then collects whatever was shown.
      if (!terminal.wait_for(prompt_text)) break;
      terminal.type(typed + "\n");
    }
    terminal.finish();
    return {WIFEXITED(terminal.status()) ? WEXITSTATUS(terminal.status()) : -1, terminal.screen()};
  }

  // The token is answered first and then the value, in the order the binary asks for them.
  Run secret_add(const std::string& name, const std::string& value) {
    return run({"secret-add", name},
               {{token_prompt, ControlPlaneProcess::admin_token()}, {secret_prompt, value}});
  }

  // A policy for this device that maps API_TOKEN to `secret`.
  Policy policy_for(const std::string& secret) {
    // An executable tool in the test directory, pinned in the policy by its digest. The argument
    // with a space checks that arguments are stored unchanged.
    write_file(dir / "tool", "#!/usr/bin/true\n", 0755);
    Policy policy;
    policy.id = "deploy";
    policy.device_id = "dev";
    policy.workspace = dir.path();
    policy.executable = dir / "tool";
    policy.executable_sha256 = *hash(dir / "tool");
    policy.args = {"--flag", "two words"};
    policy.timeout_secs = 30;
    policy.secret_env = {{"API_TOKEN", secret}};
    return policy;
  }

  TempDir dir;
  Config device;
};

// Against the reference control plane: what was stored opens with the device's keys.
class AdminCommandsStoredTest : public AdminCommandsTest {
 protected:
  void SetUp() override {
    AdminCommandsTest::SetUp();
    enrol_with(control_plane.origin());
    // Register the device's public key as enrolment would have.
    const auto admin_client = Cloud::create(
        control_plane.origin(), SecretText::copy_of(ControlPlaneProcess::admin_token()));
    ASSERT_THAT(admin_client, IsOk());
    // Derived from the same 32 bytes as dev-sign.
    const auto key = public_key(std::vector<std::uint8_t>(32, 0x2a));
    ASSERT_THAT(key, IsOk());
    ASSERT_THAT(admin_client->request("POST", "/v1/admin/devices",
                                      Json{{"id", "dev"}, {"publicKey", base64_encode(*key)}}),
                IsOk());
  }

  // The envelope the control plane hands out for `secret` in a run of `policy_id`.
  Result<SecretBytes> stored_secret(const std::string& policy_id, const std::string& secret) {
    // Follows the path of a run. The stored policy gives its revision, a lease on that revision
    // gives an id, and consuming the lease returns the envelopes. The envelope for `secret` is
    // then opened with the raw bytes of the dev-wrap file.
    const Cloud session = TRY(Cloud::authenticated(device));
    const std::string path = "/v1/capabilities/" + policy_id;
    const JsonDocument stored = TRY(session.request("GET", path));
    const Policy policy = TRY(read_policy(stored, stored.root()));
    if (!policy.revision) return error("no revision");
    const JsonDocument lease =
        TRY(session.request("POST", path + "/lease", Json{{"revision", *policy.revision}}));
    const Json lease_id = lease.to_json()["id"];
    const JsonDocument consumed =
        TRY(session.request("POST", path + "/consume", Json{{"leaseId", lease_id}}));
    const Json envelope = consumed.to_json()["envelopes"][secret];
    const Envelope opened = TRY(parse_envelope(envelope.dump()));
    const std::string wrap_key = slurp(keys() + "/dev-wrap");
    return decrypt({reinterpret_cast<const std::uint8_t*>(wrap_key.data()), wrap_key.size()},
                   secret, "dev", opened);
  }

  Run capability_add(const Policy& policy) {
    write_file(dir / "policy.json", pretty(policy_json(policy)));
    return run({"capability-add", dir / "policy.json"},
               {{token_prompt, ControlPlaneProcess::admin_token()}});
  }

  ControlPlaneProcess control_plane;
};

TEST_F(AdminCommandsStoredTest, SecretsOfUpTo16384BytesAreSealedAndStored) {
  // One value holds a multi-byte character, and the other is exactly secret_limit bytes, the
  // largest accepted.
  const std::vector<std::string> values = {"s3cret \xc3\xa9 value", std::string(16384, 'v')};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string name = "secret-" + std::to_string(i);
    const Run added = secret_add(name, values[i]);
    ASSERT_EQ(added.status, 0) << added.screen.substr(0, 400);
    // Neither typed value is echoed; only the prompts and the newlines after them appear on the
    // screen.
    EXPECT_EQ(added.screen, std::string(token_prompt) + "\r\n" + std::string(secret_prompt) +
                                "\r\nEncrypted secret stored: " + name + "\r\n");

    // The secret is read back through a lease on a capability that maps it to API_TOKEN.
    const Run capability = capability_add(policy_for(name));
    ASSERT_EQ(capability.status, 0) << capability.screen;
    const auto stored = stored_secret("deploy", name);
    ASSERT_THAT(stored, IsOk());
    EXPECT_EQ(stored->view(), values[i]);
  }
}

TEST_F(AdminCommandsStoredTest, CapabilityAddShowsThePolicyBeforeAskingForTheToken) {
  const Policy policy = policy_for("api-token");
  const Run added = capability_add(policy);
  ASSERT_EQ(added.status, 0) << added.screen;
  EXPECT_EQ(added.screen, on_screen(pretty(policy_json(policy)) + "\n") +
                              std::string(token_prompt) + "\r\nCapability saved.\r\n");

  const auto session = Cloud::authenticated(device);
  ASSERT_THAT(session, IsOk());
  const auto stored = session->request("GET", "/v1/capabilities/deploy");
  ASSERT_THAT(stored, IsOk());
  auto read = read_policy(*stored, stored->root());
  ASSERT_THAT(read, IsOk());
  EXPECT_TRUE(read->revision.has_value());
  // The control plane adds a revision; once that is removed, the stored policy must equal the
  // uploaded one.
  read->revision.reset();
  EXPECT_EQ(policy_json(*read), policy_json(policy));
}

TEST_F(AdminCommandsTest, APolicyForAnotherDeviceNeverAsksForTheToken) {
  // This control plane is never reached, because validation refuses a policy for dev1 on the
  // device dev before any prompt.
  enrol_with("http://127.0.0.1:9");
  Policy policy = policy_for("api-token");
  policy.device_id = "dev1";
  write_file(dir / "policy.json", pretty(policy_json(policy)));
  const Run refused = run({"capability-add", dir / "policy.json"}, {});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.screen, "mirvak: invalid policy\r\n");
}

// Against a scripted control plane that shows the exact bodies.
class AdminCommandsBodyTest : public AdminCommandsTest {
 protected:
  void SetUp() override {
    AdminCommandsTest::SetUp();
    enrol_with(server.origin());
  }

  ScriptedControlPlane server;
};

// Two commands make two requests. The secret body holds id, deviceId and a seven-member envelope
// but not the plaintext. Each request carries the token typed for its own command, and the policy
// goes up without a revision. The guard is called once, for the wrap key.
TEST_F(AdminCommandsBodyTest, UploadBodiesAreCompactAndSortedAtEveryLevel) {
  ASSERT_EQ(secret_add("api-token", "value").status, 0);
  write_file(dir / "policy.json", pretty(policy_json(policy_for("api-token"))));
  ASSERT_EQ(run({"capability-add", dir / "policy.json"}, {{token_prompt, "typed-token"}}).status,
            0);

  const std::vector<SeenRequest> seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/v1/admin/secrets");
  EXPECT_EQ(seen[0].authorization,
            std::vector<std::string>{"Bearer " + ControlPlaneProcess::admin_token()});
  EXPECT_EQ(seen[0].body, compact(Json::parse(seen[0].body)));
  const Json secret = Json::parse(seen[0].body);
  EXPECT_EQ(secret.size(), 3u);
  EXPECT_EQ(secret["id"], "api-token");
  EXPECT_EQ(secret["deviceId"], "dev");
  EXPECT_EQ(secret["envelope"].size(), 7u);
  EXPECT_EQ(secret["envelope"]["secretId"], "api-token");
  EXPECT_EQ(seen[0].body.find("value"), std::string::npos);

  EXPECT_EQ(seen[1].path, "/v1/admin/capabilities");
  EXPECT_EQ(seen[1].authorization, std::vector<std::string>{"Bearer typed-token"});
  EXPECT_EQ(seen[1].body, compact(Json::parse(seen[1].body)));
  EXPECT_FALSE(Json::parse(seen[1].body).contains("revision"));
  EXPECT_EQ(guard_log(), "read-key dev-wrap\n");
}

// name becomes the test's suffix, and message is the error the binary prints after both prompts.
struct RefusedSecret {
  const char* name;
  std::string value;
  std::string message;
};

class SecretRefusalTest : public AdminCommandsBodyTest,
                          public ::testing::WithParamInterface<RefusedSecret> {};

// Refused after both prompts and before the keychain is touched; nothing is sent.
TEST_P(SecretRefusalTest, RefusedBeforeAnyKeychainAccess) {
  const Run refused = secret_add("api-token", GetParam().value);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.screen, std::string(token_prompt) + "\r\n" + std::string(secret_prompt) +
                                "\r\nmirvak: " + GetParam().message + "\r\n");
  EXPECT_EQ(guard_log(), "");
  EXPECT_TRUE(server.seen().empty());
}

// 16385 is one byte over the limit. 5462 three-byte characters make 16386 bytes, so they are
// refused although there are far fewer characters. The NUL case gives its length so that the
// literal is not cut at the zero byte. The last two cases hold a byte that is never valid in UTF-8
// and a character cut after its first byte.
INSTANTIATE_TEST_SUITE_P(
    Values, SecretRefusalTest,
    ::testing::Values(
        RefusedSecret{"TooLarge", std::string(16385, 'v'), "secret too large"},
        RefusedSecret{"TooLargeInBytes", repeat("\xe2\x82\xac", 5462), "secret too large"},
        RefusedSecret{"Empty", "", "empty credential"},
        RefusedSecret{"HoldsNul", std::string("ab\0cd", 5),
                      "secret must be valid UTF-8 without NUL bytes"},
        RefusedSecret{"InvalidUtf8", "ab\xff", "secret must be valid UTF-8 without NUL bytes"},
        RefusedSecret{"CutCharacter", "ab\xc3", "secret must be valid UTF-8 without NUL bytes"}),
    [](const ::testing::TestParamInfo<RefusedSecret>& tested) {
      return std::string(tested.param.name);
    });

TEST_F(AdminCommandsBodyTest, AnInvalidSecretNameFailsBeforeAnyPrompt) {
  // A space, a leading dash and 81 characters are each refused before the token prompt.
  for (const std::string& name :
       {std::string("api token"), std::string("-api"), std::string(81, 'a')}) {
    const Run refused = run({"secret-add", name}, {});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.screen, "mirvak: invalid secret id\r\n") << name;
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(AdminCommandsBodyTest, StandardInputFromAFileFailsBeforeAnyPrompt) {
  write_file(dir / "policy.json", pretty(policy_json(policy_for("api-token"))));
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"secret-add", "api-token"},
        std::vector<std::string>{"capability-add", dir / "policy.json"}}) {
    std::vector<std::string> args = {"--state", state()};
    args.insert(args.end(), command.begin(), command.end());
    // Standard input is a file, not a terminal, so both commands refuse before any prompt, without
    // calling the guard or sending anything.
    const ProgramRun refused = run_program(MIRVAK_BINARY, args, "token\nvalue\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "mirvak: credential input requires an interactive local terminal\n");
  }
  EXPECT_TRUE(server.seen().empty());
  EXPECT_EQ(guard_log(), "");
}

}  // namespace
