#include "common/base64.h"

#include <array>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t not_a_symbol = 0xff;

constexpr std::array<std::uint8_t, 256> symbol_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(not_a_symbol);
  for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = i;
  return values;
}

constexpr std::array<std::uint8_t, 256> values = symbol_values();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(alphabet[group >> 18]);
    out.push_back(alphabet[(group >> 12) & 0x3f]);
    out.push_back(alphabet[(group >> 6) & 0x3f]);
    out.push_back(alphabet[group & 0x3f]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(alphabet[group >> 18]);
    out.push_back(alphabet[(group >> 12) & 0x3f]);
    out.push_back(rest == 2 ? alphabet[(group >> 6) & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

Result<SecretBytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return error("invalid Base64 length");
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = text.size() - padding;
  for (std::size_t i = 0; i < symbols; ++i) {
    if (values[static_cast<unsigned char>(text[i])] != not_a_symbol) continue;
    // An "=" before the last two places is padding in the wrong place, not a stray symbol.
    if (text[i] == '=') return error("invalid Base64 padding");
    return error("invalid Base64 symbol at offset " + std::to_string(i));
  }
  // The last symbol before padding carries bits that fall off the end of the data; a
  // canonical encoder writes them as zeros, and any other value would give a second text
  // for the same bytes.
  if (padding > 0) {
    const std::uint8_t last = values[static_cast<unsigned char>(text[symbols - 1])];
    if ((last & (padding == 2 ? 0x0f : 0x03)) != 0) return error("invalid Base64 trailing bits");
  }

  SecretBytes out = SecretBytes::with_capacity(text.size() / 4 * 3 - padding);
  std::uint32_t group = 0;
  std::size_t bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    group = (group << 6 | values[static_cast<unsigned char>(text[i])]) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(group >> bits));
    }
  }
  secure_wipe(&group, sizeof group);
  return out;
}
