/*
 * Checks read_input against literal request texts: a full object, nulls read as absent, the
 * positional array form, and a table of refusals. In each refusal, the whole message, line and
 * column included, comes from the JSON reader.
 */
#include "cli/setup_input.h"

#include "common/testing.h"

namespace {

// The list the reader appends to an unknown-member message names every field in input_fields
// order, so this text must change whenever that list does.
constexpr const char* accepted_names =
    "one of `op`, `api`, `adminToken`, `deviceId`, `guard`, `id`, `workspace`, `node`, "
    "`wrangler`, `configFile`, `secretId`, `policy`";

TEST(SetupInput, ReadsEveryMember) {
  const auto input = read_input(R"({"op":"plan","api":"https://cp.example","adminToken":"t0k",
    "deviceId":"dev1","guard":"g","id":"deploy","workspace":"/w","node":"/n","wrangler":"/s",
    "configFile":"/w/wrangler.toml","secretId":"cf","policy":{"id":"p","deviceId":"dev1",
    "workspace":"/w","executable":"/n","executableSha256":"aa","args":[],"timeoutSecs":5,
    "secretEnv":{"A":"b"}}})");
  ASSERT_THAT(input, IsOk());
  EXPECT_EQ(input->op, "plan");
  EXPECT_EQ(input->api, "https://cp.example");
  ASSERT_TRUE(input->admin_token.has_value());
  EXPECT_EQ(input->admin_token->view(), "t0k");
  EXPECT_EQ(input->device_id, "dev1");
  EXPECT_EQ(input->guard, "g");
  EXPECT_EQ(input->id, "deploy");
  EXPECT_EQ(input->workspace, "/w");
  EXPECT_EQ(input->node, "/n");
  EXPECT_EQ(input->wrangler, "/s");
  EXPECT_EQ(input->config_file, "/w/wrangler.toml");
  EXPECT_EQ(input->secret_id, "cf");
  ASSERT_TRUE(input->policy.has_value());
  EXPECT_EQ(input->policy->id, "p");
  EXPECT_EQ(input->policy->timeout_secs, 5u);
}

// An explicit null leaves the member empty, so `required` fails on it exactly as it would on a
// member left out.
TEST(SetupInput, NullIsAbsent) {
  const auto input =
      read_input(R"({"op":"plan","api":null,"adminToken":null,"node":null,"policy":null})");
  ASSERT_THAT(input, IsOk());
  EXPECT_FALSE(input->api.has_value());
  EXPECT_FALSE(input->admin_token.has_value());
  EXPECT_FALSE(input->node.has_value());
  EXPECT_FALSE(input->policy.has_value());
  EXPECT_THAT(required(input->node), FailsWith("missing setup field"));
}

// Positions follow input_fields: index 0 is op, 1 api, 3 deviceId, 4 guard and 10 secretId, and
// every null position stays absent.
TEST(SetupInput, ArrayOfTwelveValuesInRecordOrder) {
  const auto input = read_input(
      R"(["enroll","https://cp.example",null,"dev1","/g",null,null,null,null,null,"cf",null])");
  ASSERT_THAT(input, IsOk());
  EXPECT_EQ(input->op, "enroll");
  EXPECT_EQ(input->api, "https://cp.example");
  EXPECT_EQ(input->device_id, "dev1");
  EXPECT_EQ(input->guard, "/g");
  EXPECT_EQ(input->secret_id, "cf");
  EXPECT_FALSE(input->admin_token.has_value());
}

// One refusal case: `name` is the case's label, `text` the request and `message` the complete
// expected failure.
struct Refusal {
  const char* name;
  const char* text;
  std::string message;
};

class SetupInputRefusals : public testing::TestWithParam<Refusal> {};

TEST_P(SetupInputRefusals, FailWithTheReadersMessage) {
  EXPECT_THAT(read_input(GetParam().text), FailsWith(GetParam().message));
}

// Columns mark the character where the reader stopped. For the duplicate, the second "op" key ends
// at column 21. For the missing op, it is the closing brace at 28. For eleven values, it is the
// closing bracket at 62, once the count was known.
INSTANTIATE_TEST_SUITE_P(
    Reader, SetupInputRefusals,
    testing::Values(
        Refusal{"unknown_member", R"({"op":"overview","token":"x"})",
                std::string("unknown field `token`, expected ") + accepted_names +
                    " at line 1 column 24"},
        Refusal{"duplicate_member", R"({"op":"overview","op":"enroll"})",
                "duplicate field `op` at line 1 column 21"},
        Refusal{"missing_op", R"({"api":"https://cp.example"})",
                "missing field `op` at line 1 column 28"},
        Refusal{"eleven_values",
                R"(["overview",null,null,null,null,null,null,null,null,null,null])",
                "invalid length 11, expected struct Input with 12 elements at line 1 column 62"},
        Refusal{"member_of_wrong_type", R"({"op":"plan","node":7})",
                "invalid type: integer `7`, expected a string at line 1 column 21"},
        Refusal{"token_of_wrong_type", R"({"op":"overview","adminToken":["x"]})",
                "invalid type: sequence, expected a string at line 1 column 35"},
        // The policy is read as a Policy whatever the operation.
        Refusal{"invalid_policy_in_overview", R"({"op":"overview","policy":{"id":"p"}})",
                "missing field `deviceId` at line 1 column 36"},
        Refusal{"not_an_object", R"("overview")",
                "invalid type: string \"overview\", expected struct Input at line 1 column 10"}),
    CaseName());

}  // namespace
