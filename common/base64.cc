#include "common/base64.h"

#include <openssl/evp.h>

namespace {

bool is_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (!bytes.empty()) {
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
  }
  return out;
}

Result<SecretBytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return error("invalid Base64 length");
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding may only fill the last one or two places.
      if (i + 2 < text.size() || text.size() - i > 2) return error("invalid Base64 padding");
      ++padding;
      continue;
    }
    if (padding > 0) return error("invalid Base64 padding");
    if (!is_symbol(c)) return error("invalid Base64 symbol at offset " + std::to_string(i));
  }
  SecretBytes out = SecretBytes::zeros(text.size() / 4 * 3);
  if (!text.empty()) {
    const int decoded = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (decoded < 0) return error("invalid Base64 text");
  }
  out.resize(out.size() - padding);
  // Stray bits in the last symbol decode to the same bytes as the canonical text, so the
  // only sure test is that encoding gives the input back.
  if (base64_encode(out.bytes()) != text) return error("invalid Base64 trailing bits");
  return out;
}
