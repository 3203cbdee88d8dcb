// SHA-256 digests as 64 lowercase hexadecimal digits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/failure.h"

// Digest of the file at `path` (symbolic links followed), read in fixed-size chunks.
// Fails with the operating system's error when the file cannot be opened or read.
Result<std::string> hash(const std::string& path);

// Digest of bytes in memory.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
inline std::string sha256_hex(std::string_view text) {
  return sha256_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string to_hex(std::span<const std::uint8_t> bytes);
