// The root certificates the control-plane client trusts, built into the program.
#pragma once

#include <string_view>

// PEM text of the public web roots (Debian's copy of the Mozilla root set at build time).
std::string_view public_roots();
