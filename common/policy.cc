#include "common/policy.h"

namespace {

const std::vector<std::string_view> policy_fields = {
    "id",   "deviceId",    "workspace",  "executable", "executableSha256",
    "args", "timeoutSecs", "pinnedFiles", "secretEnv", "revision"};

}  // namespace

Result<Policy> read_policy(const JsonDocument& doc, const JsonNode& node) {
  const RecordReader reader = TRY(RecordReader::open(doc, node, "Policy", policy_fields, 9));
  Policy policy;
  policy.id = TRY(reader.string("id"));
  policy.device_id = TRY(reader.string("deviceId"));
  policy.workspace = TRY(reader.string("workspace"));
  policy.executable = TRY(reader.string("executable"));
  policy.executable_sha256 = TRY(reader.string("executableSha256"));
  policy.args = TRY(reader.string_array("args"));
  policy.timeout_secs = TRY(reader.unsigned_integer("timeoutSecs", UINT64_MAX, "u64"));
  policy.pinned_files = TRY(reader.string_map("pinnedFiles", std::map<std::string, std::string>{}));
  policy.secret_env = TRY(reader.string_map("secretEnv"));
  policy.revision = TRY(reader.optional_string("revision"));
  return policy;
}

Result<Policy> parse_policy(std::string_view text) {
  const JsonDocument doc = TRY(parse_document(text));
  return read_policy(doc, doc.root());
}

OrderedJson policy_json(const Policy& policy) {
  OrderedJson out = OrderedJson::object();
  out["id"] = policy.id;
  out["deviceId"] = policy.device_id;
  out["workspace"] = policy.workspace;
  out["executable"] = policy.executable;
  out["executableSha256"] = policy.executable_sha256;
  out["args"] = policy.args;
  out["timeoutSecs"] = policy.timeout_secs;
  out["pinnedFiles"] = OrderedJson::object();
  for (const auto& [path, digest] : policy.pinned_files) out["pinnedFiles"][path] = digest;
  out["secretEnv"] = OrderedJson::object();
  for (const auto& [name, secret] : policy.secret_env) out["secretEnv"][name] = secret;
  if (policy.revision) out["revision"] = *policy.revision;
  return out;
}

Json policy_value(const Policy& policy) {
  Json out = Json::object();
  out["id"] = policy.id;
  out["deviceId"] = policy.device_id;
  out["workspace"] = policy.workspace;
  out["executable"] = policy.executable;
  out["executableSha256"] = policy.executable_sha256;
  out["args"] = policy.args;
  out["timeoutSecs"] = policy.timeout_secs;
  out["pinnedFiles"] = policy.pinned_files;
  out["secretEnv"] = policy.secret_env;
  if (policy.revision) out["revision"] = *policy.revision;
  return out;
}
