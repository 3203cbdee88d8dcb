#include "cli/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "cli/deployment.h"
#include "cli/envelope.h"
#include "cli/files.h"
#include "cli/guard_bridge.h"
#include "cli/setup_input.h"
#include "cli/signing.h"
#include "cli/state.h"
#include "cli/validate.h"
#include "common/base64.h"
#include "common/digest.h"
#include "common/utf8.h"

namespace setup {
namespace {

// Texts shown by the native guard; they are the product's own words.
constexpr std::string_view enroll_text = "登记此 Mac 到 Quelm Vault\n服务：{}\n设备：{}";
constexpr std::string_view secret_title = "Cloudflare Token · {}";
constexpr std::string_view panel_text = "选择部署项目或 Wrangler 配置";
constexpr std::string_view save_text = "保存部署操作 {}\n目录：{}\n程序：{}\n参数：{}\n凭据：{}";

constexpr std::size_t secret_limit = 16'384;

// Fills the "{}" places of `pattern` in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 2, "{}") == 0 && value != values.end()) {
      out += *value++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// The request is read whole into a wiping buffer before anything parses it: it may hold the
// admin token.
Result<SecretBytes> read_request(int fd) {
  SecretBytes buffer = SecretBytes::zeros(input_limit + 1);
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > input_limit) return error("setup input too large");
  buffer.resize(got);
  return buffer;
}

Result<void> succeeded(Result<JsonDocument> answer) {
  if (!answer) return Failure{std::move(answer).error()};
  return {};
}

// The device's public signing key, Base64: derived from the seed that the guard hands out,
// which is wiped when this returns.
Result<std::string> registration_key(const Config& config) {
  const SecretBytes seed = TRY(guard_key(config, "sign"));
  const PublicKey key = TRY(public_key(seed.bytes()));
  return base64_encode(key);
}

Result<Json> overview(const Input& input) {
  const SecretText* token = TRY(admin_token(input.admin_token));
  const std::string api = TRY(required(input.api));
  const Cloud cloud = TRY(Cloud::create(api, SecretText::copy_of(token->view())));
  return TRY(cloud.request("GET", "/v1/admin/overview")).to_json();
}

Result<Json> enroll(const std::string& state_dir, const Input& input) {
  TRY(private_dir(state_dir));
  const std::string config_path = join_path(state_dir, "config.json");
  struct stat st {};
  if (::lstat(config_path.c_str(), &st) == 0) return error("device already initialized");
  if (errno != ENOENT) return last_os_error();

  const std::string device_id = TRY(required(input.device_id));
  if (!id(device_id)) return error("invalid device id");
  const std::string guard_given = TRY(required(input.guard));
  const std::string guard_path = TRY(canonical(guard_given));
  const std::string cli_path = TRY(self_executable());
  const std::string api = TRY(required(input.api));

  Config fresh;
  fresh.api = api;
  fresh.device_id = device_id;
  fresh.guard = guard_path;
  fresh.guard_sha256 = TRY(hash(guard_path));
  fresh.cli = cli_path;
  fresh.cli_sha256 = TRY(hash(cli_path));

  // The token is proven against the control plane before the user is asked for anything
  // and before any key exists.
  const Cloud cloud = TRY(cloud_admin(fresh, input.admin_token));
  TRY(succeeded(cloud.request("GET", "/v1/admin/overview")));
  TRY(guard(fresh, "approve", fill(enroll_text, {api, device_id})));
  // ensure-key keeps a key that an interrupted enrolment already made, so this can be
  // repeated until config.json exists.
  for (std::string_view role : {"sign", "wrap"}) {
    TRY(guard(fresh, "ensure-key", device_id + "-" + std::string(role)));
  }
  const std::string public_key = TRY(registration_key(fresh));
  Json registration = {{"id", device_id}, {"publicKey", public_key}};
  TRY(succeeded(cloud.request("POST", "/v1/admin/devices", registration)));
  // Written last: a configuration always belongs to a registered device.
  TRY(save(config_path, config_json(fresh)));
  return Json{{"api", api}, {"deviceId", device_id}};
}

Result<Json> secret(const Config& config, const Input& input) {
  const std::string secret_id = TRY(required(input.id));
  if (!id(secret_id)) return error("invalid secret id");
  const Cloud cloud = TRY(cloud_admin(config, input.admin_token));
  TRY(succeeded(cloud.request("GET", "/v1/admin/overview")));
  const SecretBytes value = TRY(guard(config, "input-secret", fill(secret_title, {secret_id})));
  if (value.empty() || value.size() > secret_limit ||
      value.view().find('\0') != std::string_view::npos) {
    return error("invalid credential length");
  }
  // A capability run refuses a secret that is not UTF-8 only after its lease is spent; refuse
  // it here, before the wrap key is fetched and anything is stored.
  if (!valid_utf8(value.view())) return error("secret must be valid UTF-8 without NUL bytes");
  const SecretBytes wrap_key = TRY(guard_key(config, "wrap"));
  const Envelope envelope =
      TRY(encrypt(wrap_key.bytes(), secret_id, config.device_id, value.bytes()));
  Json body = {
      {"id", secret_id}, {"deviceId", config.device_id}, {"envelope", envelope_value(envelope)}};
  TRY(succeeded(cloud.request("POST", "/v1/admin/secrets", body)));
  return Json{{"encrypted", true}, {"id", secret_id}};
}

Result<Json> choose(const Config& config, std::string_view operation) {
  const SecretBytes chosen = TRY(guard(config, operation, panel_text));
  TRY(check_utf8(chosen.view()));
  return Json{{"path", std::string(chosen.view())}};
}

Result<Json> plan(const Config& config, const Input& input) {
  const std::string capability_id = TRY(required(input.id));
  const std::string workspace = TRY(required(input.workspace));
  const std::string node = TRY(required(input.node));
  const std::string wrangler = TRY(required(input.wrangler));
  const std::string config_file = TRY(required(input.config_file));
  const std::string secret_id = TRY(required(input.secret_id));
  const Policy policy = TRY(deployment_policy(config.device_id, capability_id, workspace, node,
                                              wrangler, config_file, secret_id));
  return policy_value(policy);
}

std::string review_text(const Policy& policy) {
  const Json args = policy.args;
  const Json secret_env = policy.secret_env;
  return fill(save_text,
              {policy.id, policy.workspace, policy.executable, compact(args), compact(secret_env)});
}

Result<Json> save_capability(const Config& config, const Input& input) {
  const Policy policy = TRY(required(input.policy));
  TRY(validate(policy, config.device_id));
  const Cloud cloud = TRY(cloud_admin(config, input.admin_token));
  TRY(guard(config, "approve", review_text(policy)));
  // The files may have changed while the dialog was open.
  TRY(validate(policy, config.device_id));
  return TRY(cloud.request("POST", "/v1/admin/capabilities", policy_value(policy))).to_json();
}

}  // namespace

Result<Json> entry(const std::string& state_dir, int input_fd) {
  const SecretBytes request = TRY(read_request(input_fd));
  const Input input = TRY(read_input(request.view()));
  const std::string& op = input.op;
  if (op == "overview") return overview(input);
  if (op == "enroll") return enroll(state_dir, input);

  const Config loaded = TRY(config(state_dir));
  if (op == "secret") return secret(loaded, input);
  if (op == "choose-workspace") return choose(loaded, "choose-directory");
  if (op == "choose-config") return choose(loaded, "choose-file");
  if (op == "plan") return plan(loaded, input);
  if (op == "save") return save_capability(loaded, input);
  return error("unknown setup operation");
}

}  // namespace setup
