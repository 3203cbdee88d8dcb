/*
 * Builds the deployment capability's Policy from four user-chosen paths. Each path is resolved
 * first, then the resolved names and the configuration's place in the project are checked. The
 * executable and the two files handed to it are hashed so the policy pins them, and validate has
 * the last word before the policy is returned. admin_token and cloud_admin check a setup request's
 * admin token and give a copy of it to a new control-plane client.
 */
#include "cli/deployment.h"

#include "cli/files.h"
#include "cli/state.h"
#include "cli/validate.h"
#include "common/digest.h"
#include "common/utf8.h"

namespace {

// Exact names only, so wrangler.yaml or any other spelling is refused.
bool wrangler_config_name(std::string_view name) {
  return name == "wrangler.toml" || name == "wrangler.json" || name == "wrangler.jsonc";
}

}  // namespace

Result<Policy> deployment_policy(std::string_view device_id, std::string_view capability_id,
                                 const std::string& workspace, const std::string& node,
                                 const std::string& wrangler, const std::string& config_file,
                                 std::string_view secret_id) {
  // TRY returns the first failure, so a missing project is reported before a missing Node.
  const std::string project = TRY(canonical(workspace));
  const std::string program = TRY(canonical(node));
  const std::string script = TRY(canonical(wrangler));
  const std::string configuration = TRY(canonical(config_file));

  // Names are taken after resolution: a package manager's "node" link to a versioned file is
  // judged by the file it leads to, which is what the policy pins.
  if (last_component(program) != "node" || last_component(script) != "wrangler.js") {
    return error("select the installed Node executable and Wrangler bin/wrangler.js");
  }
  if (!inside_dir(configuration, project) || !wrangler_config_name(last_component(configuration))) {
    return error("select a Wrangler config inside the project");
  }

  Policy policy;
  policy.executable_sha256 = TRY(hash(program));
  if (!valid_utf8(script) || !valid_utf8(configuration)) return error("invalid path");
  // The resolved strings serve both as arguments and as pinned_files keys, so each pinned key
  // matches its argument character for character.
  policy.args = {script, "deploy", "--config", configuration};
  policy.pinned_files[script] = TRY(hash(script));
  policy.pinned_files[configuration] = TRY(hash(configuration));
  policy.secret_env[std::string(deployment_token_env)] = std::string(secret_id);
  policy.id = std::string(capability_id);
  policy.device_id = std::string(device_id);
  policy.workspace = project;
  policy.executable = program;
  policy.timeout_secs = 300;

  TRY(validate(policy, device_id));
  return policy;
}

Result<const SecretText*> admin_token(const std::optional<SecretText>& token) {
  if (!token) return error("missing setup field");
  // size() counts bytes: ten three-byte characters (30 bytes) fail, eleven (33 bytes) pass.
  if (token->size() < 32) return error("admin token must have at least 32 characters");
  return &*token;
}

Result<Cloud> cloud_admin(const Config& config, const std::optional<SecretText>& token) {
  const SecretText* checked = TRY(admin_token(token));
  return Cloud::create(config.api, SecretText::copy_of(checked->view()));
}
