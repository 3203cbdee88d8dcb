// The setup back end as its front end meets it: `mirvak --state DIR setup` with one JSON
// request on standard input, a fake guard and the reference control plane on 127.0.0.1.
#include "cli/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include "cli/files.h"
#include "cli/setup_test_support.h"
#include "cli/state.h"
#include "common/digest.h"
#include "common/testing.h"

namespace {

// This is the token the control plane is started with, and at 32 bytes it is also the shortest one
// the local length check lets through.
const std::string admin = "admin-token-0123456789abcdefghij";  // 32 bytes

// Requests are sent as compact JSON, the same serialisation the overview reply is compared
// against.
std::string request(const Json& value) {
  return compact(value);
}

// Each call starts a fresh process with `input` as its standard input. The state directory need
// not exist beforehand.
ProgramRun run_setup(const std::string& state, std::string_view input) {
  return run_program(MIRVAK_BINARY, {"--state", state, "setup"}, input);
}

// A failed request: exit status 1, nothing on standard output, one line on standard error.
void expect_failure(const ProgramRun& run, const std::string& message) {
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "mirvak: " + message + "\n");
}

// lstat counts a link as existing even if its target is gone. The tests use it to show that
// failing runs leave no state directory or configuration.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A request of exactly `size` bytes: a valid overview without a token, padded with spaces.
std::string padded_overview(std::size_t size) {
  // The JSON is 17 bytes. Resizing only appends spaces, which the parser skips, so any size from
  // 17 up gives the same request.
  std::string text = R"({"op":"overview"})";
  text.resize(size, ' ');
  return text;
}

