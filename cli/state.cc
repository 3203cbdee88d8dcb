#include "cli/state.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "cli/files.h"
#include "common/digest.h"

namespace {

// config.json is a handful of short strings; anything near this size is not one.
constexpr std::size_t config_limit = 1 << 20;

const std::vector<std::string_view> config_fields = {"api", "deviceId", "guard",
                                                     "guardSha256", "cli", "cliSha256"};

Failure not_private() { return error("state directory must belong to current user"); }

// mkdir -p with the process's default permissions; an existing entry is left for the
// caller's check.
Result<void> make_directories(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;
    const std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return last_os_error();
  }
  return {};
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<void> private_dir(const std::string& path) {
  TRY(make_directories(path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_os_error();
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return not_private();
  if (::chmod(path.c_str(), 0700) != 0) return last_os_error();
  return {};
}

Result<Config> parse_config(std::string_view text) {
  const JsonDocument doc = TRY(parse_document(text));
  const RecordReader reader = TRY(RecordReader::open(doc, doc.root(), "Config", config_fields, 6));
  Config config;
  config.api = TRY(reader.string("api"));
  config.device_id = TRY(reader.string("deviceId"));
  config.guard = TRY(reader.string("guard"));
  config.guard_sha256 = TRY(reader.string("guardSha256"));
  config.cli = TRY(reader.string("cli"));
  config.cli_sha256 = TRY(reader.string("cliSha256"));
  return config;
}

Result<Config> config(const std::string& state_dir) {
  const std::string path = join_path(state_dir, "config.json");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_os_error();
  const auto safe = [](const struct stat& s) {
    return S_ISREG(s.st_mode) && s.st_uid == ::getuid() && (s.st_mode & 0077) == 0;
  };
  if (!safe(st)) return error("unsafe config permissions");
  // Read through a descriptor that is proven to be the file just checked, so a swap between
  // the check and the read is refused rather than read.
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return last_os_error();
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0) return last_os_error();
  if (!safe(opened) || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
    return error("unsafe config permissions");
  }
  const std::string text = TRY(read_bounded(file.fd, config_limit + 1));
  if (text.size() > config_limit) return error("config.json too large");
  return parse_config(text);
}

OrderedJson config_json(const Config& config) {
  OrderedJson out = OrderedJson::object();
  out["api"] = config.api;
  out["deviceId"] = config.device_id;
  out["guard"] = config.guard;
  out["guardSha256"] = config.guard_sha256;
  out["cli"] = config.cli;
  out["cliSha256"] = config.cli_sha256;
  return out;
}

Result<void> save_text(const std::string& path, std::string_view text) {
  // The content goes to a temporary name first and is linked into place only once it is
  // complete and on disk: a crash or a full disk must never leave a truncated config.json
  // or pending record under the final name. link() never replaces an existing entry, so
  // the file-exists failure stays. The temporary name does not end in ".json".
  unsigned char nonce[8];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return error("random source unavailable");
  const std::string dir = parent_of(path);
  const std::string temp = join_path(dir, "." + std::string(last_component(path)) + "." +
                                              to_hex(nonce) + ".tmp");
  {
    Fd file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (file.fd < 0) return last_os_error();
    Result<void> written = write_all(file.fd, text);
    if (written && ::fsync(file.fd) != 0) written = last_os_error();
    if (!written) {
      ::unlink(temp.c_str());
      return written;
    }
  }
  if (::link(temp.c_str(), path.c_str()) != 0) {
    const Failure failure = last_os_error();
    ::unlink(temp.c_str());
    return failure;
  }
  ::unlink(temp.c_str());
  Fd directory{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (directory.fd < 0) return last_os_error();
  if (::fsync(directory.fd) != 0) return last_os_error();
  return {};
}

Result<void> save(const std::string& path, const OrderedJson& value) {
  return save_text(path, pretty(value));
}

Result<void> save(const std::string& path, const Json& value) { return save_text(path, pretty(value)); }
