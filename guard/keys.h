// Device keys in the keychain: creation, the guarded read and the self-test.
#pragma once

#include <optional>
#include <string_view>

#include "common/failure.h"
#include "guard/guard.h"
#include "guard/platform/platform.h"

// The one service every key item is filed under. Existing items are found by it: it
// never changes.
inline constexpr std::string_view keyService = "com.quelm.sentrel.vault.v1";

// The three attributes that identify one key item: class, service and account.
platform::ItemQuery keyQuery(std::string_view account);

// An access object labelled `label` that trusts no application for decryption and asks
// for the keychain passphrase on every read. Fails with "Cannot create Keychain access
// policy", "Missing decryption ACL" or "Cannot require Keychain confirmation".
Result<platform::Access> protectedAccess(std::string_view label);

enum class CreateMode { init, ensure };

// Creates a 32-byte random key named `name` ("created"); in ensure mode an existing key
// is left alone ("exists"). `keychain` names a keychain file instead of the default one.
// The name has passed isValidItemName already.
Result<Output> createKey(std::string_view name, CreateMode mode,
                         const std::optional<platform::Keychain>& keychain = std::nullopt);

// After the user's approval, the key's 32 bytes from the default keychain; fails with
// the approval's message or "Keychain read denied or unavailable".
Result<Output> readKey(std::string_view name);

// The read of an existing key without the approval step, for readKey and its tests.
Result<Output> readKeyValue(std::string_view name,
                            const std::optional<platform::Keychain>& keychain = std::nullopt);

// Proves on a temporary keychain in `directory` that an unattended read of a protected
// item is refused, and removes the keychain again.
Result<Output> selfTest(std::string_view directory);
