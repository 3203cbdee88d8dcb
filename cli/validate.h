// Validation of a capability's Policy against this device and the local file system.
#pragma once

#include <string_view>

#include "common/failure.h"
#include "common/policy.h"

// Runs every check in a fixed order and stops at the first failure; digests are computed
// afresh on every call. Changes nothing.
Result<void> validate(const Policy& policy, std::string_view device_id);
