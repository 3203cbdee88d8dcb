/*
 * Turns the command line into Options, reads the admin token and runs the server process. serve
 * reads the token, opens the SQLite store, creates and binds the server, prints its URL and runs
 * it. Meanwhile a second thread waits in sigwait for SIGINT or SIGTERM and then stops the server.
 * Both signals must already be blocked, which block_stop_signals does at startup, or they would
 * end the process instead of reaching sigwait.
 */
#include "control-plane/options.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

#include "control-plane/sqlite_store.h"

namespace {

constexpr std::string_view usage =
    "usage: mirvak-control-plane --listen HOST:PORT --db FILE --admin-token-file FILE "
    "[--tls-cert FILE --tls-key FILE]";
constexpr std::size_t max_token_file = 4096;

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Result<Options> parse_options(std::span<const std::string_view> args) {
  const std::vector<std::string_view> known = {"--listen", "--db", "--admin-token-file",
                                               "--tls-cert", "--tls-key"};
  std::map<std::string_view, std::string> given;
  // Arguments are read in pairs, and an unknown flag, a flag with no value after it, or a flag
  // given twice all give the usage text.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (std::find(known.begin(), known.end(), args[i]) == known.end() || i + 1 >= args.size() ||
        given.contains(args[i])) {
      return error(usage);
    }
    given[args[i]] = std::string(args[i + 1]);
  }
  if (!given.contains("--listen") || !given.contains("--db") ||
      !given.contains("--admin-token-file")) {
    return error(usage);
  }
  Options options;
  options.listen = TRY(parse_listen(given["--listen"]));
  options.db = given["--db"];
  options.admin_token_file = given["--admin-token-file"];
  if (given.contains("--tls-cert") != given.contains("--tls-key")) {
    return error("--tls-cert and --tls-key go together");
  }
  if (given.contains("--tls-cert")) {
    options.tls = TlsFiles{given["--tls-cert"], given["--tls-key"]};
  } else if (!loopback_host(options.listen.host)) {
    // Clients refuse plain HTTP anywhere else, and tokens must not cross a network in clear.
    return error("plain HTTP is served only on a loopback address; give --tls-cert and --tls-key");
  }
  return options;
}

Result<SecretText> read_admin_token(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  // One byte past the limit is reserved, so an oversized file is noticed without the buffer
  // reallocating; the loop stops once more than 4096 bytes are held.
  SecretText token = SecretText::with_capacity(max_token_file + 1);
  char chunk[512];
  while (token.size() <= max_token_file) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const Failure failure = last_os_error();
      ::close(fd);
      // The stack chunk held token bytes, so it is wiped on this path as well as on the normal one
      // below.
      secure_wipe(chunk, sizeof chunk);
      return failure;
    }
    if (n == 0) break;
    token.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  secure_wipe(chunk, sizeof chunk);
  if (token.size() > max_token_file) return error("admin token file too large");
  // Only one line break is removed: "...\r\n" loses both bytes, while "...\n\n" keeps one newline
  // in the token.
  if (token.view().ends_with('\n')) token.resize(token.size() - 1);
  if (token.view().ends_with('\r')) token.resize(token.size() - 1);
  if (token.size() < min_admin_token) return error("admin token must be at least 32 bytes");
  return token;
}

void block_stop_signals() {
  const sigset_t set = stop_signals();
  // The mask is inherited by threads created afterwards, including the server's worker threads and
  // the stopper thread.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<void> serve(const Options& options, std::ostream& out) {
  ServiceSettings settings;
  settings.admin_token = TRY(read_admin_token(options.admin_token_file));
  const std::unique_ptr<Store> store = TRY(open_sqlite_store(options.db));
  Service service(*store, std::move(settings));
  const std::unique_ptr<HttpServer> server = TRY(HttpServer::create(service, options.tls));
  const int port = TRY(server->bind(options.listen));

  const std::string host = options.listen.host.find(':') != std::string::npos
                               ? "[" + options.listen.host + "]"
                               : options.listen.host;
  out << "listening on " << (options.tls ? "https" : "http") << "://" << host << ":" << port << "\n"
      << std::flush;

  // Waits for SIGINT or SIGTERM, which every thread has blocked, then stops the server so that
  // run() returns.
  std::thread stopper([&server] {
    const sigset_t set = stop_signals();
    int signal = 0;
    sigwait(&set, &signal);
    server->stop();
  });
  const Result<void> served = server->run();
  if (!served) {
    // Wake the waiting thread so it can end.
    ::kill(::getpid(), SIGTERM);
  }
  // Joined on both paths: after a signal the thread has already stopped the server, and after a
  // failed run the SIGTERM just sent wakes it.
  stopper.join();
  return served;
}
