// The deployment capability that the setup back end builds (the user's Node running
// Wrangler's deploy with the Cloudflare token from the vault), and the administrative
// control-plane client of the setup operations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/cloud.h"
#include "common/failure.h"
#include "common/policy.h"
#include "common/secret.h"

struct Config;

// The name under which the deployment's program finds the token.
inline constexpr std::string_view deployment_token_env = "CLOUDFLARE_API_TOKEN";

// A validated Policy that runs the Node executable with Wrangler's script, "deploy",
// "--config" and the configuration file, in the project directory, for at most 300 seconds,
// with the script and the configuration pinned and the secret in CLOUDFLARE_API_TOKEN.
// Paths are resolved (symbolic links followed) in the order given; a resolution or read
// failure is the operating system's. Fails with "select the installed Node executable and
// Wrangler bin/wrangler.js" when the resolved names are not "node" and "wrangler.js",
// "select a Wrangler config inside the project" when the configuration is not one of
// wrangler.toml, wrangler.json, wrangler.jsonc inside the project, "invalid path" for a path
// that is not UTF-8, or with the validation's own message. Reads files, changes nothing.
Result<Policy> deployment_policy(std::string_view device_id, std::string_view capability_id,
                                 const std::string& workspace, const std::string& node,
                                 const std::string& wrangler, const std::string& config_file,
                                 std::string_view secret_id);

// The admin token of a setup request: "missing setup field" when absent, "admin token must
// have at least 32 characters" when shorter than 32 bytes.
Result<const SecretText*> admin_token(const std::optional<SecretText>& token);

// An administrative client for the configuration's address with a copy of the checked
// token: admin_token's failures, then the client's address failures.
Result<Cloud> cloud_admin(const Config& config, const std::optional<SecretText>& token);
