// Two-layer AES-256-GCM sealing of secrets: the value under a fresh data key, the data key
// under the device wrap key, both bound to the device and secret identifiers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/envelope.h"
#include "common/failure.h"
#include "common/secret.h"

// "QuelmVault/v1/secret:{device}:{secret}" as bytes.
std::string aad(std::string_view secret_id, std::string_view device_id);

struct Sealed {
  std::string nonce;       // Base64
  std::string ciphertext;  // Base64 of ciphertext and tag
};

// One AES-256-GCM encryption under a fresh random 12-byte nonce. "invalid key" unless the
// key is 32 bytes; "encryption failed" from the cipher or the random source.
Result<Sealed> seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                    std::string_view associated);

// The inverse of seal: the decoder's message for bad Base64, "invalid nonce", "invalid key",
// "envelope authentication failed".
Result<SecretBytes> open(std::span<const std::uint8_t> key, std::string_view nonce,
                         std::string_view ciphertext, std::string_view associated);

Result<Envelope> encrypt(std::span<const std::uint8_t> wrap_key, std::string_view secret_id,
                         std::string_view device_id, std::span<const std::uint8_t> value);

// "envelope binding mismatch" before anything is decoded when the version is not 1 or the
// identifiers differ.
Result<SecretBytes> decrypt(std::span<const std::uint8_t> wrap_key, std::string_view secret_id,
                            std::string_view device_id, const Envelope& envelope);
