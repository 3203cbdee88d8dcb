/*
 * Handles control-plane requests without any HTTP. route matches method and path to one handler,
 * and each handler runs a chain of Steps that either yield a value or end the request with a JSON
 * refusal; handle turns any exception into a 500. Devices prove who they are by signing a one-time
 * challenge with their Ed25519 key, and they get a session token that is stored only as its
 * SHA-256 digest. Sessions list and fetch their own capabilities, take a lease on a revision and
 * consume it for the secret envelopes. Endpoints guarded by the admin token register devices,
 * secrets and capabilities.
 */
#include "control-plane/service.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <memory>
#include <set>

#include "common/base64.h"
#include "common/digest.h"
#include "common/envelope.h"
#include "common/json.h"
#include "common/policy.h"

namespace {

constexpr std::string_view auth_prefix = "QuelmVault/v1/auth:";
constexpr std::string_view capability_prefix = "/v1/capabilities/";

// A step of a handler gives its value or the answer that ends the request.
template <class T>
using Step = std::expected<T, ServiceAnswer>;

// Uses the GNU statement-expression extension: the block's last expression is its value, and a
// failed step returns its answer from the enclosing function, which must therefore return a Step.
#define STEP(expr)                                                \
  ({                                                              \
    auto&& step_ = (expr);                                        \
    if (!step_) return std::unexpected(std::move(step_).error()); \
    *std::move(step_);                                            \
  })

ServiceAnswer refusal(int status, std::string_view code) {
  // Every refusal body has the form {"error":code}, for example {"error":"not_found"}.
  return {status, compact(Json{{"error", code}})};
}

std::unexpected<ServiceAnswer> refuse(int status, std::string_view code) {
  return std::unexpected(refusal(status, code));
}

ServiceAnswer ok(const OrderedJson& value) {
  return {200, compact(value)};
}

// Storage failures end the request as a server error; their text stays on the server.
template <class T>
Step<T> stored(Result<T> result) {
  if (!result) return refuse(500, "storage_failed");
  return std::move(*result);
}

Step<void> stored(Result<void> result) {
  if (!result) return refuse(500, "storage_failed");
  return {};
}

// Identifiers of devices, capabilities and secrets: 1 to 80 bytes of letters, digits, "_"
// and "-", starting with a letter or digit.
bool valid_id(std::string_view text) {
  // Checks byte ranges directly, so only ASCII letters and digits pass and no byte of another
  // script does.
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // "mac-1" passes, while "-mac", an empty string and an 81-byte id do not.
  return !text.empty() && text.size() <= 80 && alnum(text.front()) &&
         std::all_of(text.begin(), text.end(),
                     [&](char c) { return alnum(c) || c == '_' || c == '-'; });
}

Step<std::string> random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  // RAND_bytes returns 1 on success, and any other result ends the request with random_failed.
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1)
    return refuse(500, "random_failed");
  return to_hex(buffer);
}

