/*
 * Drives Cloud::authenticated against a scripted control plane and a guard that reads a known
 * signing seed from a key directory. The fixture checks signatures by signing again with the same
 * seed, and reads the guard's log to show whether the signing key was read. Parameterised suites
 * cover how the challenge id is echoed, which challenge answers are refused before the guard is
 * reached, and which session answers lack a usable token. The remaining tests cover an empty token
 * and failures that come from the guard.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli/cloud.h"
#include "cli/guard_testing.h"
#include "cli/http_testing.h"
#include "cli/signing.h"
#include "cli/state.h"
#include "common/base64.h"
#include "common/json.h"
#include "common/testing.h"

namespace {

// The binding prefix for device "dev"; its trailing colon is what keeps a challenge for "dev1"
// from matching.
constexpr std::string_view prefix = "QuelmVault/v1/auth:dev:";

// Cloud::authenticated against a scripted control plane, with a guard whose signing seed
// is known to the test.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key directory is private and the seed file holds the same 32 bytes of 0x2a that verifies
    // signs with.
    ASSERT_EQ(::mkdir((dir / "keys").c_str(), 0700), 0);
    write_file(dir / "keys/dev-sign", std::string(32, '\x2a'), 0600);
    config = pin_fake_guard(dir / "guard", keychain_guard_script(dir / "keys"));
    // Set after pinning the guard, so every request goes to the scripted server.
    config.api = server.origin();
  }

  std::string guard_log() const { return slurp(dir / "guard.log"); }

  // The session request the client sent, parsed.
  Json session_request() const {
    // Returns the body of the first /v1/sessions request, or JSON null when none was sent.
    for (const SeenRequest& seen : server.seen()) {
      if (seen.path == "/v1/sessions") return Json::parse(seen.body);
    }
    return nullptr;
  }

  // A signature that does not decode, is not 64 bytes long or differs from the re-signed one gives
  // false.
  bool verifies(const std::string& message, const std::string& signature_text) const {
    const std::vector<std::uint8_t> seed(32, 0x2a);
    const auto signature = base64_decode(signature_text);
    if (!signature) return false;
    // Signing is deterministic: the expected signature from the same seed is the same.
    const auto expected =
        sign(seed, {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
    return expected && signature->size() == 64 && signature->equals(*expected);
  }

  TempDir dir;
  ScriptedControlPlane server;
  Config config;
};

TEST_F(SessionTest, SignsTheChallengeAndCarriesTheToken) {
  // Non-ASCII bytes in the message check that signing covers the raw UTF-8 bytes.
  const std::string message = std::string(prefix) + "nonce-\xc3\xa9";
  server.answer("/v1/challenges", {200, Json{{"id", "c-1"}, {"message", message}}.dump()});
  server.answer("/v1/sessions", {200, R"({"token":"session-token"})"});
  const auto session = Cloud::authenticated(config);
  ASSERT_THAT(session, IsOk());
  ASSERT_THAT(session->request("GET", "/v1/capabilities"), IsOk());

  const std::vector<SeenRequest> seen = server.seen();
  // Challenge, session and the capability list, in that order; only the last request carries the
  // bearer token.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path + " " + seen[0].body,
            R"(POST /v1/challenges {"deviceId":"dev"})");
  EXPECT_TRUE(seen[0].authorization.empty());
  EXPECT_EQ(seen[1].path, "/v1/sessions");
  EXPECT_TRUE(seen[1].authorization.empty());
  EXPECT_EQ(seen[2].authorization, std::vector<std::string>{"Bearer session-token"});

  const Json request = session_request();
  EXPECT_EQ(request["id"], "c-1");
  ASSERT_TRUE(request["signature"].is_string());
  // 64 signature bytes in padded Base64 take 4 characters per 3 bytes, rounded up: 22 groups times
  // 4 is 88.
  EXPECT_EQ(request["signature"].get<std::string>().size(), 88u);
  EXPECT_TRUE(verifies(message, request["signature"].get<std::string>()));
  // One extra byte in the message must change the expected signature.
  EXPECT_FALSE(verifies(message + "x", request["signature"].get<std::string>()));
  // Exactly one read of the signing key and no other guard operation.
  EXPECT_EQ(guard_log(), "read-key dev-sign\n");
}

struct ChallengeId {
  const char* name;
  std::string challenge;  // the answer's members besides `message`
  Json expected;
};

class SessionIdTest : public SessionTest, public ::testing::WithParamInterface<ChallengeId> {};

TEST_P(SessionIdTest, TheChallengeIdGoesBackUnchanged) {
  // An empty string means the answer has no members besides "message".
  Json answer = GetParam().challenge.empty() ? Json::object() : Json::parse(GetParam().challenge);
  // starts_with accepts a message equal to the prefix, so nothing needs to follow it.
  answer["message"] = std::string(prefix);  // the prefix alone is a valid challenge
  server.answer("/v1/challenges", {200, answer.dump()});
  server.answer("/v1/sessions", {200, R"({"token":"t"})"});
  ASSERT_THAT(Cloud::authenticated(config), IsOk());
  const Json request = session_request();
  // The id goes back as whatever JSON value was sent; the Object case expects its members in
  // another order, so the comparison does not depend on member order.
  EXPECT_EQ(request["id"], GetParam().expected);
  ASSERT_TRUE(request["signature"].is_string());
  EXPECT_TRUE(verifies(std::string(prefix), request["signature"].get<std::string>()));
}

INSTANTIATE_TEST_SUITE_P(Ids, SessionIdTest,
                         ::testing::Values(ChallengeId{"Absent", "", nullptr},
                                           ChallengeId{"Null", R"({"id":null})", nullptr},
                                           ChallengeId{"Number", R"({"id":42})", 42},
                                           ChallengeId{"Object", R"({"id":{"b":[1,"x"],"a":true}})",
                                                       Json::parse(R"({"a":true,"b":[1,"x"]})")}),
                         [](const ::testing::TestParamInfo<ChallengeId>& tested) {
                           return std::string(tested.param.name);
                         });

struct BadChallenge {
  const char* name;
  CannedAnswer answer;
  std::string message;
};

class SessionChallengeTest : public SessionTest,
                             public ::testing::WithParamInterface<BadChallenge> {};

// None of these reaches the signing key.
TEST_P(SessionChallengeTest, RefusedWithoutTouchingTheGuard) {
  // Only the challenge is scripted: a refused challenge must stop before any session request.
  server.answer("/v1/challenges", GetParam().answer);
  EXPECT_THAT(Cloud::authenticated(config), FailsWith(GetParam().message));
  // An empty guard log shows the signing key was never read.
  EXPECT_EQ(guard_log(), "");
  EXPECT_EQ(server.seen().size(), 1u);
}

// "dev1:x" fails the "dev:" prefix; NoColon lacks the closing colon; OtherCase shows the match is
// case-sensitive; PrefixNotAtStart shows it must begin the message. A non-string or missing
// message, or a root that is not an object, is "invalid challenge". An HTTP error comes back with
// its status and error code.
INSTANTIATE_TEST_SUITE_P(
    Challenges, SessionChallengeTest,
    ::testing::Values(
        BadChallenge{"AnotherDeviceSharingThePrefix",
                     {200, R"({"id":1,"message":"QuelmVault/v1/auth:dev1:x"})"},
                     "challenge binding mismatch"},
        BadChallenge{"NoColon",
                     {200, R"({"message":"QuelmVault/v1/auth:dev"})"},
                     "challenge binding mismatch"},
        BadChallenge{"OtherCase",
                     {200, R"({"message":"quelmvault/v1/auth:dev:x"})"},
                     "challenge binding mismatch"},
        BadChallenge{"PrefixNotAtStart",
                     {200, R"({"message":"x QuelmVault/v1/auth:dev:"})"},
                     "challenge binding mismatch"},
        BadChallenge{"NumericMessage", {200, R"({"message":7})"}, "invalid challenge"},
        BadChallenge{"NoMessage", {200, R"({"id":1})"}, "invalid challenge"},
        BadChallenge{"NotAnObject", {200, R"(["QuelmVault/v1/auth:dev:"])"}, "invalid challenge"},
        BadChallenge{
            "Refused", {404, R"({"error":"not_found"})"}, "control plane HTTP 404: not_found"}),
    [](const ::testing::TestParamInfo<BadChallenge>& tested) {
      return std::string(tested.param.name);
    });

struct BadSession {
  const char* name;
  CannedAnswer answer;
  std::string message;
};

class SessionAnswerTest : public SessionTest, public ::testing::WithParamInterface<BadSession> {};

// The challenge is valid, so each case reaches the session answer and is refused there.
TEST_P(SessionAnswerTest, AnAnswerWithoutATextTokenIsRefused) {
  server.answer("/v1/challenges", {200, R"({"id":1,"message":"QuelmVault/v1/auth:dev:x"})"});
  server.answer("/v1/sessions", GetParam().answer);
  EXPECT_THAT(Cloud::authenticated(config), FailsWith(GetParam().message));
}

// The token must be a JSON string; a number, null or missing member all give the same error, as
// does an HTTP refusal, which comes back with its status.
INSTANTIATE_TEST_SUITE_P(
    Answers, SessionAnswerTest,
    ::testing::Values(BadSession{"Missing", {200, R"({"id":1})"}, "missing session token"},
                      BadSession{"Number", {200, R"({"token":12})"}, "missing session token"},
                      BadSession{"Null", {200, R"({"token":null})"}, "missing session token"},
                      BadSession{"Refused",
                                 {401, R"({"error":"bad_signature"})"},
                                 "control plane HTTP 401: bad_signature"}),
    [](const ::testing::TestParamInfo<BadSession>& tested) {
      return std::string(tested.param.name);
    });

// An empty string is still a text token, so the client is created, but its requests carry no
// Authorization header.
TEST_F(SessionTest, AnEmptyTokenGivesAClientWithoutCredential) {
  server.answer("/v1/challenges", {200, R"({"message":"QuelmVault/v1/auth:dev:x"})"});
  server.answer("/v1/sessions", {200, R"({"token":""})"});
  const auto session = Cloud::authenticated(config);
  ASSERT_THAT(session, IsOk());
  ASSERT_THAT(session->request("GET", "/v1/capabilities"), IsOk());
  EXPECT_TRUE(server.seen().back().authorization.empty());
}

// Three guard failures in turn: the key file removed, a 33-byte key in place of 32, and the pinned
// guard file changed by one appended newline.
TEST_F(SessionTest, GuardFailuresArePassedUp) {
  server.answer("/v1/challenges", {200, R"({"message":"QuelmVault/v1/auth:dev:x"})"});
  ::unlink((dir / "keys/dev-sign").c_str());
  EXPECT_THAT(Cloud::authenticated(config),
              FailsWith("Keychain operation or local user approval failed"));
  write_file(dir / "keys/dev-sign", std::string(33, 'k'), 0600);
  EXPECT_THAT(Cloud::authenticated(config), FailsWith("invalid Keychain key"));
  write_file(config.guard, slurp(config.guard) + "\n", 0755);
  EXPECT_THAT(Cloud::authenticated(config),
              FailsWith("native guard changed; re-enrollment required"));
  // Only the challenges were requested: nothing was signed or sent.
  for (const SeenRequest& seen : server.seen()) EXPECT_EQ(seen.path, "/v1/challenges");
}

}  // namespace
