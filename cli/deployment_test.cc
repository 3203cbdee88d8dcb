/*
 * Tests deployment_policy against a real directory tree of files and links, and tests
 * cloud_admin's token and address checks. The fixture builds the tree for each test, and build
 * fills in fixed device, capability and secret ids so each case varies only the four paths. The
 * accepted cases compare every Policy field with the resolved paths and their digests. The refusal
 * cases are a parameter table pairing one bad input with the exact message expected, and two
 * further tests fix which check wins when several fail.
 */
#include "cli/deployment.h"

#include <sys/stat.h>
#include <unistd.h>

#include "cli/state.h"
#include "cli/test_support.h"
#include "common/digest.h"
#include "common/testing.h"

namespace {

// A project, a Node installation and a global Wrangler in one temporary directory:
//   app/wrangler.toml  app/sub/wrangler.jsonc  app/wrangler.yaml  app-old/wrangler.toml
//   runtime/node  runtime/node-20.1  bin/node -> ../runtime/node
//   versioned/node -> ../runtime/node-20.1  global/wrangler/bin/wrangler.js
//   global/wrangler/bin/wrangler.mjs  linked-app -> app
class Deployment : public testing::Test {
 protected:
  // Directories come before the files and links placed in them; each link target is relative to
  // the link's own directory, so bin/node leads to runtime/node while versioned/node leads to
  // runtime/node-20.1.
  void SetUp() override {
    for (const char* dir : {"app", "app/sub", "app-old", "runtime", "bin", "versioned", "global",
                            "global/wrangler", "global/wrangler/bin"}) {
      ASSERT_EQ(::mkdir((tmp / dir).c_str(), 0700), 0) << dir;
    }
    write_file(tmp / "app/wrangler.toml", "name = \"site\"\n");
    write_file(tmp / "app/sub/wrangler.jsonc", "{}\n");
    write_file(tmp / "app/wrangler.yaml", "name: site\n");
    write_file(tmp / "app-old/wrangler.toml", "name = \"old\"\n");
    write_file(tmp / "runtime/node", "node binary", 0755);
    write_file(tmp / "runtime/node-20.1", "versioned node binary", 0755);
    write_file(tmp / "global/wrangler/bin/wrangler.js", "console.log(process.argv)\n");
    write_file(tmp / "global/wrangler/bin/wrangler.mjs", "console.log(process.argv)\n");
    ASSERT_EQ(::symlink("../runtime/node", (tmp / "bin/node").c_str()), 0);
    ASSERT_EQ(::symlink("../runtime/node-20.1", (tmp / "versioned/node").c_str()), 0);
    ASSERT_EQ(::symlink("app", (tmp / "linked-app").c_str()), 0);
  }

  Result<Policy> build(const std::string& workspace, const std::string& node,
                       const std::string& wrangler, const std::string& config_file,
                       std::string_view secret = "cf-token") {
    return deployment_policy("dev1", "deploy-site", workspace, node, wrangler, config_file, secret);
  }

