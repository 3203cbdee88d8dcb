// The HTTP(S) front of the control plane: cpp-httplib carrying requests to the Service,
// with bounded bodies and a JSON body on every answer, its own refusals included.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "control-plane/service.h"

namespace httplib {
class Server;
}

struct Listen {
  std::string host;  // without brackets
  int port = 0;
};

// "HOST:PORT" with an IPv6 host in brackets ("[::1]:8787"); port 0 asks for any free port.
// Fails with "invalid listen address".
Result<Listen> parse_listen(std::string_view text);

// True for "localhost", 127.0.0.0/8 and ::1.
bool loopback_host(std::string_view host);

struct TlsFiles {
  std::string cert;
  std::string key;
};

// Request bodies over this many bytes are refused with 413 before they are read.
inline constexpr std::size_t max_request_body = 1048576;

class HttpServer {
 public:
  // Plain HTTP without `tls`. Fails when the certificate or key cannot be loaded.
  static Result<std::unique_ptr<HttpServer>> create(Service& service,
                                                    const std::optional<TlsFiles>& tls);
  ~HttpServer();

  // Binds the address and returns the port bound.
  Result<int> bind(const Listen& listen);
  // Serves until stop() is called from another thread.
  Result<void> run();
  void stop();
  bool running() const;

 private:
  explicit HttpServer(std::unique_ptr<httplib::Server> server);
  std::unique_ptr<httplib::Server> m_server;
};