bool verify_ed25519(std::span<const std::uint8_t> public_key,
                    std::span<const std::uint8_t> signature, std::string_view message) {
  // The raw public key becomes an OpenSSL key, and both objects are freed by their unique_ptr on
  // every return.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!key || !ctx) return false;
  // Ed25519 signs the message itself without a separate digest, which is why the digest is null
  // and the one-shot DigestVerify call is used.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// A request body: one JSON object with exactly the named members.
class Body {
 public:
  // Parses the body and requires an object, then opens a RecordReader over the named members and
  // requires each of them to be found, so member() can rely on them. Bad JSON gives invalid_json;
  // any other problem with the shape gives invalid_request.
  static Step<Body> read(std::string_view text, std::vector<std::string_view> fields) {
    Result<JsonDocument> doc = parse_document(text);
    if (!doc) return refuse(400, "invalid_json");
    // The document lives on the heap, so references into it stay valid when the Body is moved out
    // of read().
    Body body(std::make_unique<JsonDocument>(std::move(*doc)));
    if (body.root().kind != JsonNode::Kind::object) return refuse(400, "invalid_request");
    Result<RecordReader> reader =
        RecordReader::open(*body.m_doc, body.root(), "request", fields, fields.size());
    if (!reader) return refuse(400, "invalid_request");
    for (std::string_view field : fields) {
      if (reader->find(field) == nullptr) return refuse(400, "invalid_request");
    }
    return body;
  }
  // For records with their own reader.
  static Step<Body> parse(std::string_view text) {
    Result<JsonDocument> doc = parse_document(text);
    if (!doc) return refuse(400, "invalid_json");
    return Body(std::make_unique<JsonDocument>(std::move(*doc)));
  }

  const JsonDocument& document() const { return *m_doc; }
  const JsonNode& root() const { return m_doc->root(); }
  const JsonNode& member(std::string_view name) const {
    for (const auto& [key, value] : root().members) {
      if (key == name) return value;
    }
    return root();  // unreachable after read(): every member was checked present
  }
  // A member that is present with any type other than string is refused with invalid_request.
  Step<std::string> text(std::string_view name) const {
    const JsonNode& node = member(name);
    if (node.kind != JsonNode::Kind::string) return refuse(400, "invalid_request");
    return node.text;
  }
  Step<std::string> id(std::string_view name) const {
    std::string value = STEP(text(name));
    if (!valid_id(value)) return refuse(400, "invalid_request");
    return value;
  }

 private:
  explicit Body(std::unique_ptr<JsonDocument> doc) : m_doc(std::move(doc)) {}
  std::unique_ptr<JsonDocument> m_doc;
};

// What one request works with.
struct Context {
  // Built once per request in route, where the clock is read once, so every expiry check in the
  // request uses the same now.
  Store& store;
  const ServiceSettings& settings;
  std::int64_t now;
  const ServiceRequest& request;
};

// The one Authorization value of the request as a bearer token.
Step<std::string_view> bearer(const ServiceRequest& request) {
  constexpr std::string_view scheme = "Bearer ";
  // Exactly one Authorization header is accepted, so two headers, none, or another scheme such as
  // "Basic ..." all give 401; the scheme must match case for case.
  if (request.authorization.size() != 1 || !request.authorization[0].starts_with(scheme)) {
    return refuse(401, "unauthorized");
  }
  return request.authorization[0].substr(scheme.size());
}

Step<void> require_admin(const Context& c) {
  const std::string_view token = STEP(bearer(c.request));
  // Digests first, so the comparison takes the same time whatever the presented length.
  if (!constant_time_equal(sha256_hex(token), sha256_hex(c.settings.admin_token.view()))) {
    return refuse(401, "unauthorized");
  }
  return {};
}

// The device whose live session the request carries.
Step<std::string> require_session(const Context& c) {
  const std::string_view token = STEP(bearer(c.request));
  // The store is asked with the token's SHA-256 digest and the current time, and no device means
  // the token is unknown or its session is no longer live.
  const std::optional<std::string> device =
      STEP(stored(c.store.session_device(sha256_hex(token), c.now)));
  if (!device) return refuse(401, "unauthorized");
  return *device;
}

Step<ServiceAnswer> post_challenge(const Context& c) {
  const Body body = STEP(Body::read(c.request.body, {"deviceId"}));
  const std::string device = STEP(body.id("deviceId"));
  // A challenge is issued only for a registered device; the double STEP unwraps the storage result
  // and then tests the optional key.
  if (!STEP(stored(c.store.device_key(device)))) return refuse(404, "not_found");
  StoredChallenge challenge;
  challenge.id = STEP(random_hex(16));
  challenge.device_id = device;
  // The signed message joins the fixed prefix, the device id and random hex, for example the
  // prefix, then "mac-1:", then the random digits.
  challenge.message = std::string(auth_prefix) + device + ":" + STEP(random_hex(32));
  challenge.expires = c.now + c.settings.challenge_lifetime;
  // The store decides admission from the current time and challenge_limit, and over the limit the
  // client gets 429 too_many_challenges.
  if (STEP(stored(c.store.add_challenge(challenge, c.now, c.settings.challenge_limit))) ==
      Admission::over_limit) {
    return refuse(429, "too_many_challenges");
  }
  OrderedJson answer = OrderedJson::object();
  answer["id"] = challenge.id;
  answer["message"] = challenge.message;
  return ok(answer);
}

Step<ServiceAnswer> post_session(const Context& c) {
  const Body body = STEP(Body::read(c.request.body, {"id", "signature"}));
  const std::string id = STEP(body.text("id"));
  const std::string signature_text = STEP(body.text("signature"));
  Result<SecretBytes> signature = base64_decode(signature_text);
  // Checked before the challenge is taken, so a malformed signature does not use up the challenge;
  // an Ed25519 signature is 64 bytes.
  if (!signature || signature->size() != 64) return refuse(400, "invalid_signature");

  // Taken before it is checked: a challenge is answered once, rightly or wrongly.
  const std::optional<StoredChallenge> challenge = STEP(stored(c.store.take_challenge(id)));
  if (!challenge) return refuse(401, "invalid_challenge");
  // A challenge whose expiry equals now is already expired.
  if (challenge->expires <= c.now) return refuse(401, "challenge_expired");
  const std::optional<std::string> key_text =
      STEP(stored(c.store.device_key(challenge->device_id)));
  if (!key_text) return refuse(401, "invalid_challenge");
  Result<SecretBytes> key = base64_decode(*key_text);
  if (!key || !verify_ed25519(key->bytes(), signature->bytes(), challenge->message)) {
    return refuse(401, "invalid_signature");
  }

  // Only the digest of the token is stored, so the plain token appears only in this answer.
  const std::string token = STEP(random_hex(32));
  STEP(stored(c.store.add_session(sha256_hex(token), challenge->device_id,
                                  c.now + c.settings.session_lifetime, c.now)));
  OrderedJson answer = OrderedJson::object();
  answer["token"] = token;
  return ok(answer);
}

Step<Policy> policy_of(const StoredCapability& capability) {
  Result<Policy> policy = parse_policy(capability.document);
  // A stored policy that no longer parses is a server-side fault and is reported like any other
  // storage failure.
  if (!policy) return refuse(500, "storage_failed");
  return std::move(*policy);
}

Step<ServiceAnswer> list_capabilities(const Context& c) {
  const std::string device = STEP(require_session(c));
  const std::vector<StoredCapability> capabilities = STEP(stored(c.store.capabilities(device)));
  OrderedJson list = OrderedJson::array();
  for (const StoredCapability& capability : capabilities) {
    const Policy policy = STEP(policy_of(capability));
    OrderedJson entry = OrderedJson::object();
    entry["id"] = capability.id;
    entry["revision"] = capability.revision;
    entry["workspace"] = policy.workspace;
    entry["executable"] = policy.executable;
    list.push_back(std::move(entry));
  }
  OrderedJson answer = OrderedJson::object();
  answer["capabilities"] = std::move(list);
  return ok(answer);
}

// The session's device's own capability, or not_found (also for another device's).
Step<StoredCapability> own_capability(const Context& c, const std::string& device,
                                      const std::string& id) {
  std::optional<StoredCapability> capability = STEP(stored(c.store.capability(device, id)));
  if (!capability) return refuse(404, "not_found");
  return std::move(*capability);
}

Step<ServiceAnswer> get_capability(const Context& c, const std::string& id) {
  const std::string device = STEP(require_session(c));
  const StoredCapability capability = STEP(own_capability(c, device, id));
  // The stored document is sent back as stored, and put_capability stored it in compact form.
  return ServiceAnswer{200, capability.document};
}

Step<ServiceAnswer> post_lease(const Context& c, const std::string& id) {
  const std::string device = STEP(require_session(c));
  const Body body = STEP(Body::read(c.request.body, {"revision"}));
  const std::string revision = STEP(body.text("revision"));
  const StoredCapability capability = STEP(own_capability(c, device, id));
  // A lease is granted only for the revision the client saw, so after the policy changes the old
  // revision gets 409 revision_mismatch.
  if (revision != capability.revision) return refuse(409, "revision_mismatch");
  // The lease id is random, and the lease expires at now plus lease_lifetime.
  const StoredLease lease{STEP(random_hex(16)), device, id, revision,
                          c.now + c.settings.lease_lifetime};
  if (STEP(stored(c.store.add_lease(lease, c.now, c.settings.lease_limit))) ==
      Admission::over_limit) {
    return refuse(429, "too_many_leases");
  }
  OrderedJson answer = OrderedJson::object();
  answer["id"] = lease.id;
  return ok(answer);
}

Step<ServiceAnswer> post_consume(const Context& c, const std::string& id) {
  using Outcome = Consumption::Outcome;
  const std::string device = STEP(require_session(c));
  const Body body = STEP(Body::read(c.request.body, {"leaseId"}));
  const std::string lease = STEP(body.text("leaseId"));
  const StoredCapability capability = STEP(own_capability(c, device, id));
  const Policy policy = STEP(policy_of(capability));
  // The set removes duplicates when several variables name the same secret and sorts the ids, so
  // the store receives each secret once.
  std::set<std::string> secret_ids;
  for (const auto& [name, secret] : policy.secret_env) secret_ids.insert(secret);

  // One store call checks the lease against the device, the capability, its current revision and
  // the needed secrets, and reports either released with the envelopes or the reason it refused.
  const Consumption consumption = STEP(stored(c.store.consume(
      lease, device, id, capability.revision, {secret_ids.begin(), secret_ids.end()}, c.now)));
  switch (consumption.outcome) {
    case Outcome::released:
      break;
    case Outcome::not_found:
      return refuse(404, "not_found");
    case Outcome::used:
      return refuse(409, "lease_used");
    case Outcome::expired:
      return refuse(409, "lease_expired");
    case Outcome::revision_mismatch:
      return refuse(409, "revision_mismatch");
    case Outcome::secret_missing:
      return refuse(409, "secret_missing");
  }
  OrderedJson envelopes = OrderedJson::object();
  for (const auto& [secret, envelope] : consumption.envelopes) {
    // Each stored envelope is JSON text and is parsed back so that the answer nests it as an
    // object keyed by secret id; a row that fails to parse throws, and handle answers 500.
    envelopes[secret] = OrderedJson::parse(envelope);
  }
  OrderedJson answer = OrderedJson::object();
  answer["envelopes"] = std::move(envelopes);
  return ok(answer);
}

Step<ServiceAnswer> post_audit(const Context& c) {
  const std::string device = STEP(require_session(c));
  const Body body = STEP(Body::read(c.request.body, {"leaseId", "phase", "exitCode"}));
  const std::string lease = STEP(body.text("leaseId"));
  const std::string phase = STEP(body.text("phase"));
  if (phase != "completed" && phase != "failed" && phase != "timed_out") {
    return refuse(400, "invalid_request");
  }
  const JsonNode& exit_code = body.member("exitCode");
  Json record = {{"leaseId", lease}, {"phase", phase}};
  // The exit code may be null or either integer kind, and an unsigned value is kept as unsigned; a
  // string, a float or any other type is refused.
  switch (exit_code.kind) {
    case JsonNode::Kind::null:
      record["exitCode"] = nullptr;
      break;
    case JsonNode::Kind::integer:
      record["exitCode"] = exit_code.integer;
      break;
    case JsonNode::Kind::unsigned_integer:
      record["exitCode"] = exit_code.unsigned_integer;
      break;
    default:
      return refuse(400, "invalid_request");
  }
  // A repeated outcome counts as success like recorded, while not_found, not_consumed and conflict
  // are refused.
  switch (STEP(stored(c.store.record_audit(lease, device, compact(record))))) {
    case AuditOutcome::recorded:
    case AuditOutcome::repeated:
      break;
    case AuditOutcome::not_found:
      return refuse(404, "not_found");
    case AuditOutcome::not_consumed:
      return refuse(409, "lease_not_consumed");
    case AuditOutcome::conflict:
      return refuse(409, "audit_conflict");
  }
  OrderedJson answer = OrderedJson::object();
  answer["leaseId"] = lease;
  return ok(answer);
}

Step<ServiceAnswer> get_overview(const Context& c) {
  STEP(require_admin(c));
  const std::vector<DeviceSummary> devices = STEP(stored(c.store.overview()));
  OrderedJson list = OrderedJson::array();
  for (const DeviceSummary& device : devices) {
    OrderedJson entry = OrderedJson::object();
    entry["id"] = device.id;
    entry["capabilities"] = device.capabilities;
    entry["secrets"] = device.secrets;
    list.push_back(std::move(entry));
  }
  OrderedJson answer = OrderedJson::object();
  answer["devices"] = std::move(list);
  return ok(answer);
}

Step<ServiceAnswer> post_device(const Context& c) {
  STEP(require_admin(c));
  const Body body = STEP(Body::read(c.request.body, {"id", "publicKey"}));
  const std::string id = STEP(body.id("id"));
  const std::string public_key = STEP(body.text("publicKey"));
  Result<SecretBytes> key = base64_decode(public_key);
  // The key text is stored as sent, but only after it decodes to exactly 32 bytes, the size of an
  // Ed25519 public key.
  if (!key || key->size() != 32) return refuse(400, "invalid_public_key");
  // Only a key_mismatch result is refused, and every other registration result answers 200.
  if (STEP(stored(c.store.add_device(id, public_key))) == Registration::key_mismatch) {
    return refuse(409, "device_key_mismatch");
  }
  OrderedJson answer = OrderedJson::object();
  answer["id"] = id;
  return ok(answer);
}

Step<ServiceAnswer> post_secret(const Context& c) {
  STEP(require_admin(c));
  const Body body = STEP(Body::read(c.request.body, {"id", "deviceId", "envelope"}));
  const std::string id = STEP(body.id("id"));
  const std::string device = STEP(body.id("deviceId"));
  // The envelope is read from the body's document and stored re-serialised in compact form, not as
  // the client's text.
  Result<Envelope> envelope = read_envelope(body.document(), body.member("envelope"));
  if (!envelope) return refuse(400, "invalid_envelope");
  // An envelope sealed for another name or device could never be opened where it is sent.
  if (envelope->secret_id != id || envelope->device_id != device)
    return refuse(400, "envelope_mismatch");
  if (!STEP(stored(c.store.device_key(device)))) return refuse(404, "unknown_device");
  STEP(stored(c.store.put_secret(device, id, compact(envelope_json(*envelope)))));
  OrderedJson answer = OrderedJson::object();
  answer["id"] = id;
  answer["deviceId"] = device;
  return ok(answer);
}

Step<ServiceAnswer> post_capability(const Context& c) {
  STEP(require_admin(c));
  const Body body = STEP(Body::parse(c.request.body));
  Result<Policy> read = read_policy(body.document(), body.root());
  if (!read) return refuse(400, "invalid_policy");
  Policy policy = std::move(*read);
  // Besides the policy reader's own checks, the capability id, the device id and every referenced
  // secret id must pass valid_id.
  bool ids_valid = valid_id(policy.id) && valid_id(policy.device_id);
  for (const auto& [name, secret] : policy.secret_env) ids_valid = ids_valid && valid_id(secret);
  if (!ids_valid) return refuse(400, "invalid_policy");
  if (!STEP(stored(c.store.device_key(policy.device_id)))) return refuse(404, "unknown_device");

  // The revision is ours, derived from the content: it changes exactly when the policy
  // does, and a revision sent along is not taken over.
  policy.revision.reset();
  // The revision is the first 32 characters of the SHA-256 hex of the compact policy without a
  // revision, and it is then set into the policy so the stored and returned document carry it.
  policy.revision = sha256_hex(compact(policy_json(policy))).substr(0, 32);
  const OrderedJson document = policy_json(policy);
  STEP(stored(
      c.store.put_capability(policy.device_id, {policy.id, *policy.revision, compact(document)})));
  return ok(document);
}

// Splits "/v1/capabilities/{id}[/lease|/consume]"; nullopt for any other path.
struct CapabilityPath {
  std::string id;
  std::string_view action;  // "", "lease" or "consume"
};

// "/v1/capabilities/build" gives id "build" with no action and ".../build/lease" gives action
// "lease", while ".../build/", ".../build/x" and ".../a/b/lease" give nullopt.
std::optional<CapabilityPath> capability_path(std::string_view path) {
  if (!path.starts_with(capability_prefix)) return std::nullopt;
  std::string_view rest = path.substr(capability_prefix.size());
  CapabilityPath out;
  const std::size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    out.action = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (out.action != "lease" && out.action != "consume") return std::nullopt;
  }
  if (!valid_id(rest)) return std::nullopt;
  out.id = std::string(rest);
  return out;
}

}  // namespace

