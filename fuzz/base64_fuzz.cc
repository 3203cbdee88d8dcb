// The decoder takes only canonical text, so whatever it accepts must encode back to the
// same text; and whatever is encoded must decode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = base64_decode(text); decoded && base64_encode(decoded->bytes()) != text) {
    __builtin_trap();
  }
  auto round = base64_decode(base64_encode({data, size}));
  if (!round || !round->equals({data, size})) __builtin_trap();
  return 0;
}
