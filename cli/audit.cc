/*
 * Keeps pending audit records as files in the audit subdirectory of the state directory and posts
 * them later. store_pending names each file after the lease id, which must be a plain path
 * component so the file stays inside that directory. sync_pending posts every .json file in turn
 * and unlinks each one only after its post succeeds. audit_sync first opens an authenticated
 * session and then runs that sync.
 */
#include "cli/audit.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "cli/cloud.h"
#include "cli/files.h"
#include "cli/state.h"
#include "cli/wire.h"

namespace {

// A pending record is three short members; the control plane's own body limit is 1 MiB.
constexpr std::size_t pending_limit = 1 << 20;

// Refuses empty names, "." and "..", and any name with a slash or a NUL, so an id such as ../x
// cannot name a file outside the audit directory.
bool plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

Result<std::string> lease_id(const Json& lease_answer) {
  const std::string id = TRY(string_field(lease_answer, "id"));
  if (!plain_component(id)) return error("invalid protocol field");
  return id;
}

Result<std::string> store_pending(const std::string& state_dir, const Json& lease_answer,
                                  const Json& record) {
  const std::string dir = join_path(state_dir, "audit");
  TRY(private_dir(dir));
  const std::string id = TRY(lease_id(lease_answer));
  const std::string path = join_path(dir, id + ".json");
  TRY(save(path, record));
  return path;
}

Result<void> post_audit(const Cloud& cloud, const Json& record) {
  TRY(cloud.request("POST", "/v1/audit", record));
  return {};
}

// a.json matches, while .json (dot at position 0) and a.json.tmp do not.
bool pending_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "json";
}

Result<void> sync_pending(const std::string& state_dir, const Cloud& cloud) {
  const std::string dir = join_path(state_dir, "audit");
  TRY(private_dir(dir));
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
  if (!listing) return last_os_error();
  for (;;) {
    // readdir returns null both at the end of the listing and on an error; errno, cleared first,
    // tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return last_os_error();
      return {};
    }
    const std::string name = entry->d_name;
    if (!pending_name(name)) continue;
    const std::string path = join_path(dir, name);
    const std::string text = TRY(read_file(path, pending_limit, "pending audit record"));
    const Json record = TRY(parse_json(text));
    // The first failure stops the sync. Records already posted are gone, and the rest stay for the
    // next sync.
    TRY(post_audit(cloud, record));
    if (::unlink(path.c_str()) != 0) return last_os_error();
  }
}

Result<void> audit_sync(const std::string& state_dir, const Config& config, std::ostream& out) {
  // The session comes first: without one nothing is read or removed.
  const Cloud cloud = TRY(Cloud::authenticated(config));
  TRY(sync_pending(state_dir, cloud));
  out << "Pending audits synchronized.\n";
  return {};
}
