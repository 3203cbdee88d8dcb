// The control plane served in-process on 127.0.0.1 with a clock the tests move, driven
// through the real client and, for refusals, directly over HTTP.
#include "control-plane/service.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "cli/cloud.h"
#include "common/base64.h"
#include "common/envelope.h"
#include "common/policy.h"
#include "common/testing.h"
#include "control-plane/http_server.h"
#include "control-plane/sqlite_store.h"

namespace {

// Fixed admin token that configures the service in SetUp and authorises admin clients and raw
// requests. At 39 characters it clears min_admin_token (32). The refusal tests derive near misses
// from it: drop the first character, append one, or change the last.
const std::string admin_token = "admin-token-0123456789-abcdefghijklmnop";

// A device's Ed25519 key pair, made for the test.
class DeviceKey {
 public:
  // Each DeviceKey generates a fresh Ed25519 pair with OpenSSL's one-call keygen, so two instances
  // never share a key. Tests rely on this to sign with the wrong key and to re-enrol a device id
  // under a different key.
  DeviceKey() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}

  // Exports the 32 raw public-key bytes and base64-encodes them, the form the admin devices
  // endpoint takes as publicKey. size goes in as the buffer capacity and comes back as the number
  // of bytes written.
  std::string public_key() const {
    std::uint8_t raw[32];
    std::size_t size = sizeof raw;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(m_key.get(), raw, &size), 1);
    return base64_encode({raw, size});
  }
  // Ed25519 signs the whole message in one pass. So the sign init names no digest (nullptr), and
  // EVP_DigestSign is called once rather than through update calls. The 64-byte result is
  // base64-encoded as the sessions endpoint expects, and the unique_ptr frees the context on every
  // return path.
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::uint8_t signature[64];
    std::size_t size = sizeof signature;
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_key.get()), 1);
    EXPECT_EQ(
        EVP_DigestSign(ctx.get(), signature, &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);
    return base64_encode({signature, size});
  }

 private:
  // Owns the key pair; EVP_PKEY_free runs when the DeviceKey goes out of scope.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key;
};

// The policy most tests provision; its device id scopes it to one device. Both hash fields are 64
// repeated characters, the length of a hex SHA-256. secret_env maps three variables onto two
// secret ids, with cf-token named twice. That is why consume returns exactly two envelopes, one
// per distinct secret id, not one per variable.
Policy sample_policy(const std::string& device, const std::string& id = "deploy") {
  Policy policy;
  policy.id = id;
  policy.device_id = device;
  policy.workspace = "/srv/site";
  policy.executable = "/usr/bin/node";
  policy.executable_sha256 = std::string(64, 'a');
  policy.args = {"/srv/site/deploy.js", "--prod"};
  policy.timeout_secs = 120;
  policy.pinned_files = {{"/srv/site/deploy.js", std::string(64, 'b')}};
  policy.secret_env = {
      {"API_TOKEN", "cf-token"}, {"DB_PASSWORD", "db-pass"}, {"TOKEN_AGAIN", "cf-token"}};
  return policy;
}

// Its secret_id and device_id must match the ids the admin upload names, or the service answers
// envelope_mismatch. The ciphertext embeds the secret id, so envelopes for different secrets
// differ. This lets the full-run test compare each returned envelope with the one built for that
// name.
Envelope sample_envelope(const std::string& device, const std::string& secret) {
  Envelope envelope;
  envelope.secret_id = secret;
  envelope.device_id = device;
  envelope.nonce = "AAECAwQFBgcICQoL";
  envelope.ciphertext = base64_encode(secret + "-sealed-bytes-and-tag");
  envelope.wrap_nonce = "CwoJCAcGBQQDAgEA";
  envelope.wrapped_key = base64_encode(std::string(48, 'k'));
  return envelope;
}

// Status and parsed body of one raw exchange; both stay at their defaults (0, null) when no answer
// arrived.
struct RawAnswer {
  int status = 0;
  Json body;
};

