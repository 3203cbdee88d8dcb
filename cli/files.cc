/*
 * Path and descriptor helpers: components splits a path into its non-empty names and backs every
 * purely textual comparison, canonical asks the system to resolve links, and read_bounded and
 * read_file read with a byte limit. The descriptor read_file opens is closed on every return by
 * FdCloser.
 */
#include "cli/files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace {

// Splits on runs of slashes and drops empty names, so "/a//b/" gives {"a","b"}; "." and ".." stay
// as written and a leading slash is lost.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i > start) parts.push_back(path.substr(start, i - start));
  }
  return parts;
}

// Closes its descriptor when the scope ends; a negative value is left alone.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> canonical(const std::string& path) {
  // realpath with a null buffer allocates the result, and the unique_ptr hands it to free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return last_os_error();
  return std::string(resolved.get());
}

bool same_components(std::string_view a, std::string_view b) {
  // Needed because components drops the leading slash, so "/a" and "a" would otherwise compare
  // equal.
  if (a.starts_with('/') != b.starts_with('/')) return false;
  return components(a) == components(b);
}

bool inside_dir(std::string_view path, std::string_view dir) {
  const auto inner = components(path);
  const auto outer = components(dir);
  // The strict size check means a directory is not inside itself.
  return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

std::string_view last_component(std::string_view path) {
  const auto parts = components(path);
  return parts.empty() ? std::string_view() : parts.back();
}

Result<std::string> read_bounded(int fd, std::size_t limit) {
  std::string out;
  char buffer[65536];
  while (out.size() < limit) {
    // Each read is capped by what the limit still allows, so nothing past it is read: with a limit
    // of 70000, the first read asks for 65536 and the second for 4464.
    const std::size_t want = std::min(sizeof buffer, limit - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_file(const std::string& path, std::size_t limit, std::string_view what) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  FdCloser closer{fd};
  // One byte past the limit is read to detect excess: with a limit of 10, an 11-byte file yields
  // 11 bytes and fails, while a 10-byte file passes.
  std::string content = TRY(read_bounded(fd, limit + 1));
  if (content.size() > limit) return error(std::string(what) + " too large");
  return content;
}

Result<std::string> current_directory() {
  std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
  if (!cwd) return last_os_error();
  return std::string(cwd.get());
}

Result<std::string> self_executable() {
  return canonical("/proc/self/exe");
}

std::string join_path(std::string_view dir, std::string_view name) {
  // A slash is added only when missing: "/a/" and "c" give "/a/c", and "" and "c" give "/c".
  std::string out(dir);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}
