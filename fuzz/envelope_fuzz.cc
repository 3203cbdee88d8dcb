// Arbitrary text through the Envelope reader, and every envelope it accepts through
// decryption under a fixed key: nothing may crash, and nothing forged may open.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto envelope = parse_envelope({reinterpret_cast<const char*>(data), size});
  if (!envelope) return 0;
  const std::string written = compact(envelope_json(*envelope));
  auto again = parse_envelope(written);
  if (!again || compact(envelope_json(*again)) != written) __builtin_trap();
  static const std::uint8_t key[32] = {1};
  if (decrypt(key, envelope->secret_id, envelope->device_id, *envelope)) __builtin_trap();
  return 0;
}
