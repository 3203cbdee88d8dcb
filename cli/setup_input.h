// The request of the setup back end: one strict record with twelve members, of which only
// `op` is required. Which operation needs which member is the operation's business.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/failure.h"
#include "common/policy.h"
#include "common/secret.h"

struct Input {
  std::string op;
  std::optional<std::string> api;
  std::optional<SecretText> admin_token;
  std::optional<std::string> device_id;
  std::optional<std::string> guard;
  std::optional<std::string> id;
  std::optional<std::string> workspace;
  std::optional<std::string> node;
  std::optional<std::string> wrangler;
  std::optional<std::string> config_file;
  std::optional<std::string> secret_id;
  std::optional<Policy> policy;
};

// Reads one request: an object with the twelve members (unknown and repeated members
// refused by the reader, null read as absent, every present member of its type, `policy` a
// valid Policy document), or an array of exactly twelve values in the same order. Fails with
// the JSON reader's message.
Result<Input> read_input(std::string_view text);

// The value of a member the operation needs, or "missing setup field".
template <class T>
Result<T> required(const std::optional<T>& member) {
  if (!member) return error("missing setup field");
  return *member;
}

// The same for members that only move (the admin token).
template <class T>
Result<T> required(std::optional<T>&& member) {
  if (!member) return error("missing setup field");
  return std::move(*member);
}
