/*
 * Validates UTF-8 one sequence at a time. sequence_length reads the lead byte and narrows the
 * allowed range of the second byte, which shuts out overlong forms, surrogates and values past
 * U+10FFFF, then checks the remaining continuation bytes. check_utf8 reports the offset of the
 * first bad sequence, and valid_utf8 reduces that result to a bool.
 */
#include "common/utf8.h"

#include <cstdint>
#include <string>

namespace {

// Length of the well-formed sequence starting at text[i], or 0 when it is malformed.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // overlong
    if (b0 == 0xED) high = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;   // overlong
    if (b0 == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed, and this check also keeps the byte
  // reads below in range.
  if (i + length > text.size()) return 0;
  const std::uint8_t b1 = byte(i + 1);
  if (b1 < low || b1 > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

bool valid_utf8(std::string_view text) { return static_cast<bool>(check_utf8(text)); }

Result<void> check_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = sequence_length(text, i);
    if (length == 0) return error("invalid UTF-8 at byte " + std::to_string(i));
    i += length;
  }
  return {};
}