// Each test gets its own SQLite file in a fresh directory and a Service whose clock reads m_now.
// An HTTP server runs on a background thread at an OS-chosen loopback port. Tests add to m_now to
// land exactly on or past a lifetime.
class ControlPlane : public testing::Test {
 protected:
  // Order matters. The store must exist before the Service that holds a reference to it, and the
  // Service before the server that dispatches to it. The port must be bound before run so its
  // number is known. The clock reads an atomic because the server thread calls it while the test
  // thread moves m_now.
  void SetUp() override {
    // In memory where the machine offers it: the database's syncs are not under test here.
    std::string dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    // mkdtemp rewrites the trailing six X's in place, so the string must be writable and end in
    // exactly six X's; the directory is later removed in TearDown.
    dir += "/mirvak-cp-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    m_dir = dir;
    Result<std::unique_ptr<Store>> store = open_sqlite_store(m_dir + "/cp.sqlite");
    ASSERT_THAT(store, IsOk());
    m_store = std::move(*store);
    ServiceSettings settings;
    settings.admin_token = SecretText::copy_of(admin_token);
    m_service =
        std::make_unique<Service>(*m_store, std::move(settings), [this] { return m_now.load(); });
    Result<std::unique_ptr<HttpServer>> server = HttpServer::create(*m_service, std::nullopt);
    ASSERT_THAT(server, IsOk());
    m_server = std::move(*server);
    // Port 0 lets the operating system pick a free port; bind returns the one chosen, which
    // origin() and raw() use for every request.
    const Result<int> port = m_server->bind({"127.0.0.1", 0});
    ASSERT_THAT(port, IsOk());
    m_port = *port;
    // The test thread then polls in 1 ms steps until the server reports running, so no request is
    // sent before it accepts connections.
    m_thread = std::thread([this] { (void)m_server->run(); });
    while (!m_server->running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop must come before join, because run returns only once the server is stopped. The null and
  // joinable checks cover a SetUp that ended early at an ASSERT. The database directory goes last.
  void TearDown() override {
    if (m_server) m_server->stop();
    if (m_thread.joinable()) m_thread.join();
    std::filesystem::remove_all(m_dir);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // A client built from the real CLI code with the given bearer credential; an empty credential
  // serves the anonymous challenge and session endpoints.
  Cloud cloud(std::string_view credential) const {
    Result<Cloud> made = Cloud::create(origin(), SecretText::copy_of(credential));
    EXPECT_THAT(made, IsOk());
    return std::move(*made);
  }
  Cloud admin() const { return cloud(admin_token); }

  // Registering the same id with the same key again succeeds, so provisioning a device twice is
  // harmless; a different key is refused.
  void enrol(const std::string& device, const DeviceKey& key) {
    ASSERT_THAT(admin().request("POST", "/v1/admin/devices",
                                Json{{"id", device}, {"publicKey", key.public_key()}}),
                IsOk());
  }
  // The envelope names the same device and secret as the request, so the upload passes the
  // service's match check.
  void add_secret(const std::string& device, const std::string& secret) {
    ASSERT_THAT(
        admin().request("POST", "/v1/admin/secrets",
                        Json{{"id", secret},
                             {"deviceId", device},
                             {"envelope", envelope_value(sample_envelope(device, secret))}}),
        IsOk());
  }
  // Stores the policy and returns the revision the control plane gave it.
  std::string add_capability(const Policy& policy) {
    // An empty string on failure lets callers test for failure with a plain comparison, as the
    // body-limit test does.
    const Result<JsonDocument> answer =
        admin().request("POST", "/v1/admin/capabilities", policy_value(policy));
    EXPECT_THAT(answer, IsOk());
    if (!answer) return "";
    return answer->to_json().value("revision", "");
  }
  // A device with its two secrets and the sample capability.
  void provision(const std::string& device, const DeviceKey& key) {
    // Enrolment must come first: secrets and capabilities for an unregistered device are refused
    // with unknown_device.
    enrol(device, key);
    add_secret(device, "cf-token");
    add_secret(device, "db-pass");
    add_capability(sample_policy(device));
  }

  // Sent without credentials. The answer carries the challenge id and the exact message text the
  // device must sign.
  Result<JsonDocument> challenge(const std::string& device) const {
    return cloud("").request("POST", "/v1/challenges", Json{{"deviceId", device}});
  }
  // Challenge, signature and session, the way a device opens one.
  Result<std::string> session(const std::string& device, const DeviceKey& key) const {
    // TRY passes a failed challenge request straight back as the session's failure. The device
    // signs the message exactly as issued, and the returned token becomes the bearer credential
    // for session endpoints.
    const JsonDocument issued = TRY(challenge(device));
    const Json value = issued.to_json();
    const JsonDocument answer = TRY(cloud("").request(
        "POST", "/v1/sessions",
        Json{{"id", value["id"]}, {"signature", key.sign(value["message"].get<std::string>())}}));
    return answer.to_json()["token"].get<std::string>();
  }
  // On failure the client is built with an empty credential, so later requests fail as
  // unauthorized rather than crash.
  Cloud device_cloud(const std::string& device, const DeviceKey& key) const {
    const Result<std::string> token = session(device, key);
    EXPECT_THAT(token, IsOk());
    return cloud(token ? *token : "");
  }

  // One request straight over HTTP; every answer must be one JSON text, and every refusal
  // must carry a well-formed code.
  RawAnswer raw(const std::string& method, const std::string& path, const std::string& body = "",
                const std::vector<std::string>& authorization = {}) const {
    // Bypasses the client so a test controls every header, including no Authorization at all or
    // several. Each value is emplaced as its own header line. Two identical bearer lines therefore
    // reach Service as two authorization entries, which it refuses.
    httplib::Client client("127.0.0.1", m_port);
    httplib::Request request;
    request.method = method;
    request.path = path;
    for (const std::string& value : authorization) request.headers.emplace("Authorization", value);
    // Only non-GET requests carry a body and a JSON content type.
    if (method != "GET") {
      request.body = body;
      request.headers.emplace("Content-Type", "application/json");
    }
    const httplib::Result result = client.send(request);
    EXPECT_TRUE(result) << method << " " << path;
    if (!result) return {};
    const Result<Json> parsed = parse_json(result->body);
    EXPECT_THAT(parsed, IsOk()) << result->body;
    RawAnswer answer{result->status, parsed ? *parsed : Json()};
    // Every refusal, whatever the route, must be an object with the single member error holding 1
    // to 80 letters, digits or underscores.
    if (answer.status >= 400) {
      EXPECT_TRUE(answer.body.is_object() && answer.body.size() == 1 &&
                  answer.body["error"].is_string() &&
                  std::regex_match(answer.body["error"].get<std::string>(),
                                   std::regex("[A-Za-z0-9_]{1,80}")))
          << result->body;
    }
    return answer;
  }
  // Returns an empty string for a success body, which has no error member.
  static std::string code(const RawAnswer& answer) { return answer.body.value("error", ""); }

  // Starting clock value in seconds; tests only ever add to it, so lifetimes are crossed by exact
  // amounts.
  std::atomic<std::int64_t> m_now{1'800'000'000};
  std::string m_dir;
  std::unique_ptr<Store> m_store;
  std::unique_ptr<Service> m_service;
  std::unique_ptr<HttpServer> m_server;
  int m_port = 0;
  std::thread m_thread;
};

// Walks one device through the whole run in order: list, fetch the policy, lease against its
// revision, consume the lease for envelopes, then send the audit record.
TEST_F(ControlPlane, WholeRunThroughTheClient) {
  const DeviceKey key;
  provision("mac-1", key);
  const Cloud device = device_cloud("mac-1", key);

  const Result<JsonDocument> list = device.request("GET", "/v1/capabilities");
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->to_json()["capabilities"].size(), 1u);
  EXPECT_EQ(list->to_json()["capabilities"][0]["id"], "deploy");

  // The stored policy reads strictly as a Policy and carries a revision.
  const Result<JsonDocument> fetched = device.request("GET", "/v1/capabilities/deploy");
  ASSERT_THAT(fetched, IsOk());
  const Result<Policy> policy = read_policy(*fetched, fetched->root());
  ASSERT_THAT(policy, IsOk());
  // The uploaded sample had no revision; the control plane assigns one on storage.
  ASSERT_TRUE(policy->revision);
  Policy expected = sample_policy("mac-1");
  // Copying the revision over makes the comparison cover every other policy member exactly.
  expected.revision = policy->revision;
  EXPECT_EQ(compact(policy_json(*policy)), compact(policy_json(expected)));

  // The lease must name the revision the device just fetched; the answer's id is 32 lowercase hex
  // characters.
  const Result<JsonDocument> lease = device.request("POST", "/v1/capabilities/deploy/lease",
                                                    Json{{"revision", *policy->revision}});
  ASSERT_THAT(lease, IsOk());
  const std::string lease_id = lease->to_json()["id"].get<std::string>();
  EXPECT_THAT(lease_id, testing::MatchesRegex("[0-9a-f]{32}"));

  // Exactly the policy's secret ids, each a strict seven-member envelope.
  const Result<JsonDocument> consumed =
      device.request("POST", "/v1/capabilities/deploy/consume", Json{{"leaseId", lease_id}});
  ASSERT_THAT(consumed, IsOk());
  // The answer is an object whose only member is envelopes, holding two entries even though the
  // policy lists three variables.
  ASSERT_EQ(consumed->root().kind, JsonNode::Kind::object);
  ASSERT_EQ(consumed->root().members.size(), 1u);
  const JsonNode& envelopes = consumed->root().members[0].second;
  ASSERT_EQ(consumed->root().members[0].first, "envelopes");
  ASSERT_EQ(envelopes.members.size(), 2u);
  for (const auto& [secret, node] : envelopes.members) {
    const Result<Envelope> envelope = read_envelope(*consumed, node);
    ASSERT_THAT(envelope, IsOk()) << secret;
    EXPECT_EQ(node.members.size(), 7u);
    EXPECT_EQ(compact(envelope_json(*envelope)),
              compact(envelope_json(sample_envelope("mac-1", secret))));
  }
  EXPECT_EQ(envelopes.members[0].first, "cf-token");
  EXPECT_EQ(envelopes.members[1].first, "db-pass");

  // The same lease is consumed once only.
  EXPECT_THAT(
      device.request("POST", "/v1/capabilities/deploy/consume", Json{{"leaseId", lease_id}}),
      FailsWith("control plane HTTP 409: lease_used"));

  // One audit record per lease; sending the same record again is harmless.
  const Json record = {{"exitCode", 0}, {"leaseId", lease_id}, {"phase", "completed"}};
  EXPECT_THAT(device.request("POST", "/v1/audit", record), IsOk());
  EXPECT_THAT(device.request("POST", "/v1/audit", record), IsOk());
  EXPECT_THAT(
      device.request("POST", "/v1/audit",
                     Json{{"exitCode", nullptr}, {"leaseId", lease_id}, {"phase", "failed"}}),
      FailsWith("control plane HTTP 409: audit_conflict"));
}

TEST_F(ControlPlane, OverviewListsDevicesWithTheirCapabilitiesAndSecrets) {
  const DeviceKey key;
  provision("mac-1", key);
  enrol("mac-2", DeviceKey());
  // mac-2 has no secrets or capabilities yet still appears, with empty arrays, after mac-1.
  const Result<JsonDocument> overview = admin().request("GET", "/v1/admin/overview");
  ASSERT_THAT(overview, IsOk());
  EXPECT_EQ(
      compact(overview->to_json()),
      R"({"devices":[{"capabilities":["deploy"],"id":"mac-1","secrets":["cf-token","db-pass"]},)"
      R"({"capabilities":[],"id":"mac-2","secrets":[]}]})");
}

TEST_F(ControlPlane, AdminEndpointsNeedTheAdminToken) {
  const DeviceKey key;
  provision("mac-1", key);
  const std::string session_token = *session("mac-1", key);
  // Near misses of a valid admin header: none, truncated, extended, last character changed,
  // lowercase scheme, Basic scheme, no scheme, a live session token, and the right token sent
  // twice. Even with a body of "{}" that would fail validation, every admin route answers
  // unauthorized, so authorisation is settled first.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"Bearer " + admin_token.substr(1)},
      {"Bearer " + admin_token + "x"},
      {"Bearer " + admin_token.substr(0, admin_token.size() - 1) + "X"},
      {"bearer " + admin_token},
      {"Basic " + admin_token},
      {admin_token},
      {"Bearer " + session_token},
      {"Bearer " + admin_token, "Bearer " + admin_token},
  };
  const std::string device_body =
      compact(Json{{"id", "mac-9"}, {"publicKey", DeviceKey().public_key()}});
  for (const auto& authorization : refused) {
    const std::string shown = authorization.empty() ? "(none)" : authorization[0];
    EXPECT_EQ(code(raw("GET", "/v1/admin/overview", "", authorization)), "unauthorized") << shown;
    EXPECT_EQ(code(raw("POST", "/v1/admin/devices", device_body, authorization)), "unauthorized")
        << shown;
    EXPECT_EQ(code(raw("POST", "/v1/admin/secrets", "{}", authorization)), "unauthorized") << shown;
    EXPECT_EQ(code(raw("POST", "/v1/admin/capabilities", "{}", authorization)), "unauthorized")
        << shown;
  }
  // Only the exact token alone succeeds; the client with no credential also gets 401.
  EXPECT_EQ(raw("GET", "/v1/admin/overview", "", {"Bearer " + admin_token}).status, 200);
  EXPECT_THAT(cloud("").request("GET", "/v1/admin/overview"),
              FailsWith("control plane HTTP 401: unauthorized"));
}

TEST_F(ControlPlane, SessionEndpointsNeedALiveSession) {
  const DeviceKey key;
  provision("mac-1", key);
  const std::string token = *session("mac-1", key);
  // The admin token opens no device route. A session token with one character added or removed,
  // the wrong scheme, or sent twice is refused on every session endpoint.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"Bearer " + admin_token},
      {"Bearer " + token + "0"},
      {"Bearer " + token.substr(1)},
      {"Token " + token},
      {"Bearer " + token, "Bearer " + token},
  };
  for (const auto& authorization : refused) {
    const std::string shown = authorization.empty() ? "(none)" : authorization[0];
    EXPECT_EQ(code(raw("GET", "/v1/capabilities", "", authorization)), "unauthorized") << shown;
    EXPECT_EQ(code(raw("GET", "/v1/capabilities/deploy", "", authorization)), "unauthorized")
        << shown;
    EXPECT_EQ(
        code(raw("POST", "/v1/capabilities/deploy/lease", R"({"revision":"x"})", authorization)),
        "unauthorized")
        << shown;
    EXPECT_EQ(
        code(raw("POST", "/v1/capabilities/deploy/consume", R"({"leaseId":"x"})", authorization)),
        "unauthorized")
        << shown;
    EXPECT_EQ(code(raw("POST", "/v1/audit", "{}", authorization)), "unauthorized") << shown;
  }

  const Cloud device = cloud(token);
  ASSERT_THAT(device.request("GET", "/v1/capabilities/deploy"), IsOk());
  // With session_lifetime 900, the session still works 899 seconds after it opened and is refused
  // at exactly 900.
  m_now += 899;
  EXPECT_THAT(device.request("GET", "/v1/capabilities/deploy"), IsOk());
  m_now += 1;
  EXPECT_THAT(device.request("GET", "/v1/capabilities/deploy"),
              FailsWith("control plane HTTP 401: unauthorized"));
}

TEST_F(ControlPlane, ChallengeIsBoundSingleUseAndShortLived) {
  const DeviceKey key;
  provision("mac-1", key);
  const Cloud anonymous = cloud("");

  // The message joins a fixed prefix, the device id and 64 hex characters, so a signature over it
  // is bound to this device.
  const Json first = challenge("mac-1")->to_json();
  const std::string message = first["message"].get<std::string>();
  EXPECT_THAT(message, testing::MatchesRegex("QuelmVault/v1/auth:mac-1:[0-9a-f]{64}"));
  const Json answer = {{"id", first["id"]}, {"signature", key.sign(message)}};
  ASSERT_THAT(anonymous.request("POST", "/v1/sessions", answer), IsOk());
  // A challenge that opened a session is spent; reusing it is answered invalid_challenge.
  EXPECT_THAT(anonymous.request("POST", "/v1/sessions", answer),
              FailsWith("control plane HTTP 401: invalid_challenge"));

  // Signed by another key, or over another text: refused, and the challenge is spent.
  const Json second = challenge("mac-1")->to_json();
  // A signature from another key fails with invalid_signature. The same challenge then fails with
  // invalid_challenge even when correctly signed, so a failed attempt also spends it.
  EXPECT_THAT(anonymous.request(
                  "POST", "/v1/sessions",
                  Json{{"id", second["id"]},
                       {"signature", DeviceKey().sign(second["message"].get<std::string>())}}),
              FailsWith("control plane HTTP 401: invalid_signature"));
  EXPECT_THAT(
      anonymous.request("POST", "/v1/sessions",
                        Json{{"id", second["id"]},
                             {"signature", key.sign(second["message"].get<std::string>())}}),
      FailsWith("control plane HTTP 401: invalid_challenge"));
  const Json third = challenge("mac-1")->to_json();
  // A valid signature over an earlier challenge's message fails under a new id; each challenge
  // needs a signature over its own text.
  EXPECT_THAT(anonymous.request("POST", "/v1/sessions",
                                Json{{"id", third["id"]}, {"signature", key.sign(message)}}),
              FailsWith("control plane HTTP 401: invalid_signature"));

  // Live for two minutes.
  const Json late = challenge("mac-1")->to_json();
  // late and in_time are issued at the same moment. in_time is used 119 seconds later and
  // succeeds. late is used 120 seconds later, equal to challenge_lifetime, and is
  // challenge_expired.
  const Json in_time = challenge("mac-1")->to_json();
  m_now += 119;
  EXPECT_THAT(
      anonymous.request("POST", "/v1/sessions",
                        Json{{"id", in_time["id"]},
                             {"signature", key.sign(in_time["message"].get<std::string>())}}),
      IsOk());
  m_now += 1;
  EXPECT_THAT(anonymous.request("POST", "/v1/sessions",
                                Json{{"id", late["id"]},
                                     {"signature", key.sign(late["message"].get<std::string>())}}),
              FailsWith("control plane HTTP 401: challenge_expired"));

  // An unknown device gets not_found. An unknown challenge id with a well-formed 64-byte signature
  // gets invalid_challenge, because the signature's shape passes and only the lookup fails.
  EXPECT_THAT(challenge("mac-unknown"), FailsWith("control plane HTTP 404: not_found"));
  EXPECT_THAT(
      anonymous.request("POST", "/v1/sessions", Json{{"id", "feed"}, {"signature", key.sign("x")}}),
      FailsWith("control plane HTTP 401: invalid_challenge"));
}

TEST_F(ControlPlane, LiveChallengesPerDeviceAreBounded) {
  enrol("mac-1", DeviceKey());
  // challenge_limit is 16, so the 17th live challenge is answered 429. Once 120 seconds pass, all
  // 16 have expired, stop counting toward the limit, and a new one is issued.
  for (int i = 0; i < 16; ++i) ASSERT_THAT(challenge("mac-1"), IsOk());
  EXPECT_THAT(challenge("mac-1"), FailsWith("control plane HTTP 429: too_many_challenges"));
  m_now += 120;
  EXPECT_THAT(challenge("mac-1"), IsOk());
}

TEST_F(ControlPlane, DeviceSeesOnlyItsOwn) {
  const DeviceKey key1;
  const DeviceKey key2;
  provision("mac-1", key1);
  provision("mac-2", key2);
  Policy other = sample_policy("mac-2", "only-two");
  add_capability(other);
  const Cloud one = device_cloud("mac-1", key1);
  const Cloud two = device_cloud("mac-2", key2);

  // A capability of another device reads as not_found, the same code as a capability that does not
  // exist.
  EXPECT_THAT(one.request("GET", "/v1/capabilities/only-two"),
              FailsWith("control plane HTTP 404: not_found"));
  const Json listed = one.request("GET", "/v1/capabilities")->to_json();
  ASSERT_EQ(listed["capabilities"].size(), 1u);
  EXPECT_EQ(listed["capabilities"][0]["id"], "deploy");

  // Same capability name on both devices: each gets its own policy and lease.
  const Json mine = one.request("GET", "/v1/capabilities/deploy")->to_json();
  EXPECT_EQ(mine["deviceId"], "mac-1");
  // mac-2's lease is taken against mac-2's own revision of the shared capability name.
  const std::string revision = two.request("GET", "/v1/capabilities/deploy")->to_json()["revision"];
  const std::string lease =
      two.request("POST", "/v1/capabilities/deploy/lease", Json{{"revision", revision}})
          ->to_json()["id"];
  // mac-1 consuming or auditing mac-2's lease gets not_found, like an unknown lease id. mac-2 can
  // still consume it afterwards, so mac-1's attempt spent nothing.
  EXPECT_THAT(one.request("POST", "/v1/capabilities/deploy/consume", Json{{"leaseId", lease}}),
              FailsWith("control plane HTTP 404: not_found"));
  ASSERT_THAT(two.request("POST", "/v1/capabilities/deploy/consume", Json{{"leaseId", lease}}),
              IsOk());
  EXPECT_THAT(one.request("POST", "/v1/audit",
                          Json{{"exitCode", 0}, {"leaseId", lease}, {"phase", "completed"}}),
              FailsWith("control plane HTTP 404: not_found"));
}

TEST_F(ControlPlane, RevisionFollowsThePolicy) {
  const DeviceKey key;
  provision("mac-1", key);
  const Cloud device = device_cloud("mac-1", key);
  const std::string first = device.request("GET", "/v1/capabilities/deploy")->to_json()["revision"];

  // The same policy again keeps its revision, whatever revision the upload claims.
  Policy same = sample_policy("mac-1");
  // The revision claimed in an upload is ignored. Identical content gets the first revision back
  // and changed content gets a new one, so the revision follows the policy content.
  same.revision = "made-up";
  EXPECT_EQ(add_capability(same), first);

  Policy changed = sample_policy("mac-1");
  changed.args.push_back("--verbose");
  const std::string second = add_capability(changed);
  EXPECT_NE(second, first);
  // A lease against a revision that is no longer current is refused with revision_mismatch.
  EXPECT_THAT(device.request("POST", "/v1/capabilities/deploy/lease", Json{{"revision", first}}),
              FailsWith("control plane HTTP 409: revision_mismatch"));

  // A change between lease and consume spends nothing and releases nothing.
  const std::string lease =
      device.request("POST", "/v1/capabilities/deploy/lease", Json{{"revision", second}})
          ->to_json()["id"];
  // Restoring the original content brings the first revision back. The lease taken under the
  // second revision then fails at consume with revision_mismatch, even though the policy again
  // equals an earlier one.
  EXPECT_EQ(add_capability(sample_policy("mac-1")), first);
  EXPECT_THAT(device.request("POST", "/v1/capabilities/deploy/consume", Json{{"leaseId", lease}}),
              FailsWith("control plane HTTP 409: revision_mismatch"));
  EXPECT_THAT(device.request("POST", "/v1/capabilities/nothing/lease", Json{{"revision", first}}),
              FailsWith("control plane HTTP 404: not_found"));
}

TEST_F(ControlPlane, LeaseIsShortLivedAndNeedsEverySecret) {
  const DeviceKey key;
  enrol("mac-1", key);
  add_secret("mac-1", "cf-token");
  const std::string revision = add_capability(sample_policy("mac-1"));
  const Cloud device = device_cloud("mac-1", key);
  auto lease = [&] {
    return device.request("POST", "/v1/capabilities/deploy/lease", Json{{"revision", revision}})
        ->to_json()["id"]
        .get<std::string>();
  };
  auto consume = [&](const std::string& id) {
    return device.request("POST", "/v1/capabilities/deploy/consume", Json{{"leaseId", id}});
  };

  // db-pass is missing: refused rather than answered without it, and the lease survives.
  const std::string waiting = lease();
  EXPECT_THAT(consume(waiting), FailsWith("control plane HTTP 409: secret_missing"));
  EXPECT_THAT(device.request("POST", "/v1/audit",
                             Json{{"exitCode", 0}, {"leaseId", waiting}, {"phase", "completed"}}),
              FailsWith("control plane HTTP 409: lease_not_consumed"));
  add_secret("mac-1", "db-pass");
  EXPECT_THAT(consume(waiting), IsOk());

  const std::string stale = lease();
  // lease_lifetime is 60, so a lease consumed exactly 60 seconds after it was taken is
  // lease_expired.
  m_now += 60;
  EXPECT_THAT(consume(stale), FailsWith("control plane HTTP 409: lease_expired"));
  // A well-formed lease id that was never issued gets not_found.
  EXPECT_THAT(consume("0123456789abcdef0123456789abcdef"),
              FailsWith("control plane HTTP 404: not_found"));
}

TEST_F(ControlPlane, DeviceRegistrationKeepsTheFirstKey) {
  const DeviceKey key;
  enrol("mac-1", key);
  // Enrolling again with the same key succeeds. A different key is refused and the first key stays
  // registered.
  enrol("mac-1", key);
  EXPECT_THAT(admin().request("POST", "/v1/admin/devices",
                              Json{{"id", "mac-1"}, {"publicKey", DeviceKey().public_key()}}),
              FailsWith("control plane HTTP 409: device_key_mismatch"));
  // The first key still opens sessions.
  EXPECT_THAT(session("mac-1", key), IsOk());
}

// One table row: name becomes the test-name suffix, so it must be letters, digits or underscores.
// path and body are what is sent, and code is the expected error.
struct MalformedCase {
  std::string name;
  std::string path;
  std::string body;
  std::string code;
};

// Lets googletest show a failing case by its name instead of dumping the body, which reaches 20000
// characters in the Deep case.
void PrintTo(const MalformedCase& c, std::ostream* os) {
  *os << c.name;
}

class ControlPlaneMalformed : public ControlPlane,
                              public testing::WithParamInterface<MalformedCase> {};

TEST_P(ControlPlaneMalformed, IsRefusedWithItsCode) {
  const DeviceKey key;
  provision("mac-1", key);
  const std::string token = *session("mac-1", key);
  const MalformedCase& c = GetParam();
  // Admin paths get the admin token and all others a live session, so every case passes
  // authorisation and is judged on its body. Each must be a 400 with its own code.
  const std::string bearer = "Bearer " + (c.path.starts_with("/v1/admin/") ? admin_token : token);
  const RawAnswer answer = raw("POST", c.path, c.body, {bearer});
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(code(answer), c.code);
}

// Accepted uploads built once for mac-1 and secret s1; cases edit them by substring or regex so
// each differs from a valid body in one member.
const std::string valid_envelope = compact(envelope_value(sample_envelope("mac-1", "s1")));
const std::string valid_policy = compact(policy_value(sample_policy("mac-1")));

// Parse failures, including duplicate keys, two texts and 10000-deep nesting, are invalid_json.
// Shape failures are invalid_request. A malformed signature is rejected before its challenge id is
// looked up. An 81-character device id is rejected as invalid_request before its short key would
// give invalid_public_key. The policy cases drop the closing brace to append a member or replace
// one field.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlPlaneMalformed,
    testing::Values(
        MalformedCase{"NotJson", "/v1/challenges", "deviceId=mac-1", "invalid_json"},
        MalformedCase{"Empty", "/v1/challenges", "", "invalid_json"},
        MalformedCase{"TwoTexts", "/v1/challenges", R"({"deviceId":"mac-1"}{})", "invalid_json"},
        MalformedCase{"Duplicate", "/v1/challenges", R"({"deviceId":"mac-1","deviceId":"mac-1"})",
                      "invalid_json"},
        MalformedCase{"Deep", "/v1/challenges", std::string(10000, '[') + std::string(10000, ']'),
                      "invalid_json"},
        MalformedCase{"Array", "/v1/challenges", R"(["mac-1"])", "invalid_request"},
        MalformedCase{"Unknown", "/v1/challenges", R"({"deviceId":"mac-1","x":1})",
                      "invalid_request"},
        MalformedCase{"Missing", "/v1/challenges", R"({})", "invalid_request"},
        MalformedCase{"WrongType", "/v1/challenges", R"({"deviceId":7})", "invalid_request"},
        MalformedCase{"BadId", "/v1/challenges", R"({"deviceId":"-mac"})", "invalid_request"},
        MalformedCase{"ShortSignature", "/v1/sessions", R"({"id":"a","signature":"AAAA"})",
                      "invalid_signature"},
        MalformedCase{"SignatureNotBase64", "/v1/sessions", R"({"id":"a","signature":"%%%%"})",
                      "invalid_signature"},
        MalformedCase{"ChallengeIdNumber", "/v1/sessions", R"({"id":1,"signature":"AAAA"})",
                      "invalid_request"},
        MalformedCase{"RevisionNull", "/v1/capabilities/deploy/lease", R"({"revision":null})",
                      "invalid_request"},
        MalformedCase{"LeaseIdMissing", "/v1/capabilities/deploy/consume", R"({"lease":"x"})",
                      "invalid_request"},
        MalformedCase{"AuditPhase", "/v1/audit", R"({"exitCode":0,"leaseId":"x","phase":"done"})",
                      "invalid_request"},
        MalformedCase{"AuditExitCodeText", "/v1/audit",
                      R"({"exitCode":"0","leaseId":"x","phase":"failed"})", "invalid_request"},
        MalformedCase{"AuditExitCodeFloat", "/v1/audit",
                      R"({"exitCode":0.5,"leaseId":"x","phase":"failed"})", "invalid_request"},
        MalformedCase{"AuditMissingExitCode", "/v1/audit", R"({"leaseId":"x","phase":"failed"})",
                      "invalid_request"},
        MalformedCase{"PublicKeyShort", "/v1/admin/devices", R"({"id":"mac-3","publicKey":"AAAA"})",
                      "invalid_public_key"},
        MalformedCase{"DeviceIdTooLong", "/v1/admin/devices",
                      R"({"id":")" + std::string(81, 'd') + R"(","publicKey":"AAAA"})",
                      "invalid_request"},
        MalformedCase{"EnvelopeMissingMember", "/v1/admin/secrets",
                      R"({"id":"s1","deviceId":"mac-1","envelope":{"version":1}})",
                      "invalid_envelope"},
        MalformedCase{"EnvelopeForAnotherSecret", "/v1/admin/secrets",
                      R"({"id":"s2","deviceId":"mac-1","envelope":)" + valid_envelope + "}",
                      "envelope_mismatch"},
        MalformedCase{"EnvelopeForAnotherDevice", "/v1/admin/secrets",
                      R"({"id":"s1","deviceId":"mac-2","envelope":)" + valid_envelope + "}",
                      "envelope_mismatch"},
        MalformedCase{"PolicyUnknownMember", "/v1/admin/capabilities",
                      valid_policy.substr(0, valid_policy.size() - 1) + R"(,"shell":"sh"})",
                      "invalid_policy"},
        MalformedCase{"PolicyNegativeTimeout", "/v1/admin/capabilities",
                      std::regex_replace(valid_policy, std::regex(R"("timeoutSecs":120)"),
                                         R"("timeoutSecs":-1)"),
                      "invalid_policy"},
        MalformedCase{"PolicyBadSecretId", "/v1/admin/capabilities",
                      std::regex_replace(valid_policy, std::regex("db-pass"), "db pass"),
                      "invalid_policy"},
        MalformedCase{
            "PolicyBadId", "/v1/admin/capabilities",
            std::regex_replace(valid_policy, std::regex(R"("id":"deploy")"), R"("id":"../x")"),
            "invalid_policy"}),
    [](const auto& p) { return p.param.name; });

