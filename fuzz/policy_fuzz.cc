// Arbitrary text through the JSON parser and the Policy reader; whatever reads back must
// write out and read again to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = parse_document({reinterpret_cast<const char*>(data), size});
  if (!doc) return 0;
  auto policy = read_policy(*doc, doc->root());
  if (!policy) return 0;
  const std::string written = pretty(policy_json(*policy));
  auto again = parse_policy(written);
  if (!again || pretty(policy_json(*again)) != written) __builtin_trap();
  return 0;
}
