// Base64 with the standard alphabet and "=" padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "common/secret.h"

std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view text) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Accepts only canonical text: padded to a multiple of four, standard symbols only, no
// whitespace, and no stray bits in the last symbol. Fails with a message naming the fault.
Result<SecretBytes> base64_decode(std::string_view text);