// Seconds since the Unix epoch, read from the system clock.
std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives JSON error codes to the statuses the HTTP library can produce, and any other status gets
// request_failed, so 431 gives {"error":"request_failed"}.
ServiceAnswer status_answer(int status) {
  switch (status) {
    case 400:
      return refusal(status, "bad_request");
    case 404:
      return refusal(status, "not_found");
    case 405:
      return refusal(status, "method_not_allowed");
    case 413:
      return refusal(status, "body_too_large");
    case 414:
      return refusal(status, "uri_too_long");
    case 416:
      return refusal(status, "range_not_satisfiable");
    case 500:
      return refusal(status, "internal_error");
    default:
      return refusal(status, "request_failed");
  }
}

Service::Service(Store& store, ServiceSettings settings, Clock clock)
    : m_store(store), m_settings(std::move(settings)), m_clock(std::move(clock)) {}

ServiceAnswer Service::handle(const ServiceRequest& request) {
  try {
    return route(request);
  } catch (const std::exception&) {
    // Out of memory, or a stored row that no longer parses: the request fails, the
    // server goes on.
    return status_answer(500);
  }
}

ServiceAnswer Service::route(const ServiceRequest& request) {
  const Context c{m_store, m_settings, m_clock(), request};
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  const std::string_view path = request.path;
  std::optional<Step<ServiceAnswer>> answer;

  // A known path with the wrong method gives 405, while an unknown path gets 404 directly below.
  auto endpoint = [&](bool method_matches, auto&& handler) {
    if (method_matches) {
      answer = handler();
    } else {
      answer = refuse(405, "method_not_allowed");
    }
  };
  if (path == "/v1/challenges") {
    endpoint(post, [&] { return post_challenge(c); });
  } else if (path == "/v1/sessions") {
    endpoint(post, [&] { return post_session(c); });
  } else if (path == "/v1/capabilities") {
    endpoint(get, [&] { return list_capabilities(c); });
  } else if (path == "/v1/audit") {
    endpoint(post, [&] { return post_audit(c); });
  } else if (path == "/v1/admin/overview") {
    endpoint(get, [&] { return get_overview(c); });
  } else if (path == "/v1/admin/devices") {
    endpoint(post, [&] { return post_device(c); });
  } else if (path == "/v1/admin/secrets") {
    endpoint(post, [&] { return post_secret(c); });
  } else if (path == "/v1/admin/capabilities") {
    endpoint(post, [&] { return post_capability(c); });
  } else if (const std::optional<CapabilityPath> capability = capability_path(path)) {
    if (capability->action.empty()) {
      endpoint(get, [&] { return get_capability(c, capability->id); });
    } else if (capability->action == "lease") {
      endpoint(post, [&] { return post_lease(c, capability->id); });
    } else {
      endpoint(post, [&] { return post_consume(c, capability->id); });
    }
  } else {
    return refusal(404, "not_found");
  }
  // Returns the handler's answer or the refusal one of its Steps produced; answer is set here
  // because every branch that reaches this line has called endpoint.
  return *answer ? std::move(**answer) : std::move(*answer).error();
}
