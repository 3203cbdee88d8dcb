// Device sessions: a challenge bound to this device, signed with the device signing key.
#include <string>
#include <string_view>

#include "cli/cloud.h"
#include "cli/guard_bridge.h"
#include "cli/signing.h"
#include "cli/state.h"
#include "common/base64.h"
#include "common/json.h"

namespace {

const std::string* text_member(const JsonNode& node, std::string_view name) {
  const JsonNode* value = node.member(name);
  if (value == nullptr || value->kind != JsonNode::Kind::string) return nullptr;
  return &value->text;
}

}  // namespace

Result<Cloud> Cloud::authenticated(const Config& config) {
  const Cloud anonymous = TRY(Cloud::create(config.api, SecretText()));
  Json request = Json::object();
  request["deviceId"] = config.device_id;
  const JsonDocument challenge = TRY(anonymous.request("POST", "/v1/challenges", request));
  const std::string* message = text_member(challenge.root(), "message");
  if (message == nullptr) return error("invalid challenge");
  // The colon ends the device id, so device "dev" never signs a challenge for "dev1".
  const std::string prefix = "QuelmVault/v1/auth:" + config.device_id + ":";
  if (!message->starts_with(prefix)) return error("challenge binding mismatch");

  Signature signature;
  {
    // Only a challenge for this device gets as far as the signing key.
    const SecretBytes seed = TRY(guard_key(config, "sign"));
    signature = TRY(sign(
        seed.bytes(), {reinterpret_cast<const std::uint8_t*>(message->data()), message->size()}));
  }
  const JsonNode* challenge_id = challenge.root().member("id");
  Json session = Json::object();
  session["id"] = challenge_id != nullptr ? challenge_id->to_json() : Json(nullptr);
  session["signature"] = base64_encode(signature);
  const JsonDocument answer = TRY(anonymous.request("POST", "/v1/sessions", session));
  const std::string* token = text_member(answer.root(), "token");
  if (token == nullptr) return error("missing session token");
  return Cloud::create(config.api, SecretText::copy_of(*token));
}
