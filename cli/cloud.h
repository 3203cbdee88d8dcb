// The control-plane client: one base address, one bearer credential, and HTTPS requests
// that carry JSON both ways under fixed limits.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "common/json.h"
#include "common/secret.h"

struct Config;

class Cloud {
 public:
  // Validates the address (https, or http on a loopback host; an origin without
  // credentials, query, fragment or path) and builds the client. An empty credential makes
  // an unauthenticated client. (`new` is reserved in C++, hence `create`.)
  static Result<Cloud> create(std::string_view address, SecretText credential);

  // A client carrying a fresh device session: challenge, signature by the device signing
  // key through the guard, session token.
  static Result<Cloud> authenticated(const Config& config);

  Cloud(Cloud&&) noexcept;
  Cloud& operator=(Cloud&&) noexcept;
  ~Cloud();

  // "GET" or "POST" of base address + path, with an optional JSON body (sent compact with
  // sorted keys). Returns the parsed success answer.
  Result<JsonDocument> request(std::string_view method, std::string_view path,
                               const std::optional<Json>& body = std::nullopt) const;

  const std::string& base() const { return m_base; }

 private:
  struct Handle;
  Cloud(std::string base, SecretText credential, std::unique_ptr<Handle> handle);

  std::string m_base;
  SecretText m_credential;
  std::unique_ptr<Handle> m_handle;
};
