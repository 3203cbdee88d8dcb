/*
 * Turns the setup request text into an Input. The document is parsed, a strict record reader is
 * opened on its root over the twelve names in record order, and then each member is read in that
 * order. The first failure ends the read. `policy` goes through its own helper, so a missing or
 * null member is absent while any other value must read as a complete Policy.
 */
#include "cli/setup_input.h"

#include <vector>

#include "common/json.h"

namespace {

// The order is the record's: the reader lists the names in it when it refuses a member, and
// the array form holds the values in it.
const std::vector<std::string_view> input_fields = {
    "op",        "api",  "adminToken", "deviceId",   "guard",    "id",
    "workspace", "node", "wrangler",   "configFile", "secretId", "policy"};

// Null counts as absent here, matching what the reader's optional accessors do for the other
// eleven members.
Result<std::optional<Policy>> optional_policy(const RecordReader& reader) {
  const JsonNode* node = reader.find("policy");
  if (node == nullptr || node->kind == JsonNode::Kind::null) return std::optional<Policy>();
  return std::optional<Policy>(TRY(read_policy(reader.document(), *node)));
}

}  // namespace

Result<Input> read_input(std::string_view text) {
  const JsonDocument doc = TRY(parse_document(text));
  const RecordReader reader =
      TRY(RecordReader::open(doc, doc.root(), "Input", input_fields, input_fields.size()));
  Input input;
  input.op = TRY(reader.string("op"));
  input.api = TRY(reader.optional_string("api"));
  input.admin_token = TRY(reader.optional_secret("adminToken"));
  input.device_id = TRY(reader.optional_string("deviceId"));
  input.guard = TRY(reader.optional_string("guard"));
  input.id = TRY(reader.optional_string("id"));
  input.workspace = TRY(reader.optional_string("workspace"));
  input.node = TRY(reader.optional_string("node"));
  input.wrangler = TRY(reader.optional_string("wrangler"));
  input.config_file = TRY(reader.optional_string("configFile"));
  input.secret_id = TRY(reader.optional_string("secretId"));
  input.policy = TRY(optional_policy(reader));
  return input;
}
