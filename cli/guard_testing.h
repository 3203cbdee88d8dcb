// Test fixtures for the guard bridge: a temporary directory and small fake guard programs
// (shell scripts) pinned by digest like the real guard.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "cli/state.h"
#include "common/digest.h"

class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/mirvak-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    m_path = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }

  const std::string& path() const { return m_path; }
  std::string operator/(std::string_view name) const { return m_path + "/" + std::string(name); }

 private:
  std::string m_path;
};

inline void write_text(const std::string& path, std::string_view text, mode_t mode = 0644) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  ASSERT_TRUE(out) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `body` after a "#!/bin/sh" line as an executable at `path` and returns a Config
// that pins it (device "dev").
inline Config pin_fake_guard(const std::string& path, std::string_view body) {
  write_text(path, "#!/bin/sh\n" + std::string(body), 0755);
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
