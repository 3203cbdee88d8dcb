// Test fixtures for the guard bridge: small fake guard programs (shell scripts) pinned by
// digest like the real guard.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "cli/state.h"
#include "cli/test_support.h"
#include "common/digest.h"

// Writes `body` after a "#!/bin/sh" line as an executable at `path` and returns a Config
// that pins it (device "dev").
inline Config pin_fake_guard(const std::string& path, std::string_view body) {
  write_file(path, "#!/bin/sh\n" + std::string(body), 0755);
  Config config;
  config.api = "http://127.0.0.1:9";
  config.device_id = "dev";
  config.guard = path;
  const auto digest = hash(path);
  EXPECT_TRUE(digest.has_value());
  if (digest) config.guard_sha256 = *digest;
  return config;
}

// A guard that keeps its keys as files in `keys` (a directory of the test): "init-key"
// refuses an existing item, "read-key" hands out 32 bytes, "approve" approves. It stands
// in for the keychain wherever a test needs real keys.
inline std::string keychain_guard_script(const std::string& keys) {
  return "keys='" + keys + "'\n" +
         R"(case "$1" in
  init-key)
    [ -e "$keys/$2" ] && exit 1
    /usr/bin/head -c 32 /dev/urandom > "$keys/$2" || exit 1
    echo created ;;
  read-key)
    [ -f "$keys/$2" ] || exit 1
    /bin/cat "$keys/$2" ;;
  approve)
    echo approved ;;
  *) exit 1 ;;
esac
)";
}
