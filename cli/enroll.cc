#include "cli/enroll.h"

#include <sys/stat.h>

#include <cerrno>

#include "cli/cloud.h"
#include "cli/files.h"
#include "cli/guard_bridge.h"
#include "cli/prompt.h"
#include "cli/signing.h"
#include "cli/state.h"
#include "common/base64.h"
#include "common/digest.h"
#include "common/json.h"
#include "common/policy.h"

namespace {

// Anything at all under the name counts, a dangling symbolic link too: config.json is only
// ever created, never replaced.
Result<bool> exists(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return last_os_error();
}

Result<std::string> registration_key(const Config& config) {
  const SecretBytes seed = TRY(guard_key(config, "sign"));
  const PublicKey key = TRY(public_key(seed.bytes()));
  return base64_encode(key);
}

}  // namespace

Result<void> enroll(const std::string& state_dir, const std::string& api, const std::string& device,
                    const std::string& guard_path, std::ostream& out) {
  TRY(private_dir(state_dir));
  const std::string config_path = join_path(state_dir, "config.json");
  if (TRY(exists(config_path))) return error("device already initialized");
  if (!id(device)) return error("invalid device id");

  Config config;
  config.api = api;
  config.device_id = device;
  config.guard = TRY(canonical(guard_path));
  config.cli = TRY(self_executable());
  config.guard_sha256 = TRY(hash(config.guard));
  config.cli_sha256 = TRY(hash(config.cli));

  const Cloud cloud = TRY(admin(config));
  // The bridge checks the guard against the values just computed, so enrolment already
  // runs only the guard it is about to pin.
  TRY(guard(config, "init-key", device + "-sign"));
  TRY(guard(config, "init-key", device + "-wrap"));

  Json body = Json::object();
  body["id"] = device;
  body["publicKey"] = TRY(registration_key(config));
  TRY(cloud.request("POST", "/v1/admin/devices", body));

  TRY(save(config_path, config_json(config)));
  out << "Device enrolled; keys stored in macOS Keychain.\n";
  return {};
}
