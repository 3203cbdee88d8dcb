// The Policy record: one capability, as stored in the control plane and read strictly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "common/json.h"

struct Policy {
  std::string id;
  std::string device_id;
  std::string workspace;
  std::string executable;
  std::string executable_sha256;
  std::vector<std::string> args;
  std::uint64_t timeout_secs = 0;
  std::map<std::string, std::string> pinned_files;  // path -> digest, sorted by path
  std::map<std::string, std::string> secret_env;    // variable -> secret id, sorted by name
  std::optional<std::string> revision;
};

// Reads a Policy strictly from a parsed value: the ten members (unknown and repeated
// members refused, required ones named when missing, types and ranges checked), or the
// array form of nine or ten values. `pinnedFiles` absent reads as empty; `revision` absent
// or null reads as absent.
Result<Policy> read_policy(const JsonDocument& doc, const JsonNode& node);
// Parses and reads a whole text.
Result<Policy> parse_policy(std::string_view text);

// The record in declared member order, `revision` only when present.
OrderedJson policy_json(const Policy& policy);
// The record as a generic value (keys sorted at every level), for request bodies.
Json policy_value(const Policy& policy);

// The identifier rule for device, capability and secret identifiers: 1 to 80 bytes of ASCII
// letters, digits, "_" and "-", the first a letter or digit.
bool id(std::string_view text);

// True for environment names a secret may never be placed in.
bool forbidden_env(std::string_view name);

// The environment-name rule: 1 to 80 bytes, "A"-"Z" first, then "A"-"Z", "0"-"9", "_",
// and not forbidden.
bool env_name(std::string_view name);
