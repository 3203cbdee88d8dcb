/*
 * Creates and reads 32-byte device keys stored as generic password items under one fixed service,
 * with the item name as the account. Each item gets an access policy whose decrypt entries trust
 * no application and carry prompt selector 1, so the value is not handed out silently. createKey
 * adds unconditionally in init mode; ensure mode first checks for the item by its attributes only.
 * readKey asks the local user through authenticate before readKeyValue fetches the value. selfTest
 * builds a throwaway keychain, stores a fixture under the same policy, checks that a read with
 * interaction off is refused, and deletes the keychain.
 */
#include "guard/keys.h"

#include <sys/random.h>

#include <cerrno>
#include <string>

#include "guard/approval.h"

namespace {

constexpr std::size_t keySize = 32;

// Appends the numeric status to the prefix, so status 5 gives "Keychain insert failed: 5".
Failure statusFailure(std::string_view prefix, platform::Status status) {
  return error(std::string(prefix) + std::to_string(status));
}

// getrandom may fill fewer bytes than asked or be interrupted. The loop retries on EINTR and goes
// on until all 32 bytes are filled. Any other error, or a zero return, fails.
Result<SecretBytes> randomKey() {
  SecretBytes key = SecretBytes::zeros(keySize);
  std::size_t filled = 0;
  while (filled < keySize) {
    ssize_t got = ::getrandom(key.data() + filled, keySize - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return error("Random generation failed");
    filled += static_cast<std::size_t>(got);
  }
  return key;
}

// A random (version 4) UUID in its 36-character uppercase form.
Result<std::string> randomUuid() {
  // The same fill loop as randomKey, for 16 bytes.
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return error("Random generation failed");
    filled += static_cast<std::size_t>(got);
  }
  // Sets the version nibble to 4 and the top two variant bits to 10, which is the version 4
  // layout.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give 8-4-4-4-12 groups: 32 hex digits and 4 dashes make
    // 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0f]);
  }
  return text;
}

std::string keyLabel(std::string_view name) {
  return "Quelm Vault · " + std::string(name);
}

}  // namespace

platform::ItemQuery keyQuery(std::string_view account) {
  platform::ItemQuery query;
  query.item_class = platform::ItemClass::generic_password;
  query.service = keyService;
  query.account = account;
  return query;
}

// Creates an access with no trusted applications, then rewrites every decrypt entry with an empty
// application list, the label as its description and prompt selector 1. It fails if there is no
// decrypt entry or if any rewrite fails.
Result<platform::Access> protectedAccess(std::string_view label) {
  platform::Access access;
  if (platform::access_create(label, {}, access) != platform::status_ok) {
    return error("Cannot create Keychain access policy");
  }
  std::vector<platform::AclEntry*> decrypt =
      platform::access_matching_acl_list(access, platform::Authorization::decrypt);
  if (decrypt.empty()) return error("Missing decryption ACL");
  for (platform::AclEntry* entry : decrypt) {
    if (platform::acl_set_contents(*entry, {}, label, 1) != platform::status_ok) {
      return error("Cannot require Keychain confirmation");
    }
  }
  return access;
}

Result<Output> createKey(std::string_view name, CreateMode mode,
                         const std::optional<platform::Keychain>& keychain) {
  platform::ItemQuery query = keyQuery(name);
  // In ensure mode an existing item answers "exists" and only "not found" goes on to add; any
  // other status fails.
  if (mode == CreateMode::ensure) {
    // Only the attributes are asked for: the value, and with it the passphrase, stays out.
    platform::ItemQuery lookup = keyQuery(name);
    lookup.return_attributes = true;
    if (keychain) lookup.search_list.push_back(*keychain);
    // Passing nullptr asks for no result, so the status alone answers whether the item exists.
    platform::Status status = platform::item_copy_matching(lookup, nullptr);
    if (status == platform::status_ok) return statusLine("exists");
    if (status != platform::status_item_not_found) return error("Keychain lookup failed");
  }
  SecretBytes value = TRY(randomKey());
  query.access = TRY(protectedAccess(keyLabel(name)));
  query.value = std::move(value);
  // An empty optional leaves the choice of keychain to the platform.
  query.use_keychain = keychain;
  // If another caller adds the same name between the ensure lookup and this add, the duplicate
  // status gives the refusal error, not "exists".
  platform::Status status = platform::item_add(query);
  if (status == platform::status_ok) return statusLine("created");
  if (status == platform::status_duplicate_item) {
    return error("Key already exists; refusing overwrite");
  }
  return statusFailure("Keychain insert failed: ", status);
}

Result<Output> readKeyValue(std::string_view name,
                            const std::optional<platform::Keychain>& keychain) {
  platform::ItemQuery query = keyQuery(name);
  query.return_data = true;
  // At most one match is asked for, so result.data holds one value or nothing.
  query.match_limit = platform::MatchLimit::one;
  if (keychain) query.search_list.push_back(*keychain);
  platform::ItemResult result;
  platform::Status status = platform::item_copy_matching(query, &result);
  // Why a read failed is never told: denied, missing and malformed look the same.
  if (status != platform::status_ok || !result.data || result.data->size() != keySize) {
    return error("Keychain read denied or unavailable");
  }
  return rawResult(std::move(*result.data));
}

// A failed approval's error is passed on unchanged. After approval the value is read with no
// keychain given.
Result<Output> readKey(std::string_view name) {
  if (auto approved = authenticate("Quelm Vault 需要使用设备密钥：" + std::string(name));
      !approved) {
    return approved.error();
  }
  return readKeyValue(name);
}

// The fixture file gets a random UUID name, so repeated runs in one directory do not collide.
Result<Output> selfTest(std::string_view directory) {
  std::string path = std::string(directory) + "/fixture-" + TRY(randomUuid()) + ".keychain-db";
  // The password lives for this run only; it is never stored or shown.
  SecretText password = SecretText::copy_of(TRY(randomUuid()));
  platform::Keychain keychain;
  platform::Status status = platform::keychain_create(path, password, keychain);
  if (status != platform::status_ok) return statusFailure("Fixture creation failed: ", status);

  platform::ItemQuery fixture = keyQuery("fixture");
  fixture.use_keychain = keychain;
  fixture.access = TRY(protectedAccess("Quelm Vault test fixture"));
  fixture.value = SecretBytes::copy_of(std::string(keySize, 'S'));
  status = platform::item_add(fixture);
  if (status != platform::status_ok) {
    (void)platform::keychain_delete(keychain);
    return statusFailure("Fixture insertion failed: ", status);
  }

  platform::ItemQuery read = keyQuery("fixture");
  read.search_list.push_back(keychain);
  read.return_data = true;
  platform::ItemResult result;
  // Interaction is turned off for this one read and back on right after, whatever the read
  // returned.
  platform::set_user_interaction(platform::Interaction::not_allowed);
  platform::Status read_status = platform::item_copy_matching(read, &result);
  platform::set_user_interaction(platform::Interaction::allowed);
  // The fixture keychain is deleted before the outcome is judged. Success needs a refused read, no
  // returned data and a successful deletion.
  platform::Status cleanup_status = platform::keychain_delete(keychain);

  bool refused = read_status == platform::status_interaction_not_allowed ||
                 read_status == platform::status_auth_failed;
  if (refused && !result.data && cleanup_status == platform::status_ok) {
    return statusLine("Login Keychain ACL refused unattended read; fixture removed");
  }
  return error("Unattended-read enforcement failed: " + std::to_string(read_status) +
               ", cleanup: " + std::to_string(cleanup_status));
}
