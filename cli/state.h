// The state directory: the private directory rule, config.json and private JSON files.
#pragma once

#include <string>
#include <string_view>

#include "common/failure.h"
#include "common/json.h"

// One device's enrolment, written once to config.json and never changed.
struct Config {
  std::string api;
  std::string device_id;
  std::string guard;
  std::string guard_sha256;
  std::string cli;
  std::string cli_sha256;
};

// Makes sure `path` exists (parents created), is a real directory (not a symbolic link)
// owned by the real user, and has permission bits exactly 0700. Fails with "state
// directory must belong to current user" or the operating system's error.
Result<void> private_dir(const std::string& path);

// Loads DIR/config.json: a regular file of the real user with no group or other bits
// ("unsafe config permissions"), read strictly as a Config.
Result<Config> config(const std::string& state_dir);

// Reads a Config from JSON text (strict).
Result<Config> parse_config(std::string_view text);
OrderedJson config_json(const Config& config);

// Writes a new private file (0600) holding `text`, created exclusively: anything already at
// `path` fails with the file-exists error and is left untouched. The content is written to a
// temporary name in the same directory, flushed, then linked to `path`, so a crash or a full
// disk never leaves a truncated file under the final name.
Result<void> save_text(const std::string& path, std::string_view text);
// save_text of the pretty form of a value.
Result<void> save(const std::string& path, const OrderedJson& value);
Result<void> save(const std::string& path, const Json& value);
