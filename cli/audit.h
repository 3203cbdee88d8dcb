// Pending audit records: a run's record is kept as a private file under the state
// directory's `audit` folder until the control plane has accepted it.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "common/json.h"

struct Config;
class Cloud;

// The lease id of a control-plane answer when it can name a file: a string that is one plain
// path component (not empty, not "." or "..", no "/" and no NUL). "invalid protocol field"
// otherwise, also when `id` is absent or not a string.
Result<std::string> lease_id(const Json& lease_answer);

// Makes `audit` private, then writes `record` as "{lease id}.json" inside it with save
// (exclusive creation: an existing file fails and stays as it was). Returns the file's path.
Result<std::string> store_pending(const std::string& state_dir, const Json& lease_answer,
                                  const Json& record);

// Posts `record` as one audit record ("POST" "/v1/audit"); the answer is not read.
Result<void> post_audit(const Cloud& cloud, const Json& record);

// True for "{stem}.json" with a non-empty stem: the extension after the last dot is exactly
// "json".
bool pending_name(std::string_view name);

// Opens a device session, makes `audit` private, then posts and removes every pending file
// in directory order, and prints "Pending audits synchronized.\n". The first failing file
// stops the command and stays; files done before it stay removed.
Result<void> audit_sync(const std::string& state_dir, const Config& config, std::ostream& out);

// The same with a client the caller opened (the session step is the caller's).
Result<void> sync_pending(const std::string& state_dir, const Cloud& cloud);
