/*
 * Carries one capability run from request to audited result. run_capability fetches and checks the
 * policy, compares the workspace and gets the local user's approval, then checks the policy again,
 * leases and consumes the envelopes. It then passes secret_environment's decrypted values to
 * execute_in_scratch and records the outcome in a pending audit file before posting it. The
 * consume call divides the path: failures before it return at once, and every path after it writes
 * an audit record. status_of maps an outcome to the phase stored in that record.
 */
#include "cli/run_pipeline.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "cli/audit.h"
#include "cli/cloud.h"
#include "cli/envelope.h"
#include "cli/execute.h"
#include "cli/files.h"
#include "cli/guard_bridge.h"
#include "cli/state.h"
#include "cli/validate.h"
#include "cli/wire.h"
#include "common/envelope.h"
#include "common/utf8.h"

namespace {

// Decrypts every mapped secret into the environment the child gets.
Result<SecretEnv> secret_environment(const Policy& policy, const JsonDocument& consumed,
                                     const SecretBytes& wrap_key, const Config& config) {
  // An empty node handed to read_envelope when the answer has no "envelopes" member or no entry
  // for a secret id, so read_envelope itself rejects the missing envelope.
  const JsonNode absent;
  const JsonNode* envelopes = consumed.root().member("envelopes");
  SecretEnv secrets;
  for (const auto& [name, secret_id] : policy.secret_env) {
    const JsonNode* found = envelopes ? envelopes->member(secret_id) : nullptr;
    const Envelope envelope = TRY(read_envelope(consumed, found ? *found : absent));
    SecretBytes value = TRY(decrypt(wrap_key.bytes(), secret_id, config.device_id, envelope));
    TRY(check_utf8(value.view()));
    // An environment variable value ends at its first NUL, so a value with one could not reach the
    // child whole; an empty value is refused too.
    if (value.empty() || value.view().find('\0') != std::string_view::npos) {
      return error("invalid environment credential");
    }
    // Keyed by variable name, so two names mapped to one secret id each get their own copy; a
    // failure at any id discards the entries already decrypted.
    secrets.emplace(name, std::move(value));
  }
  return secrets;
}

// Runs the child in `run/{lease id}`; the scratch directory is gone again on every path out.
Result<Outcome> execute_in_scratch(const Policy& policy, const SecretEnv& secrets,
                                   const std::string& state_dir, const Json& lease) {
  const std::string id = TRY(lease_id(lease));
  const std::string scratch = join_path(join_path(state_dir, "run"), id);
  // The lambda lets TRY return early from directory creation or execution while the removal below
  // still runs on every path.
  Result<Outcome> outcome = [&]() -> Result<Outcome> {
    TRY(private_dir(scratch));
    return execute(policy, secrets, scratch);
  }();
  std::error_code ignored;
  // Errors from removal are ignored so the cleanup never replaces the run's own result.
  std::filesystem::remove_all(scratch, ignored);
  return outcome;
}

// A timeout decides first; a missing exit code or any non-zero code is "failed".
std::string status_of(const Outcome& outcome) {
  if (outcome.timed_out) return "timed_out";
  if (outcome.exit_code && *outcome.exit_code == 0) return "completed";
  return "failed";
}

}  // namespace

// Arguments and the secret mapping appear as compact JSON, so a newline inside an argument shows
// escaped instead of starting a new dialog line; a missing revision prints as nothing.
std::string review_text(const Policy& policy) {
  Json args = Json::array();
  for (const std::string& arg : policy.args) args.push_back(arg);
  Json mapping = Json::object();
  for (const auto& [name, secret_id] : policy.secret_env) mapping[name] = secret_id;
  return "Quelm Vault 执行 " + policy.id + "\n工作目录：" + policy.workspace + "\n程序：" +
         policy.executable + "\n参数：" + compact(args) + "\n凭据映射：" + compact(mapping) +
         "\n策略版本：" + policy.revision.value_or("");
}

Result<Json> run_capability(const Config& config, const std::string& state_dir,
                            const Json& request) {
  const std::string name = TRY(string_field(request, "capability"));
  // The name is checked with id before it becomes part of the request path.
  if (!id(name)) return error("invalid capability");
  const Cloud cloud = TRY(Cloud::authenticated(config));
  const std::string path = "/v1/capabilities/" + name;
  const JsonDocument stored = TRY(cloud.request("GET", path));
  const Policy policy = TRY(read_policy(stored, stored.root()));
  TRY(validate(policy, config.device_id));

  const std::string requested = TRY(string_field(request, "workspace"));
  const std::string workspace = TRY(canonical(requested));
  // Both sides are compared as exact strings, after canonical has resolved the requested path.
  if (workspace != policy.workspace) return error("request workspace does not match capability");
  if (!policy.revision) return error("policy revision missing");
  // The lambda turns the length check into a Result so TRY can refuse an over-long text before
  // guard shows any dialog.
  const std::string review = TRY([&]() -> Result<std::string> {
    std::string text = review_text(policy);
    if (text.size() > review_limit) return error("policy too long for native review");
    return text;
  }());
  TRY(guard(config, "approve", review));
  // The wrap key is fetched only after approval has been given.
  const SecretBytes wrap_key = TRY(guard_key(config, "wrap"));
  // The user may have taken a while: whatever changed on disk meanwhile must not run.
  TRY(validate(policy, config.device_id));

  const Json lease =
      TRY(cloud.request("POST", path + "/lease", Json{{"revision", *policy.revision}})).to_json();
  // The lease's "id" member, or null when the lease is not an object holding one; the same value
  // goes into the consume body and the audit record.
  const Json lease_copy = lease.is_object() && lease.contains("id") ? lease["id"] : Json(nullptr);
  const JsonDocument consumed =
      TRY(cloud.request("POST", path + "/consume", Json{{"leaseId", lease_copy}}));

  // From here on the envelopes are spent: every outcome, failures included, is audited.
  std::optional<Outcome> outcome;
  {
    // The block ends the decrypted environment's lifetime before the audit record is stored and
    // posted.
    Result<SecretEnv> secrets = secret_environment(policy, consumed, wrap_key, config);
    if (secrets) {
      Result<Outcome> ran = execute_in_scratch(policy, *secrets, state_dir, lease);
      if (ran) outcome = std::move(*ran);
    }
  }
  // "failed" covers both a decryption or execution error and a child that ran and exited non-zero.
  const std::string status = outcome ? status_of(*outcome) : "failed";
  const Json exit_code = outcome && outcome->exit_code ? Json(*outcome->exit_code) : Json(nullptr);
  const Json record = {{"exitCode", exit_code}, {"leaseId", lease_copy}, {"phase", status}};
  // The record is on disk before the post, so a failed post still leaves it to be sent later; a
  // store failure returns here, before anything is posted.
  const std::string pending = TRY(store_pending(state_dir, lease, record));
  const bool synced = static_cast<bool>(post_audit(cloud, record));
  // An audit-sync running at the same moment may already have posted and removed the file;
  // gone is as good as removed, and the child's output must not be lost over it.
  if (synced && ::unlink(pending.c_str()) != 0 && errno != ENOENT) return last_os_error();
  // With no outcome there is no output to return, only the fact that the failure was audited.
  if (!outcome) return error("execution failed; audit recorded");
  return Json{{"auditSynced", synced},
              {"exitCode", exit_code},
              {"output", outcome->output},
              {"status", status}};
}
