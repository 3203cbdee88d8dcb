// The device signing key: Ed25519 (pure, RFC 8032) from the 32-byte seed the guard keeps.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/failure.h"

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// The public half of the key pair whose seed is `seed`. Fails with "invalid signing key"
// unless the seed is 32 bytes, and with "signing failed" when the library refuses.
Result<PublicKey> public_key(std::span<const std::uint8_t> seed);

// The signature of exactly `message` (no pre-hashing, no context). The library's copy of
// the seed is wiped when it is freed.
Result<Signature> sign(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> message);
