/*
 * Checks a capability Policy in a fixed order: plain field bounds first, then canonical paths,
 * then the workspace and executable on disk with the executable's digest, the program name, the
 * pinned files, the node rule and finally the secret environment mapping. The first failing check
 * decides the result, and several checks share one message, such as "invalid policy" and
 * "executable hash or workspace mismatch".
 */
#include "cli/validate.h"

#include <sys/stat.h>

#include <string>

#include "cli/files.h"
#include "common/digest.h"
#include "common/utf8.h"

namespace {

enum class Canonical { yes, no };

// Resolves an absolute path; "no" when it is relative or resolves elsewhere (a symbolic link
// anywhere in it). Resolution failures are the operating system's.
Result<Canonical> check_canonical(const std::string& path) {
  // A relative path is refused without touching the file system.
  if (!path.starts_with('/')) return Canonical::no;
  const std::string resolved = TRY(canonical(path));
  // A path through a symbolic link or with ".." resolves to different components and so counts as
  // not canonical.
  return same_components(resolved, path) ? Canonical::yes : Canonical::no;
}

// Only an exact match of the last path component counts, so "python3.12" is not refused.
bool is_interpreter(std::string_view name) {
  static constexpr std::string_view interpreters[] = {
      "sh", "bash", "zsh", "dash", "env", "osascript", "python", "python3", "perl", "ruby"};
  for (std::string_view i : interpreters) {
    if (name == i) return true;
  }
  return false;
}

}  // namespace

Result<void> validate(const Policy& policy, std::string_view device_id) {
  const Failure invalid = error("invalid policy");
  if (policy.device_id != device_id) return invalid;
  if (!id(policy.id)) return invalid;
  // The timeout must lie in 1..300 seconds.
  if (policy.timeout_secs == 0 || policy.timeout_secs > 300) return invalid;
  if (policy.args.size() > 32) return invalid;
  for (const std::string& arg : policy.args) {
    if (arg.size() > 4096 || arg.find('\0') != std::string::npos) return invalid;
  }

  // A path that does not exist makes canonical() fail, and that operating-system error is returned
  // as it is.
  for (const std::string* path : {&policy.workspace, &policy.executable}) {
    if (TRY(check_canonical(*path)) == Canonical::no) {
      return error("policy paths must be canonical; symlinks denied");
    }
  }
  const Failure mismatch = error("executable hash or workspace mismatch");
  struct stat st {};
  if (::stat(policy.workspace.c_str(), &st) != 0) return last_os_error();
  if (!S_ISDIR(st.st_mode)) return mismatch;
  if (::stat(policy.executable.c_str(), &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return mismatch;
  // Digests are compared as exact strings, so a differently cased digest is a mismatch.
  if (TRY(hash(policy.executable)) != policy.executable_sha256) return mismatch;

  const std::string_view program = last_component(policy.executable);
  if (!valid_utf8(program)) return error("invalid executable");
  if (is_interpreter(program)) return error("general command interpreters are not capabilities");

  // The count is checked before any pinned file is resolved or hashed.
  if (policy.pinned_files.size() > 16) return error("too many pinned files");
  const Failure changed = error("pinned file changed");
  for (const auto& [path, digest] : policy.pinned_files) {
    if (TRY(check_canonical(path)) == Canonical::no) return changed;
    if (TRY(hash(path)) != digest) return changed;
  }

  if (program == "node") {
    if (policy.args.empty()) return error("node capability requires a pinned script");
    // The script must be exactly one of the pinned file paths, and those already passed the
    // canonical check above.
    if (!policy.pinned_files.contains(policy.args.front())) {
      return error("node script must be absolute and pinned");
    }
  }

  // Between one and sixteen secret mappings are accepted.
  if (policy.secret_env.empty() || policy.secret_env.size() > 16) {
    return error("invalid secret mapping");
  }
  for (const auto& [name, secret] : policy.secret_env) {
    if (!id(secret) || !env_name(name)) return error("unsafe secret environment mapping");
  }
  return {};
}
