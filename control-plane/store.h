// Storage of the control plane behind one small interface, so that the service logic does
// not care whether the rows live in SQLite on one machine or in a shared database.
//
// Every operation is atomic on its own; the ones that check and change several rows
// (registering a device, consuming a lease, recording an audit) decide their outcome inside
// one transaction and report it as a value, so two requests racing for the same lease can
// never both win.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/failure.h"

struct StoredChallenge {
  std::string id;
  std::string device_id;
  std::string message;
  std::int64_t expires = 0;
};

struct StoredCapability {
  std::string id;
  std::string revision;
  std::string document;  // the policy with its revision, compact, in declared member order
};

struct StoredLease {
  std::string id;
  std::string device_id;
  std::string capability_id;
  std::string revision;
  std::int64_t expires = 0;
};

struct DeviceSummary {
  std::string id;
  std::vector<std::string> capabilities;
  std::vector<std::string> secrets;
};

enum class Registration { created, unchanged, key_mismatch };

enum class Admission { admitted, over_limit };

struct Consumption {
  enum class Outcome { released, not_found, used, expired, revision_mismatch, secret_missing };
  Outcome outcome = Outcome::not_found;
  // For `released`: secret id -> envelope (compact, declared member order), by secret id.
  std::vector<std::pair<std::string, std::string>> envelopes;
};

enum class AuditOutcome { recorded, repeated, not_found, not_consumed, conflict };

class Store {
 public:
  virtual ~Store() = default;

  // A known id with the same key is `unchanged`; with another key `key_mismatch`, and the
  // stored key stays.
  virtual Result<Registration> add_device(const std::string& id, const std::string& public_key) = 0;
  // The device's Base64 public key, or nullopt for an unknown device.
  virtual Result<std::optional<std::string>> device_key(const std::string& id) = 0;

  // Creates or replaces the secret's envelope.
  virtual Result<void> put_secret(const std::string& device_id, const std::string& id,
                                  const std::string& envelope) = 0;
  // Creates or replaces the capability.
  virtual Result<void> put_capability(const std::string& device_id,
                                      const StoredCapability& capability) = 0;
  virtual Result<std::optional<StoredCapability>> capability(const std::string& device_id,
                                                             const std::string& id) = 0;
  // The device's capabilities, by id.
  virtual Result<std::vector<StoredCapability>> capabilities(const std::string& device_id) = 0;
  // Every device with the ids of its capabilities and secrets, all by id.
  virtual Result<std::vector<DeviceSummary>> overview() = 0;

  // Adds a challenge unless its device already has `limit` live ones; drops expired ones.
  virtual Result<Admission> add_challenge(const StoredChallenge& challenge, std::int64_t now,
                                          std::size_t limit) = 0;
  // Removes the challenge and returns it (live or expired): each one is answered once.
  virtual Result<std::optional<StoredChallenge>> take_challenge(const std::string& id) = 0;

  // Stores a session by the digest of its token; drops expired sessions.
  virtual Result<void> add_session(const std::string& token_digest, const std::string& device_id,
                                   std::int64_t expires, std::int64_t now) = 0;
  // The device of a session that is still live at `now`.
  virtual Result<std::optional<std::string>> session_device(const std::string& token_digest,
                                                            std::int64_t now) = 0;

  // Adds a lease unless its device already has `limit` live unconsumed ones; drops expired
  // unconsumed leases.
  virtual Result<Admission> add_lease(const StoredLease& lease, std::int64_t now,
                                      std::size_t limit) = 0;
  // Releases the envelopes of `secret_ids` for the device's lease on the capability, once:
  // the lease must be unconsumed and live, taken at `revision`, the capability must still
  // be at `revision`, and every secret must exist. Only `released` marks the lease used.
  virtual Result<Consumption> consume(const std::string& lease_id, const std::string& device_id,
                                      const std::string& capability_id, const std::string& revision,
                                      const std::vector<std::string>& secret_ids,
                                      std::int64_t now) = 0;
  // Keeps the audit record of a consumed lease of the device; the same record again is
  // `repeated`, another one `conflict`.
  virtual Result<AuditOutcome> record_audit(const std::string& lease_id,
                                            const std::string& device_id,
                                            const std::string& record) = 0;
};