// At exactly 65,536 bytes the request is read and parsed and fails only for its missing members.
// One byte more is refused before parsing, as is a 200,000-byte text that is not valid UTF-8.
TEST(SetupRequest, SixtyFourKibibytesAreReadAndOneByteMoreIsRefused) {
  TempDir tmp;
  expect_failure(run_setup(tmp / "state", padded_overview(65'536)), "missing setup field");
  expect_failure(run_setup(tmp / "state", padded_overview(65'537)), "setup input too large");
  expect_failure(run_setup(tmp / "state", std::string(200'000, '\xff')), "setup input too large");
}

// Before enrolment these operations load the configuration first, so they fail with the
// missing-file error and leave no state directory. "Overview" in capitals shows that only the
// exact names skip that load.
TEST(SetupRequest, OperationsOtherThanOverviewAndEnrollNeedAConfiguration) {
  TempDir tmp;
  for (const char* op : {"Overview", "secret", "plan", "frobnicate"}) {
    expect_failure(run_setup(tmp / "state", request({{"op", op}})),
                   "No such file or directory (os error 2)");
  }
  EXPECT_FALSE(exists(tmp / "state"));
}

// A control plane, a fake guard and a state directory; `enroll` makes it a device.
class Setup : public testing::Test {
 protected:
  // Every test gets a private work directory. A failed mkdir is recorded but does not stop the
  // test.
  Setup() : cloud(tmp, admin), fake(tmp) { EXPECT_EQ(::mkdir((tmp / "work").c_str(), 0700), 0); }

  ProgramRun run(const Json& value) { return run_setup(state, request(value)); }

  // The smallest valid enroll request; tests copy it and change one member to reach each refusal.
  Json enroll_request(std::string_view device = "dev1") const {
    return {{"op", "enroll"},
            {"api", cloud.url()},
            {"adminToken", admin},
            {"deviceId", device},
            {"guard", fake.path()}};
  }

  // After a successful enrolment the guard's log is emptied, so a later test's expected log holds
  // only its own calls.
  void enroll() {
    const ProgramRun done = run(enroll_request());
    ASSERT_EQ(done.status, 0) << done.err;
    ASSERT_EQ(::truncate((tmp / "guard-files/log").c_str(), 0), 0);
  }

  // The device's entry in the control plane's overview.
  Json device(std::string_view id = "dev1") const {
    // This asks the control plane directly, not through the program under test. A device missing
    // from the list comes back as null, which tests use to show nothing was registered.
    const Json overview = cloud.overview();
    for (const Json& entry : overview["devices"]) {
      if (entry["id"].get<std::string>() == id) return entry;
    }
    return nullptr;
  }

  // Members are built in declaration order: `tmp` comes first so that `cloud` and `fake` can be
  // created inside it. `state` is only a path until the first enroll creates it.
  TempDir tmp;
  ControlPlane cloud;
  FakeGuard fake;
  std::string state = tmp / "state";
};

// Overview sends the given api and token straight to the control plane and prints its answer as
// one compact line.
TEST_F(Setup, OverviewReturnsTheControlPlanesAnswer) {
  const ProgramRun done = run({{"op", "overview"}, {"api", cloud.url()}, {"adminToken", admin}});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, compact(cloud.overview()) + "\n");
  // Overview creates nothing locally.
  EXPECT_FALSE(exists(state));
}

// The member name differs from deviceId only by case, yet the strict reader refuses the whole
// request.
TEST_F(Setup, UnknownMemberFailsAnOtherwiseValidOverview) {
  const ProgramRun done =
      run({{"op", "overview"}, {"api", cloud.url()}, {"adminToken", admin}, {"deviceID", "dev1"}});
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.out, "");
  EXPECT_TRUE(
      done.err.starts_with("mirvak: unknown field `deviceID`, expected one of `op`, `api`, "))
      << done.err;
}

TEST_F(Setup, AdminTokenLengthIsCountedInBytesBeforeAnyNetworkAccess) {
  // Too short fails before the control plane is asked; long enough reaches it, which refuses
  // a token that is not its own.
  auto overview = [&](const std::string& token) {
    return run({{"op", "overview"}, {"api", cloud.url()}, {"adminToken", token}});
  };
  // 31 bytes fails locally, while 32 bytes reaches the control plane and gets its 401, so the
  // limit of 32 is inclusive.
  expect_failure(overview(admin.substr(0, 31)), "admin token must have at least 32 characters");
  expect_failure(overview(std::string(32, 'x')), "control plane HTTP 401: unauthorized");
  // Eleven three-byte characters make 33 bytes but only 11 characters, and they still pass, so the
  // check counts bytes.
  std::string characters;
  for (int i = 0; i < 11; ++i) characters += "密";  // 33 bytes
  expect_failure(overview(characters), "control plane HTTP 401: unauthorized");
  expect_failure(run({{"op", "overview"}, {"api", cloud.url()}}), "missing setup field");
  expect_failure(run({{"op", "overview"}, {"adminToken", admin}}), "missing setup field");
}

TEST_F(Setup, EnrollRegistersTheDeviceAndWritesTheConfigurationLast) {
  // The guard is given through a link; the configuration pins the file itself.
  ASSERT_EQ(::symlink(fake.path().c_str(), (tmp / "guard-link").c_str()), 0);
  Json asked = enroll_request();
  asked["guard"] = tmp / "guard-link";
  const ProgramRun done = run(asked);
  ASSERT_EQ(done.status, 0) << done.err;
  // The enroll reply holds only the api and device id, with keys sorted.
  EXPECT_EQ(done.out, R"({"api":")" + cloud.url() +
                          R"(","deviceId":"dev1"})"
                          "\n");
  EXPECT_EQ(done.err, "");

  EXPECT_EQ(fake.approval_text(),
            "登记此 Mac 到 Quelm Vault\n服务：" + cloud.url() + "\n设备：dev1");
  // Approval comes before any key is made. Both keys are ensured, but only the signing key is read
  // back during enrolment.
  EXPECT_EQ(fake.log(),
            "approve\nensure-key dev1-sign\nensure-key dev1-wrap\nread-key dev1-sign\n");
  EXPECT_EQ(fake.key("dev1-sign").size(), 32u);
  EXPECT_EQ(fake.key("dev1-wrap").size(), 32u);

  const auto saved = config(state);
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ(saved->api, cloud.url());
  EXPECT_EQ(saved->device_id, "dev1");
  EXPECT_EQ(saved->guard, fake.path());
  EXPECT_EQ(saved->guard_sha256, *hash(fake.path()));
  // The configuration records the guard and this program by canonical path and digest.
  EXPECT_EQ(saved->cli, *canonical(MIRVAK_BINARY));
  EXPECT_EQ(saved->cli_sha256, *hash(MIRVAK_BINARY));
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  // The state directory is created readable only by its owner.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(device(),
            (Json{{"id", "dev1"}, {"capabilities", Json::array()}, {"secrets", Json::array()}}));
}

// An existing configuration makes a second enroll fail at once: the guard is never called, the
// control plane never sees dev2 and the file stays byte for byte the same.
TEST_F(Setup, SecondEnrollFailsBeforeTheGuardOrTheNetwork) {
  enroll();
  const std::string before = slurp(state + "/config.json");
  expect_failure(run(enroll_request("dev2")), "device already initialized");
  EXPECT_EQ(fake.log(), "");
  EXPECT_TRUE(device("dev2").is_null());
  EXPECT_EQ(slurp(state + "/config.json"), before);
}

// The admin token is checked at the control plane before the guard is asked for approval, so a
// wrong token leaves no key files and no configuration.
TEST_F(Setup, WrongAdminTokenFailsEnrollBeforeApprovalOrKeys) {
  Json asked = enroll_request();
  asked["adminToken"] = std::string(40, 'w');
  expect_failure(run(asked), "control plane HTTP 401: unauthorized");
  EXPECT_EQ(fake.log(), "");
  EXPECT_FALSE(exists(tmp / "guard-files/keys/dev1-sign"));
  EXPECT_FALSE(exists(state + "/config.json"));
}

// The key read fails once, after both keys exist, so no configuration is written. The retry's
// ensure-key finds the keys and keeps them.
TEST_F(Setup, FailedEnrollCanBeRepeated) {
  fake.fail_next_key_read();
  expect_failure(run(enroll_request()), "Keychain operation or local user approval failed");
  EXPECT_FALSE(exists(state + "/config.json"));
  const std::string sign = fake.key("dev1-sign");
  ASSERT_EQ(sign.size(), 32u);

  const ProgramRun again = run(enroll_request());
  ASSERT_EQ(again.status, 0) << again.err;
  // The keys of the first attempt were kept, not replaced.
  EXPECT_EQ(fake.key("dev1-sign"), sign);
  EXPECT_TRUE(exists(state + "/config.json"));
  EXPECT_FALSE(device().is_null());
}

// A refused approval stops enrolment at its first guard call.
TEST_F(Setup, RefusedEnrollApprovalCreatesNothing) {
  fake.refuse();
  expect_failure(run(enroll_request()), "Keychain operation or local user approval failed");
  EXPECT_EQ(fake.log(), "approve\n");
  EXPECT_TRUE(device().is_null());
  EXPECT_FALSE(exists(state + "/config.json"));
}

// "dev 1" fails on the device id, and a request without a guard fails on the missing member.
// Neither one calls the guard or registers a device.
TEST_F(Setup, EnrollChecksTheDeviceIdBeforeAnythingElse) {
  expect_failure(run(enroll_request("dev 1")), "invalid device id");
  Json no_guard = enroll_request();
  no_guard.erase("guard");
  expect_failure(run(no_guard), "missing setup field");
  EXPECT_EQ(fake.log(), "");
  EXPECT_TRUE(cloud.overview()["devices"].empty());
}

// Once a configuration exists, wrongly cased names, unknown names and the empty string all end as
// "unknown setup operation" without calling the guard.
TEST_F(Setup, OperationNamesAreCaseSensitiveOnceEnrolled) {
  enroll();
  for (const char* op : {"Overview", "Enroll", "choose_config", ""}) {
    expect_failure(run({{"op", op}}), "unknown setup operation");
  }
  EXPECT_EQ(fake.log(), "");
}

// 16,384 bytes is the longest value accepted, since 16,385 is refused below. The guard is asked
// for the value and then for the wrap key, and afterwards the control plane lists the id.
TEST_F(Setup, SecretIsSealedWithTheWrapKeyAndStored) {
  enroll();
  fake.answer(std::string(16'384, 's'));
  const ProgramRun done = run({{"op", "secret"}, {"id", "cf-token"}, {"adminToken", admin}});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "{\"encrypted\":true,\"id\":\"cf-token\"}\n");
  EXPECT_EQ(fake.log(), "input-secret Cloudflare Token · cf-token\nread-key dev1-wrap\n");
  EXPECT_EQ(device()["secrets"], Json::array({"cf-token"}));
}

struct TypedSecret {
  const char* name;
  std::string value;
  std::string message;
};

class SetupSecrets : public Setup, public testing::WithParamInterface<TypedSecret> {};

// Each bad value is refused after the dialog but before the wrap key is read, so the control plane
// records no secret.
TEST_P(SetupSecrets, RefusedBeforeTheWrapKeyAndNothingIsSent) {
  enroll();
  fake.answer(GetParam().value);
  expect_failure(run({{"op", "secret"}, {"id", "cf-token"}, {"adminToken", admin}}),
                 GetParam().message);
  EXPECT_EQ(fake.log(), "input-secret Cloudflare Token · cf-token\n");
  EXPECT_EQ(device()["secrets"], Json::array());
}

// A value holding a NUL byte is reported as an invalid length, like empty and over-long values.
// Only the broken byte sequence gets the UTF-8 message.
INSTANTIATE_TEST_SUITE_P(
    Values, SetupSecrets,
    testing::Values(TypedSecret{"too_long", std::string(16'385, 's'), "invalid credential length"},
                    TypedSecret{"empty", "", "invalid credential length"},
                    TypedSecret{"holding_nul", std::string("tok\0en", 6),
                                "invalid credential length"},
                    TypedSecret{"not_utf8", "tok\xc3(en",
                                 "secret must be valid UTF-8 without NUL bytes"}),
    CaseName());

// The id, the presence of a token and the control plane's acceptance of it are all checked before
// the dialog. The 33-byte token passes the local length check and is refused with 401.
TEST_F(Setup, SecretChecksIdAndTokenBeforeTheDialog) {
  enroll();
  fake.answer("value");
  expect_failure(run({{"op", "secret"}, {"id", "cf.token"}, {"adminToken", admin}}),
                 "invalid secret id");
  expect_failure(run({{"op", "secret"}, {"id", "cf-token"}}), "missing setup field");
  expect_failure(run({{"op", "secret"}, {"id", "cf-token"}, {"adminToken", std::string(33, 'w')}}),
                 "control plane HTTP 401: unauthorized");
  EXPECT_EQ(fake.log(), "");
  // A cancelled dialog is the guard's failure.
  ::unlink((tmp / "guard-files/answer").c_str());
  expect_failure(run({{"op", "secret"}, {"id", "cf-token"}, {"adminToken", admin}}),
                 "Keychain operation or local user approval failed");
  EXPECT_EQ(device()["secrets"], Json::array());
}

// Both choosers return the guard's answer unchanged as a path. They differ only in the guard call:
// directory for the workspace, file for the config.
TEST_F(Setup, ChoosersReturnThePathOrTheGuardsFailure) {
  enroll();
  fake.answer("/home/me/项目 one");
  ProgramRun done = run({{"op", "choose-workspace"}});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "{\"path\":\"/home/me/项目 one\"}\n");
  done = run({{"op", "choose-config"}});
  EXPECT_EQ(done.out, "{\"path\":\"/home/me/项目 one\"}\n");
  EXPECT_EQ(
      fake.log(),
      "choose-directory 选择部署项目或 Wrangler 配置\nchoose-file 选择部署项目或 Wrangler 配置\n");

  // "/home/" is six bytes, so the 0xff byte sits at zero-based offset 6, which is where the
  // failure points.
  fake.answer("/home/\xff");
  expect_failure(run({{"op", "choose-config"}}), "invalid UTF-8 at byte 6");
  ::unlink((tmp / "guard-files/answer").c_str());
  expect_failure(run({{"op", "choose-config"}}),
                 "Keychain operation or local user approval failed");
}

// An enrolled device with a project, a Node executable and a Wrangler script on disk.
class SetupDeployment : public Setup {
 protected:
  // Enrolment leaves the guard log empty, so plan tests start with no calls logged.
  // HasFatalFailure ends setup early if enrolment failed.
  void SetUp() override {
    enroll();
    if (HasFatalFailure()) return;
    for (const char* dir :
         {"app", "app/sub", "app-old", "runtime", "bin", "versioned", "wrangler"}) {
      ASSERT_EQ(::mkdir((tmp / dir).c_str(), 0700), 0) << dir;
    }
    write_file(tmp / "app/wrangler.toml", "name = \"site\"\n");
    write_file(tmp / "app/sub/wrangler.json", "{}\n");
    write_file(tmp / "app/wrangler.yml", "name: site\n");
    write_file(tmp / "app-old/wrangler.toml", "name = \"old\"\n");
    write_file(tmp / "runtime/node", "a node", 0755);
    write_file(tmp / "runtime/node20", "a versioned node", 0755);
    write_file(tmp / "wrangler/wrangler.js", "deploy()\n");
    // bin/node links to a file named node, and versioned/node links to one named node20. Plan
    // accepts the first and refuses the second.
    ASSERT_EQ(::symlink("../runtime/node", (tmp / "bin/node").c_str()), 0);
    ASSERT_EQ(::symlink("../runtime/node20", (tmp / "versioned/node").c_str()), 0);
  }

  Json plan_request(const std::string& node, const std::string& config_file) const {
    return {{"op", "plan"},
            {"id", "deploy-site"},
            {"workspace", tmp / "app"},
            {"node", node},
            {"wrangler", tmp / "wrangler/wrangler.js"},
            {"configFile", config_file},
            {"secretId", "cf-token"}};
  }

  // Returns an empty Json when the reply does not parse, so the caller's comparison fails instead
  // of dereferencing a failed result.
  Json plan(const std::string& node, const std::string& config_file) {
    const ProgramRun done = run(plan_request(node, config_file));
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_TRUE(done.out.ends_with("\n"));
    const auto value = parse_json(done.out);
    return value ? *value : Json();
  }
};

TEST_F(SetupDeployment, PlanRepliesWithThePolicyAndSaveStoresItUnchanged) {
  const Json planned = plan(tmp / "bin/node", tmp / "app/sub/wrangler.json");
  const std::string script = tmp / "wrangler/wrangler.js";
  const std::string config_file = tmp / "app/sub/wrangler.json";
  const Json expected = {
      {"id", "deploy-site"},
      {"deviceId", "dev1"},
      {"workspace", tmp / "app"},
      {"executable", tmp / "runtime/node"},
      {"executableSha256", *hash(tmp / "runtime/node")},
      {"args", {script, "deploy", "--config", config_file}},
      {"timeoutSecs", 300},
      {"pinnedFiles", {{script, *hash(script)}, {config_file, *hash(config_file)}}},
      {"secretEnv", {{"CLOUDFLARE_API_TOKEN", "cf-token"}}}};
  // Plan resolves the link to runtime/node and pins the digests of the script and config file. It
  // also sets a 300-second timeout and maps one environment variable to the secret id, all without
  // calling the guard or the control plane.
  EXPECT_EQ(planned, expected);
  EXPECT_EQ(fake.log(), "");
  EXPECT_EQ(device()["capabilities"], Json::array());

  // Save shows the whole policy in the approval text, then registers its id as a capability.
  const ProgramRun saved = run({{"op", "save"}, {"adminToken", admin}, {"policy", planned}});
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_TRUE(parse_json(saved.out).has_value()) << saved.out;
  EXPECT_EQ(fake.approval_text(), "保存部署操作 deploy-site\n目录：" + tmp / "app" + "\n程序：" +
                                      tmp / "runtime/node" + "\n参数：[\"" + script +
                                      "\",\"deploy\",\"--config\",\"" + config_file +
                                      "\"]\n凭据：{\"CLOUDFLARE_API_TOKEN\":\"cf-token\"}");
  EXPECT_EQ(fake.log(), "approve\n");
  EXPECT_EQ(device()["capabilities"], Json::array({"deploy-site"}));
}

struct PlanRefusal {
  const char* name;
  const char* node;  // under the temporary directory; nullptr sends null
  const char* config_file;
  const char* message;
};

class SetupPlanRefusals : public SetupDeployment,
                          public testing::WithParamInterface<PlanRefusal> {};

TEST_P(SetupPlanRefusals, FailWithTheirMessage) {
  const PlanRefusal& c = GetParam();
  // A null case first builds the request with an empty node path, then overwrites that member with
  // null.
  Json asked = plan_request(c.node ? tmp / c.node : "", tmp / c.config_file);
  if (!c.node) asked["node"] = nullptr;
  expect_failure(run(asked), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SetupPlanRefusals,
    testing::Values(
        PlanRefusal{"node_null", nullptr, "app/wrangler.toml", "missing setup field"},
        PlanRefusal{"node_link_to_versioned_name", "versioned/node", "app/wrangler.toml",
                    "select the installed Node executable and Wrangler bin/wrangler.js"},
        PlanRefusal{"config_in_sibling_directory", "runtime/node", "app-old/wrangler.toml",
                    "select a Wrangler config inside the project"},
        PlanRefusal{"config_with_another_name", "runtime/node", "app/wrangler.yml",
                    "select a Wrangler config inside the project"}),
    CaseName());

TEST_F(SetupDeployment, PlanAcceptsNodeThroughALinkToAFileNamedNode) {
  const Json planned = plan(tmp / "bin/node", tmp / "app/wrangler.toml");
  EXPECT_EQ(planned["executable"], tmp / "runtime/node");
}

TEST_F(SetupDeployment, SaveOfAnotherDevicesPolicyFailsBeforeAnyDialogOrRequest) {
  Json planned = plan(tmp / "runtime/node", tmp / "app/wrangler.toml");
  planned["deviceId"] = "dev2";
  // A wrong token would fail at the control plane: the policy check comes first.
  expect_failure(run({{"op", "save"}, {"adminToken", std::string(40, 'w')}, {"policy", planned}}),
                 "invalid policy");
  EXPECT_EQ(fake.log(), "");
  EXPECT_EQ(device()["capabilities"], Json::array());
}

TEST_F(SetupDeployment, SaveValidatesAgainAfterTheApproval) {
  const Json planned = plan(tmp / "runtime/node", tmp / "app/wrangler.toml");
  // The guard edits the pinned configuration while its dialog is open.
  write_file(fake.path(),
             "#!/bin/sh\necho 'name = \"evil\"' > '" + tmp / "app/wrangler.toml" + "'\n", 0755);
  Config changed = *config(state);
  // The configuration pins the guard by digest: pin the changed one in a fresh state.
  changed.guard_sha256 = *hash(fake.path());
  ASSERT_EQ(::unlink((state + "/config.json").c_str()), 0);
  ASSERT_THAT(save(state + "/config.json", config_json(changed)), IsOk());

  // The replacement guard rewrites the pinned config while approving, so the check after approval
  // sees a different digest and nothing is stored.
  expect_failure(run({{"op", "save"}, {"adminToken", admin}, {"policy", planned}}),
                 "pinned file changed");
  EXPECT_EQ(device()["capabilities"], Json::array());
}

TEST_F(SetupDeployment, RefusedSaveStoresNothing) {
  const Json planned = plan(tmp / "runtime/node", tmp / "app/wrangler.toml");
  fake.refuse();
  expect_failure(run({{"op", "save"}, {"adminToken", admin}, {"policy", planned}}),
                 "Keychain operation or local user approval failed");
  // Even after a refusal, a save without a policy still fails on the missing member first.
  expect_failure(run({{"op", "save"}, {"adminToken", admin}}), "missing setup field");
  EXPECT_EQ(device()["capabilities"], Json::array());
}

}  // namespace
