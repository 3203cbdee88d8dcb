// The command line of mirvak-control-plane and the process around the server.
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "common/secret.h"
#include "control-plane/http_server.h"

struct Options {
  Listen listen;
  std::string db;
  std::string admin_token_file;
  std::optional<TlsFiles> tls;
};

// --listen HOST:PORT --db FILE --admin-token-file FILE [--tls-cert FILE --tls-key FILE],
// each exactly once. Plain HTTP is served only on a loopback address.
Result<Options> parse_options(std::span<const std::string_view> args);

// The admin token: the whole file with one final line break removed, at least 32 bytes.
Result<SecretText> read_admin_token(const std::string& path);

// Opens the database, binds, writes "listening on {url}\n" to `out` and serves until the
// process receives SIGINT or SIGTERM. The caller must have blocked both signals in every
// thread (see block_stop_signals) before calling.
Result<void> serve(const Options& options, std::ostream& out);

// Blocks SIGINT and SIGTERM for the calling thread and the threads it starts later, so
// that serve() can take them with sigwait.
void block_stop_signals();
