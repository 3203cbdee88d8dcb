#include "common/base64.h"

#include <openssl/evp.h>

namespace {

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (!bytes.empty()) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                    static_cast<int>(bytes.size()));
  }
  return out;
}

Result<SecretBytes> base64_decode(std::string_view text) {
  // OpenSSL's block decoder is lenient (it skips whitespace and ignores stray bits), so the
  // canonical form is checked here first.
  if (text.size() % 4 != 0) return error("invalid Base64 length");
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = text.size() - padding;
  for (std::size_t i = 0; i < symbols; ++i) {
    if (symbol_value(text[i]) >= 0) continue;
    // An "=" before the last two places is padding in the wrong place, not a stray symbol.
    if (text[i] == '=') return error("invalid Base64 padding");
    return error("invalid Base64 symbol at offset " + std::to_string(i));
  }
  // The last symbol before padding carries bits past the end of the data; a canonical
  // encoder writes them as zeros, and any other value would give a second text for the
  // same bytes.
  if (padding > 0 && (symbol_value(text[symbols - 1]) & (padding == 2 ? 0x0f : 0x03)) != 0) {
    return error("invalid Base64 trailing bits");
  }

  SecretBytes out = SecretBytes::zeros(text.size() / 4 * 3);
  if (!text.empty() &&
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size())) < 0) {
    return error("invalid Base64 text");
  }
  // The block decoder counts padding as zero bytes.
  out.resize(out.size() - padding);
  return out;
}
