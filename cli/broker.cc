#include "cli/broker.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "cli/cloud.h"
#include "cli/files.h"
#include "cli/peer.h"
#include "cli/run_pipeline.h"
#include "cli/state.h"
#include "cli/wire.h"

namespace {

Failure unsafe_socket() {
  return error("broker socket already exists or is unsafe");
}

// Whatever is at the socket path must be our own dead socket; it is removed only once a
// connection to it has failed.
Result<void> clear_stale(const std::string& path) {
  struct stat followed {};
  if (::stat(path.c_str(), &followed) != 0) return {};
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return last_os_error();
  if (!S_ISSOCK(own.st_mode) || own.st_uid != ::getuid()) return unsafe_socket();
  if (connect_socket(path)) return unsafe_socket();
  if (::unlink(path.c_str()) != 0) return last_os_error();
  return {};
}

Result<UniqueFd> listen_at(const std::string& path) {
  const sockaddr_un address = TRY(socket_address(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return last_os_error();
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return last_os_error();
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return last_os_error();
  if (::chmod(path.c_str(), 0600) != 0) return last_os_error();
  return fd;
}

Json answer(const Result<Json>& result) {
  if (result) return Json{{"ok", true}, {"result", *result}};
  return Json{{"error", result.error().message}, {"ok", false}};
}

}  // namespace

Result<Json> dispatch(const std::string& state_dir, const Config& config, const Json& request) {
  const std::string op = TRY(string_field(request, "op"));
  if (op == "capabilities") {
    const Cloud cloud = TRY(Cloud::authenticated(config));
    return TRY(cloud.request("GET", "/v1/capabilities")).to_json();
  }
  if (op == "run") return run_capability(config, state_dir, request);
  return error("unknown broker operation");
}

Result<Json> handle_connection(int fd, const std::string& state_dir, const Config& config) {
  TRY(peer(fd, config));
  const Json request = TRY(read_frame(fd));
  return dispatch(state_dir, config, request);
}

Result<void> broker(const std::string& state_dir, const Config& config, std::ostream& err) {
  TRY(private_dir(join_path(state_dir, "run")));
  const std::string path = TRY(socket_path(state_dir));
  TRY(clear_stale(path));
  const UniqueFd listener = TRY(listen_at(path));
  err << "Broker listening on " << path << "\n";
  err.flush();

  for (;;) {
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    TRY(set_receive_limit(connection.get(), connection_limit));
    TRY(set_send_limit(connection.get(), connection_limit));
    const Result<Json> result = [&]() -> Result<Json> {
      // The last line of defence for "one connection never ends the broker": a library
      // exception (memory exhausted, say) becomes that connection's failure.
      try {
        return handle_connection(connection.get(), state_dir, config);
      } catch (const std::exception& caught) {
        return error(caught.what());
      }
    }();
    // The client may be gone (Ctrl-C during an approval, a refused peer that closed): the
    // answer is best effort, and send_all never raises SIGPIPE, so the broker serves on.
    (void)send_all(connection.get(), compact(answer(result)) + "\n");
  }
}
