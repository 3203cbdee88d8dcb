#include "cli/admin_commands.h"

#include <algorithm>

#include "cli/cloud.h"
#include "cli/envelope.h"
#include "cli/files.h"
#include "cli/guard_bridge.h"
#include "cli/prompt.h"
#include "cli/state.h"
#include "cli/validate.h"
#include "common/envelope.h"
#include "common/json.h"
#include "common/policy.h"
#include "common/utf8.h"

namespace {

// Matches the control plane's request bound; a policy at the limits is far below it.
constexpr std::size_t policy_file_limit = 1 << 20;

}  // namespace

Result<void> secret_add(const Config& config, const std::string& name, std::ostream& out) {
  if (!id(name)) return error("invalid secret id");
  const Cloud cloud = TRY(admin(config));
  const SecretText value = TRY(prompt("Secret value (hidden; never sent to cloud in plaintext): "));
  if (value.size() > secret_limit) return error("secret too large");
  // A capability run refuses such a value only after its lease is spent; refuse it here,
  // before the keychain is touched, as setup refuses a 0x00 byte.
  const std::string_view text = value.view();
  if (std::find(text.begin(), text.end(), '\0') != text.end() || !valid_utf8(text)) {
    return error("secret must be valid UTF-8 without NUL bytes");
  }
  const SecretBytes wrap_key = TRY(guard_key(config, "wrap"));
  const Envelope envelope = TRY(encrypt(wrap_key.bytes(), name, config.device_id, value.bytes()));

  Json body = Json::object();
  body["deviceId"] = config.device_id;
  body["envelope"] = envelope_value(envelope);
  body["id"] = name;
  TRY(cloud.request("POST", "/v1/admin/secrets", body));
  out << "Encrypted secret stored: " << name << "\n";
  return {};
}

Result<void> capability_add(const Config& config, const std::string& file, std::ostream& out) {
  const std::string text = TRY(read_file(file, policy_file_limit, "policy file"));
  const Policy policy = TRY(parse_policy(text));
  TRY(validate(policy, config.device_id));
  // The administrator sees exactly what will be stored before typing the token.
  out << pretty(policy_json(policy)) << "\n";
  out.flush();
  const Cloud cloud = TRY(admin(config));
  TRY(cloud.request("POST", "/v1/admin/capabilities", policy_value(policy)));
  out << "Capability saved.\n";
  return {};
}
