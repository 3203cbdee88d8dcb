// The operating-system layer of Sentrel: keychain items and their access objects, file
// keychains, the per-process interaction switch, owner authentication and the dialogs.
// The guard's own logic sees only this header; each system has its own *_<os>.cc files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"

namespace platform {

// Result codes of keychain calls: 0 is success, failures are negative. Every code the
// layer returns is listed here and nowhere else.
using Status = std::int32_t;
inline constexpr Status status_ok = 0;
inline constexpr Status status_io_error = -36;             // the file system refused
inline constexpr Status status_bad_parameter = -50;        // malformed request
inline constexpr Status status_user_canceled = -128;       // the user closed a dialog
inline constexpr Status status_auth_failed = -25293;       // wrong or refused passphrase
inline constexpr Status status_no_such_keychain = -25294;  // keychain file absent
inline constexpr Status status_duplicate_keychain = -25296;
inline constexpr Status status_duplicate_item = -25299;
inline constexpr Status status_item_not_found = -25300;
inline constexpr Status status_interaction_not_allowed = -25308;
inline constexpr Status status_decode = -26275;  // the keychain file is damaged

enum class ItemClass : std::uint8_t { generic_password = 1 };

enum class Authorization : std::uint32_t {
  decrypt = 1u << 0,
  encrypt = 1u << 1,
  change_acl = 1u << 2,
};

// One access-control entry: which authorizations it carries, which applications it
// trusts, the description shown in prompts and whether a prompt is required.
struct AclEntry {
  std::uint32_t authorizations = 0;
  std::vector<std::string> applications;
  std::string description;
  std::uint16_t prompt_selector = 0;  // 1: the keychain passphrase is asked for every use
};

// An access object: a descriptor (the name an item carries in the keychain's prompts)
// and its access-control entries.
struct Access {
  std::string descriptor;
  std::vector<AclEntry> entries;
};

// Builds an access object whose decrypt entry trusts exactly `trusted_applications`.
Status access_create(std::string_view descriptor,
                     const std::vector<std::string>& trusted_applications, Access& access);
// The entries of `access` carrying `authorization`, in order.
std::vector<AclEntry*> access_matching_acl_list(Access& access, Authorization authorization);
Status acl_set_contents(AclEntry& entry, const std::vector<std::string>& applications,
                        std::string_view description, std::uint16_t prompt_selector);

// A file keychain, named by its path.
struct Keychain {
  std::string path;
};

// How much work deriving the key from the passphrase costs. The guard's keychains are
// always moderate; minimal is for throwaway keychains whose passphrase protects nothing.
enum class DerivationCost { moderate, minimal };

// Creates a new keychain file at `path` sealed under `password`. Fails with
// status_duplicate_keychain when the file exists, status_io_error when it cannot be
// written, status_bad_parameter for an empty password.
Status keychain_create(const std::string& path, const SecretText& password, Keychain& keychain,
                       DerivationCost cost = DerivationCost::moderate);
// Deletes the keychain file and its lock file.
Status keychain_delete(const Keychain& keychain);
// The user's default keychain, under the home directory of the password database.
Keychain default_keychain();

enum class Interaction { allowed, not_allowed };
// The per-process switch: while not allowed, a read that needs the passphrase fails at
// once with status_interaction_not_allowed and shows nothing.
void set_user_interaction(Interaction interaction);

enum class MatchLimit { all, one };

// A query or a new item, the way the guard describes it. Unset members are not part
// of the query.
struct ItemQuery {
  ItemClass item_class = ItemClass::generic_password;
  std::string service;
  std::string account;
  std::optional<Access> access;
  std::optional<SecretBytes> value;
  std::optional<Keychain> use_keychain;  // add: where; default keychain otherwise
  std::vector<Keychain> search_list;     // lookups: where; default keychain if empty
  bool return_data = false;
  bool return_attributes = false;
  MatchLimit match_limit = MatchLimit::all;
};

// What a lookup returned: the item's value when data was asked for.
struct ItemResult {
  std::optional<SecretBytes> data;
  bool found = false;
};

// Adds an item; status_duplicate_item when one with the same class, service and account
// exists. The value is sealed at rest; no passphrase is needed to add, except that the
// first add to a default keychain that does not exist yet asks the user to choose one.
Status item_add(const ItemQuery& query);
// Looks an item up. With return_data, the keychain's passphrase is asked for in a
// dialog (the item's own confirmation); `result` may be null when no result is wanted.
Status item_copy_matching(const ItemQuery& query, ItemResult* result);

// The keychain's questions to the user. The default source shows the dialogs; another
// source can stand in where no dialog is wanted (the keychain's own unit tests).
enum class PassphraseRequest { unlock, create };
using PassphraseSource = std::function<std::optional<SecretText>(PassphraseRequest request,
                                                                 std::string_view descriptor)>;
void set_passphrase_source(PassphraseSource source);

// Owner authentication for the current user, one evaluation per context.
class AuthContext {
 public:
  AuthContext();
  ~AuthContext();
  AuthContext(const AuthContext&) = delete;
  AuthContext& operator=(const AuthContext&) = delete;

  void set_cancel_title(std::string_view title);
  // Whether owner authentication can be evaluated at all: a dialog can be shown and an
  // authentication transaction starts for the current user.
  bool can_evaluate();
  // Starts the evaluation with `reason` shown to the user; `reply` runs once, on a thread
  // of the layer's choosing, with the outcome.
  void evaluate(std::string_view reason, std::function<void(bool approved)> reply);
  // Withdraws a prompt still on screen; later replies have no effect.
  void invalidate();

  // The layer's own bookkeeping, shared with its threads.
  struct State;

 private:
  std::shared_ptr<State> m_state;
};

// Makes the process's windows come to the front without a taskbar entry.
void bring_to_front();

enum class AlertResponse { first_button, second_button, closed };

// A message dialog with a hidden text field; the field's text is returned in `text` (and
// cleared in the dialog) whatever button closed it.
struct SecretAlert {
  std::string message;
  std::string informative;
  std::string first_button;
  std::string second_button;
  int field_width = 0;
  int field_height = 0;
};
AlertResponse run_secret_alert(const SecretAlert& alert, SecretText& text);

enum class PanelKind { files, directories };
// An open panel choosing one item of `kind`; the chosen path, or nothing on cancel.
std::optional<std::string> run_open_panel(std::string_view message, PanelKind kind);

}  // namespace platform
