// The Envelope record: one secret sealed under a fresh data key wrapped by the device
// wrap key. The cryptography lives in cli/envelope.h; this is the record and its JSON form,
// shared with the control plane.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "common/json.h"

struct Envelope {
  std::uint8_t version = 1;
  std::string secret_id;
  std::string device_id;
  std::string nonce;        // Base64 of 12 bytes
  std::string ciphertext;   // Base64 of ciphertext followed by the 16-byte tag
  std::string wrap_nonce;   // Base64 of 12 bytes
  std::string wrapped_key;  // Base64 of the 32-byte data key followed by its tag
};

// Reads the seven members strictly (or the array of seven values); `version` must be an
// integer from 0 to 255.
Result<Envelope> read_envelope(const JsonDocument& doc, const JsonNode& node);
Result<Envelope> parse_envelope(std::string_view text);

// Declared member order.
OrderedJson envelope_json(const Envelope& envelope);
// Keys sorted, for request bodies.
Json envelope_value(const Envelope& envelope);
