// The control plane's endpoints, independent of the HTTP server that carries them: one
// request in (method, path, the Authorization header values, body), one JSON answer out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"
#include "control-plane/store.h"

struct ServiceSettings {
  SecretText admin_token;
  // A challenge must outlive the device's approval prompt (up to 95 seconds) before it
  // is signed.
  std::int64_t challenge_lifetime = 120;
  // A session must outlive one whole capability run, from the policy fetch through two
  // approvals and the program's own time limit (up to 300 seconds) to its audit record.
  std::int64_t session_lifetime = 900;
  // The lease is consumed right after it is taken.
  std::int64_t lease_lifetime = 60;
  // Live challenges and open leases per device.
  std::size_t challenge_limit = 16;
  std::size_t lease_limit = 16;
};

struct ServiceRequest {
  std::string_view method;
  std::string_view path;
  std::vector<std::string_view> authorization;  // every Authorization header value
  std::string_view body;
};

struct ServiceAnswer {
  int status = 200;
  std::string body;  // always one JSON text
};

// Seconds since the epoch.
using Clock = std::function<std::int64_t()>;
std::int64_t system_seconds();

// Admin tokens shorter than this are refused wherever one is configured.
inline constexpr std::size_t min_admin_token = 32;

class Service {
 public:
  Service(Store& store, ServiceSettings settings, Clock clock = system_seconds);

  // Never fails: refusals and storage failures are answers with an {"error": code} body.
  ServiceAnswer handle(const ServiceRequest& request);

 private:
  ServiceAnswer route(const ServiceRequest& request);

  Store& m_store;
  ServiceSettings m_settings;
  Clock m_clock;
};

// The answer for an error status that the HTTP layer produced itself (unknown route, body
// over the limit, malformed request line).
ServiceAnswer status_answer(int status);