TEST_F(ControlPlane, BodiesAreBoundedAtOneMebibyte) {
  enrol("mac-1", DeviceKey());
  // A policy with 32 arguments of 4096 bytes fits easily.
  Policy large = sample_policy("mac-1");
  // 32 arguments of 4096 bytes add 131072 bytes, well under the body limit.
  large.args.assign(32, std::string(4096, 'x'));
  EXPECT_NE(add_capability(large), "");

  std::string padded = compact(policy_value(sample_policy("mac-1")));
  // Spaces are legal JSON whitespace, so the padded policy still parses. A body of exactly
  // max_request_body bytes succeeds, and one byte more gets 413 body_too_large.
  padded += std::string(max_request_body - padded.size(), ' ');
  EXPECT_EQ(raw("POST", "/v1/admin/capabilities", padded, {"Bearer " + admin_token}).status, 200);
  const RawAnswer over =
      raw("POST", "/v1/admin/capabilities", padded + " ", {"Bearer " + admin_token});
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(code(over), "body_too_large");
  // Unauthenticated senders are bounded the same way.
  EXPECT_EQ(code(raw("POST", "/v1/challenges", std::string(2 << 20, ' '))), "body_too_large");
}

TEST_F(ControlPlane, UnknownRoutesAndMethodsAnswerJson) {
  // Unknown paths answer not_found even under known prefixes. A capability id that fails the id
  // rule never matches a route, so it is not_found rather than invalid_request. A known path with
  // the wrong method is 405 method_not_allowed.
  EXPECT_EQ(code(raw("GET", "/")), "not_found");
  EXPECT_EQ(code(raw("GET", "/v1/capabilities/deploy/other")), "not_found");
  EXPECT_EQ(code(raw("GET", "/v1/capabilities/-bad")), "not_found");
  EXPECT_EQ(code(raw("POST", "/v1/capabilities/a/b/lease", "{}")), "not_found");
  const RawAnswer wrong = raw("GET", "/v1/challenges");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(code(wrong), "method_not_allowed");
  EXPECT_EQ(code(raw("PUT", "/v1/admin/devices", "{}")), "method_not_allowed");
  EXPECT_EQ(code(raw("DELETE", "/v1/capabilities/deploy")), "method_not_allowed");
}

TEST_F(ControlPlane, SecretsAndCapabilitiesNeedARegisteredDevice) {
  // Without an enrolled device, both uploads get 404 unknown_device, a distinct code from the
  // route-level not_found.
  EXPECT_THAT(admin().request("POST", "/v1/admin/secrets",
                              Json{{"id", "s1"},
                                   {"deviceId", "ghost"},
                                   {"envelope", envelope_value(sample_envelope("ghost", "s1"))}}),
              FailsWith("control plane HTTP 404: unknown_device"));
  EXPECT_THAT(
      admin().request("POST", "/v1/admin/capabilities", policy_value(sample_policy("ghost"))),
      FailsWith("control plane HTTP 404: unknown_device"));
}

}  // namespace
