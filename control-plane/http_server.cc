/*
 * Wraps a cpp-httplib server, plain or TLS, that sends every request on any path to
 * Service::handle and writes back the status and JSON body it returns. parse_listen and
 * loopback_host check the address before any socket exists. create sets the thread pool, the
 * keep-alive and body limits, the routes and the error handlers. bind must come before run, which
 * blocks in listen_after_bind until stop is called from another thread.
 */
#include "control-plane/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <charconv>

namespace {

// Every connection holds one thread while it is kept alive.
constexpr std::size_t worker_threads = 64;
// Number of requests served on one connection before the library closes it.
constexpr std::size_t keep_alive_requests = 10000;

void answer(httplib::Response& response, const ServiceAnswer& answer) {
  response.status = answer.status;
  response.set_content(answer.body, "application/json");
}

// Opens and closes the file only so that a missing or unreadable certificate or key fails with the
// OS error, rather than only with the generic TLS message below.
Result<void> readable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  ::close(fd);
  return {};
}

}  // namespace

Result<Listen> parse_listen(std::string_view text) {
  // The last colon splits host from port, so "[::1]:8787" gives host "[::1]" and port "8787"; no
  // colon at all, or a colon at the very start (an empty host), is refused.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return error("invalid listen address");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  // Brackets must come as a pair and are stripped, and any bracket still left inside the host
  // afterwards is refused.
  if (host.starts_with('[') != host.ends_with(']')) return error("invalid listen address");
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) {
    return error("invalid listen address");
  }
  // A bare IPv6 address needs its brackets, or the last colon would be taken for the port's.
  if (!text.starts_with('[') && host.find(':') != std::string_view::npos) {
    return error("invalid listen address");
  }
  int port = -1;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars must consume the whole port text, so "80x" stops early and fails, an empty port
  // fails too, and values above 65535 are refused.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return error("invalid listen address");
  }
  return Listen{std::string(host), port};
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr address{};
  return ::inet_pton(AF_INET, std::string(host).c_str(), &address) == 1 &&
         (ntohl(address.s_addr) >> 24) == 127;
}

HttpServer::HttpServer(std::unique_ptr<httplib::Server> server) : m_server(std::move(server)) {}
HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::create(Service& service,
                                                       const std::optional<TlsFiles>& tls) {
  std::unique_ptr<httplib::Server> server;
  if (tls) {
    TRY(readable(tls->cert));
    TRY(readable(tls->key));
    auto secure = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
    if (!secure->is_valid()) return error("TLS certificate and key cannot be used");
    server = std::move(secure);
  } else {
    server = std::make_unique<httplib::Server>();
  }

  // Replaces the library's default task queue so that the pool size comes from worker_threads.
  server->new_task_queue = [] { return new httplib::ThreadPool(worker_threads); };
  server->set_keep_alive_max_count(keep_alive_requests);
  server->set_payload_max_length(max_request_body);
  server->set_tcp_nodelay(true);

  auto handler = [&service](const httplib::Request& request, httplib::Response& response) {
    ServiceRequest forwarded;
    forwarded.method = request.method;
    forwarded.path = request.path;
    forwarded.body = request.body;
    // Every Authorization header is forwarded, not only the first, so the service can refuse a
    // request that carries more than one.
    const auto [first, last] = request.headers.equal_range("Authorization");
    for (auto it = first; it != last; ++it) forwarded.authorization.push_back(it->second);
    answer(response, service.handle(forwarded));
  };
  // The same handler takes every path for each method, so routing and the 404 and 405 answers come
  // from the service.
  const std::string every_path = ".*";
  server->Get(every_path, handler);
  server->Post(every_path, handler);
  server->Put(every_path, handler);
  server->Patch(every_path, handler);
  server->Delete(every_path, handler);
  server->Options(every_path, handler);

  // The library's own refusals (no route, body too large, bad request line) get a JSON
  // body too; answers of the service already have theirs.
  server->set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (response.body.empty()) answer(response, status_answer(response.status));
  });
  server->set_exception_handler([](const httplib::Request&, httplib::Response& response,
                                   std::exception_ptr) { answer(response, status_answer(500)); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(server)));
}

Result<int> HttpServer::bind(const Listen& listen) {
  // Port 0 lets the library pick a free port, and the number it picked is returned so the caller
  // can print it.
  const int port = listen.port == 0
                       ? m_server->bind_to_any_port(listen.host)
                       : (m_server->bind_to_port(listen.host, listen.port) ? listen.port : -1);
  if (port < 0)
    return error("cannot listen on " + listen.host + " port " + std::to_string(listen.port));
  return port;
}

Result<void> HttpServer::run() {
  if (!m_server->listen_after_bind()) return error("the server stopped listening");
  return {};
}

void HttpServer::stop() {
  m_server->stop();
}

bool HttpServer::running() const {
  return m_server->is_running();
}