  TempDir tmp;
};

TEST_F(Deployment, BuildsTheValidatedPolicyFromResolvedPaths) {
  // Node through a link whose target is named "node", the project through a link, and the
  // configuration reached through the linked project.
  const auto policy =
      build(tmp / "linked-app", tmp / "bin/node", tmp / "global/wrangler/bin/wrangler.js",
            tmp / "linked-app/wrangler.toml");
  ASSERT_THAT(policy, IsOk());
  const std::string script = tmp / "global/wrangler/bin/wrangler.js";
  const std::string config_file = tmp / "app/wrangler.toml";
  EXPECT_EQ(policy->id, "deploy-site");
  EXPECT_EQ(policy->device_id, "dev1");
  // Every path in the policy is the resolved one: linked-app becomes app and bin/node becomes
  // runtime/node.
  EXPECT_EQ(policy->workspace, tmp / "app");
  EXPECT_EQ(policy->executable, tmp / "runtime/node");
  EXPECT_EQ(policy->executable_sha256, *hash(tmp / "runtime/node"));
  EXPECT_EQ(policy->args, (std::vector<std::string>{script, "deploy", "--config", config_file}));
  EXPECT_EQ(policy->timeout_secs, 300u);
  const std::map<std::string, std::string> pinned = {{script, *hash(script)},
                                                     {config_file, *hash(config_file)}};
  EXPECT_EQ(policy->pinned_files, pinned);
  EXPECT_EQ(policy->secret_env,
            (std::map<std::string, std::string>{{"CLOUDFLARE_API_TOKEN", "cf-token"}}));
  // The builder sets no revision, so it stays empty.
  EXPECT_FALSE(policy->revision.has_value());
  // The keys of pinnedFiles are the first and fourth arguments, character for character.
  EXPECT_EQ(policy->pinned_files.count(policy->args[0]), 1u);
  EXPECT_EQ(policy->pinned_files.count(policy->args[3]), 1u);
}

TEST_F(Deployment, AcceptsAConfigurationInASubdirectoryOfTheProject) {
  const auto policy =
      build(tmp / "app", tmp / "runtime/node", tmp / "global/wrangler/bin/wrangler.js",
            tmp / "app/sub/wrangler.jsonc");
  ASSERT_THAT(policy, IsOk());
  EXPECT_EQ(policy->args[3], tmp / "app/sub/wrangler.jsonc");
}

struct Refusal {
  const char* name;
  const char* node;
  const char* wrangler;
  const char* config_file;
  const char* secret;
  const char* message;
};

class DeploymentRefusals : public Deployment, public testing::WithParamInterface<Refusal> {};

TEST_P(DeploymentRefusals, FailWithTheirMessage) {
  const Refusal& c = GetParam();
  // Every case uses app as the project; the other three paths and the secret id come from the row.
  EXPECT_THAT(build(tmp / "app", tmp / c.node, tmp / c.wrangler, tmp / c.config_file, c.secret),
              FailsWith(c.message));
}

constexpr const char* node_message =
    "select the installed Node executable and Wrangler bin/wrangler.js";
constexpr const char* config_message = "select a Wrangler config inside the project";
constexpr const char* script = "global/wrangler/bin/wrangler.js";

// versioned/node resolves to node-20.1 and fails the name check although the link is named node.
// app-old shares the text prefix app yet lies outside it. app itself is a directory whose name is
// no config name. runtime/nodejs does not exist, so resolution fails with the operating system's
// message. The dotted secret id passes the builder's own checks and is refused by validate.
INSTANTIATE_TEST_SUITE_P(
    Paths, DeploymentRefusals,
    testing::Values(
        Refusal{"node_link_to_versioned_name", "versioned/node", script, "app/wrangler.toml",
                "cf-token", node_message},
        Refusal{"node_named_otherwise", "runtime/node-20.1", script, "app/wrangler.toml",
                "cf-token", node_message},
        Refusal{"script_named_otherwise", "runtime/node", "global/wrangler/bin/wrangler.mjs",
                "app/wrangler.toml", "cf-token", node_message},
        Refusal{"config_in_sibling_with_common_prefix", "runtime/node", script,
                "app-old/wrangler.toml", "cf-token", config_message},
        Refusal{"config_with_another_name", "runtime/node", script, "app/wrangler.yaml", "cf-token",
                config_message},
        Refusal{"config_is_the_project", "runtime/node", script, "app", "cf-token", config_message},
        Refusal{"missing_node", "runtime/nodejs", script, "app/wrangler.toml", "cf-token",
                "No such file or directory (os error 2)"},
        Refusal{"secret_id_with_dot", "runtime/node", script, "app/wrangler.toml", "cf.token",
                "unsafe secret environment mapping"}),
    CaseName());

// Each call breaks two rules, so the message shows which check comes first.
TEST_F(Deployment, ResolvesInOrderAndChecksNamesBeforeTheConfiguration) {
  // Both the Node name and the configuration are wrong: the Node rule is checked first.
  EXPECT_THAT(
      build(tmp / "app", tmp / "runtime/node-20.1", tmp / script, tmp / "app-old/wrangler.toml"),
      FailsWith(node_message));
  // A missing project is reported before a missing Node.
  EXPECT_THAT(build(tmp / "nowhere", tmp / "missing-node", tmp / script, tmp / "app/wrangler.toml"),
              FailsWith("No such file or directory (os error 2)"));
}

TEST_F(Deployment, RefusesAnInvalidCapabilityId) {
  // A space in the capability id gets past the path checks, so the refusal carries validate's
  // message.
  EXPECT_THAT(deployment_policy("dev1", "deploy site", tmp / "app", tmp / "runtime/node",
                                tmp / script, tmp / "app/wrangler.toml", "cf-token"),
              FailsWith("invalid policy"));
}

TEST_F(Deployment, RefusesAPathThatIsNotUtf8) {
  // This directory's name is a single non-UTF-8 byte, reached through the link cfg. The given path
  // is plain text, but resolution follows the link, so the resolved configuration carries the byte
  // while its name and place still pass.
  ASSERT_EQ(::mkdir((tmp / "app/\xff").c_str(), 0700), 0);
  write_file(tmp / "app/\xff/wrangler.toml", "name = \"x\"\n");
  ASSERT_EQ(::symlink("\xff", (tmp / "app/cfg").c_str()), 0);
  EXPECT_THAT(build(tmp / "app", tmp / "runtime/node", tmp / script, tmp / "app/cfg/wrangler.toml"),
              FailsWith("invalid path"));
}

struct TokenCase {
  const char* name;
  std::string token;
  bool accepted;
};

class AdminTokens : public testing::TestWithParam<TokenCase> {};

TEST_P(AdminTokens, CountBytes) {
  // The address is loopback HTTP, which the client accepts, so the outcome turns on the token
  // length alone.
  const Config config{"http://127.0.0.1:9", "dev1", "/g", "aa", "/c", "bb"};
  const auto cloud = cloud_admin(config, SecretText::copy_of(GetParam().token));
  if (GetParam().accepted) {
    EXPECT_THAT(cloud, IsOk());
  } else {
    EXPECT_THAT(cloud, FailsWith("admin token must have at least 32 characters"));
  }
}

// Concatenates piece the given number of times; with a three-byte character, 11 copies give 33
// bytes and 10 give 30.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, AdminTokens,
    testing::Values(TokenCase{"bytes_31", std::string(31, 't'), false},
                    TokenCase{"bytes_32", std::string(32, 't'), true},
                    TokenCase{"three_byte_characters_11", repeat("密", 11), true},
                    TokenCase{"three_byte_characters_10", repeat("密", 10), false}),
    CaseName());

TEST(CloudAdmin, AbsentTokenIsAMissingField) {
  const Config config{"http://127.0.0.1:9", "dev1", "/g", "aa", "/c", "bb"};
  // An absent token fails before any client is made.
  EXPECT_THAT(cloud_admin(config, std::nullopt), FailsWith("missing setup field"));
}

TEST(CloudAdmin, UsesTheConfiguredAddress) {
  const Config config{"http://192.0.2.1", "dev1", "/g", "aa", "/c", "bb"};
  // A 32-byte token passes, so the non-loopback HTTP address is what fails, showing the client
  // takes the configuration's address.
  EXPECT_THAT(cloud_admin(config, SecretText::copy_of(std::string(32, 't'))),
              FailsWith("API must use HTTPS (loopback HTTP allowed for local development)"));
}

}  // namespace
