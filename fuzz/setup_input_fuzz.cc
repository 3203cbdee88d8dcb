// Arbitrary text through the setup request reader; whatever it accepts must read back the
// same from the array form of its values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/setup_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// An absent member becomes JSON null and a present one becomes its string, so absent and empty
// values stay distinct in the written text.
OrderedJson value(const std::optional<std::string>& member) {
  return member ? OrderedJson(*member) : OrderedJson();
}

// Places every Input member at a fixed position, so two inputs match exactly when their compact
// texts match. The admin token is copied out of its secret holder into plain text.
OrderedJson as_array(const Input& in) {
  const OrderedJson token =
      in.admin_token ? OrderedJson(std::string(in.admin_token->view())) : OrderedJson();
  const OrderedJson policy = in.policy ? policy_json(*in.policy) : OrderedJson();
  return OrderedJson::array({in.op, value(in.api), token, value(in.device_id), value(in.guard),
                             value(in.id), value(in.workspace), value(in.node), value(in.wrangler),
                             value(in.config_file), value(in.secret_id), policy});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = read_input({reinterpret_cast<const char*>(data), size});
  if (!input) return 0;
  const std::string written = compact(as_array(*input));
  // The array text itself goes back into read_input, so the reader must also accept this
  // positional form and give the same members; any difference traps.
  auto again = read_input(written);
  if (!again || compact(as_array(*again)) != written) __builtin_trap();
  return 0;
}
