/*
 * Reads a Policy record strictly through RecordReader, writes it back in declared or sorted member
 * order, and checks the syntax of identifiers and environment-variable names. read_policy needs a
 * parsed document; the reader holds pointers into it, but every member it returns is an owned
 * copy.
 */
#include "common/policy.h"

namespace {

// Order matters: the array form assigns values by position, and a min_array of 9 lets only the
// trailing revision be left off.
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
  // UINT64_MAX lets timeoutSecs take the whole unsigned 64-bit range.
  policy.timeout_secs = TRY(reader.unsigned_integer("timeoutSecs", UINT64_MAX, "u64"));
  // An absent pinnedFiles reads as an empty map, while an absent secretEnv gets no default and
  // fails as a missing field.
  policy.pinned_files = TRY(reader.string_map("pinnedFiles", std::map<std::string, std::string>{}));
  policy.secret_env = TRY(reader.string_map("secretEnv"));
  policy.revision = TRY(reader.optional_string("revision"));
  return policy;
}

Result<Policy> parse_policy(std::string_view text) {
  // doc outlives the read because read_policy's result holds no references into it.
  const JsonDocument doc = TRY(parse_document(text));
  return read_policy(doc, doc.root());
}

namespace {

// Maps become objects with their keys in ascending order, whichever kind of value is built.
template <class J>
J to_json(const Policy& policy) {
  // With OrderedJson the members come out in the order assigned below; with Json they are sorted;
  // revision is left out when absent rather than written as null.
  J out = J::object();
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

}  // namespace

OrderedJson policy_json(const Policy& policy) { return to_json<OrderedJson>(policy); }

Json policy_value(const Policy& policy) { return to_json<Json>(policy); }

namespace {

bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

// For example "a-1" passes, "-a" fails on its first byte, and an 81-byte string fails on length.
bool id(std::string_view text) {
  if (text.empty() || text.size() > 80 || !ascii_alnum(text[0])) return false;
  for (char c : text) {
    if (!ascii_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool forbidden_env(std::string_view name) {
  static constexpr std::string_view denied[] = {"PATH",      "HOME",         "TMPDIR",
                                                "ENV",       "BASH_ENV",     "SHELLOPTS",
                                                "NODE_OPTIONS", "NODE_PATH", "PYTHONPATH",
                                                "RUBYOPT"};
  for (std::string_view d : denied) {
    if (name == d) return true;
  }
  // Matching is exact and case-sensitive, and besides the listed names any name starting with LD_
  // or DYLD_ is refused.
  return name.starts_with("LD_") || name.starts_with("DYLD_");
}

bool env_name(std::string_view name) {
  // For example "_X" and "path" fail on the first byte, "X2_" passes, and "LD_PRELOAD" passes the
  // syntax check but is refused by forbidden_env.
  if (name.empty() || name.size() > 80 || name[0] < 'A' || name[0] > 'Z') return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return !forbidden_env(name);
}
