#include "cli/cloud.h"

#include <curl/curl.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "cli/test_support.h"
#include "common/testing.h"

namespace {

// Lets tests pass plain literals wherever create needs a SecretText.
SecretText text(std::string_view value) {
  return SecretText::copy_of(value);
}

// One canned answer for every request, and a record of the requests that came in.
struct Canned {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  // Extra response headers, such as the Location header of the redirect test.
  httplib::Headers headers;
};

// Keeps the default JSON content type and adds no extra headers.
Canned reply(int status, std::string body) {
  Canned canned;
  canned.status = status;
  canned.body = std::move(body);
  return canned;
}

// One request as the server received it; tests count headers here to prove a header was sent once
// or not at all.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
};

class FakeControlPlane {
 public:
  explicit FakeControlPlane(
      std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : m_server(std::move(server)) {
    // The handler runs on the server thread while tests call answer and seen from the test thread,
    // so both sides take m_mutex.
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(m_mutex);
      m_seen.push_back({request.method, request.path, request.body, request.headers});
      response.status = m_canned.status;
      for (const auto& [name, value] : m_canned.headers) response.set_header(name, value);
      // An empty canned body sets no content at all, which is how the NoBody and 204 cases send
      // nothing.
      if (!m_canned.body.empty()) response.set_content(m_canned.body, m_canned.content_type);
    };
    // Only GET and POST are routed, and ".*" sends every path of either method to the same
    // handler.
    m_server->Get(".*", handler);
    m_server->Post(".*", handler);
    // Binding before listening fixes the port, so origin() is correct before the server thread
    // starts.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    // The wait after starting the thread keeps a test's first request from racing the server's
    // start.
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop must come before join, because listen_after_bind only returns once the server is stopped.
  ~FakeControlPlane() {
    m_server->stop();
    m_thread.join();
  }

  void answer(Canned canned) {
    std::lock_guard lock(m_mutex);
    m_canned = std::move(canned);
  }
  // Returns a copy made under the lock, so callers can read it while the server keeps recording.
  std::vector<Seen> seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }
  // The scheme is a parameter so the TLS fixture can ask for an https origin on the same port.
  std::string origin(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port);
  }

 private:
  // Held through a pointer so SelfSignedServer can pass in an SSLServer instead of a plain server.
  std::unique_ptr<httplib::Server> m_server;
  std::mutex m_mutex;
  Canned m_canned;
  std::vector<Seen> m_seen;
  int m_port = 0;
  std::thread m_thread;
};

// Records a test failure when create refuses the address; the default empty credential gives an
// unauthenticated client.
Cloud client(const std::string& address, std::string_view credential = "") {
  Result<Cloud> cloud = Cloud::create(address, text(credential));
  EXPECT_THAT(cloud, IsOk());
  return std::move(*cloud);
}

struct AddressCase {
  std::string name;
  std::string address;
  std::string failure;  // empty: accepted
};

void PrintTo(const AddressCase& c, std::ostream* os) {
  *os << c.name;
}

class CloudAddress : public testing::TestWithParam<AddressCase> {};

// An empty expected failure means create must accept the address.
TEST_P(CloudAddress, FollowsTheOriginRules) {
  const AddressCase& c = GetParam();
  if (c.failure.empty()) {
    EXPECT_THAT(Cloud::create(c.address, SecretText()), IsOk());
  } else {
    EXPECT_THAT(Cloud::create(c.address, SecretText()), FailsWith(c.failure));
  }
}

// The two refusal texts the table compares against, one for the scheme rule and one for the origin
// rule.
const std::string https_message =
    "API must use HTTPS (loopback HTTP allowed for local development)";
const std::string origin_message = "API must be an origin without credentials or path";

// The name lambda turns each case's name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Table, CloudAddress,
    testing::Values(
        AddressCase{"Https", "https://cp.example.com", ""},
        AddressCase{"HttpsWithPortAndSlash", "https://cp.example.com:8443/", ""},
        AddressCase{"HttpsUpperScheme", "HTTPS://cp.example.com", ""},
        AddressCase{"HttpLoopbackV4", "http://127.0.0.1:8787", ""},
        AddressCase{"HttpLoopbackV6", "http://[::1]:8787/", ""},
        AddressCase{"HttpLocalhost", "http://localhost", ""},
        AddressCase{"HttpLocalhostAnyCase", "http://LocalHost:9/", ""},
        AddressCase{"HttpOtherHost", "http://cp.example.com", https_message},
        AddressCase{"HttpLocalNetwork", "http://192.168.1.10:8787", https_message},
        AddressCase{"HttpOtherLoopback", "http://127.0.0.2", https_message},
        AddressCase{"HttpLocalhostLookalike", "http://localhost.example.com", https_message},
        AddressCase{"Ftp", "ftp://127.0.0.1", https_message},
        AddressCase{"UnknownScheme", "gopherx://127.0.0.1", https_message},
        AddressCase{"Path", "https://cp.example.com/api", origin_message},
        AddressCase{"PathOnLoopback", "http://127.0.0.1:8787/v1/", origin_message},
        AddressCase{"DoubleSlashPath", "https://cp.example.com//", origin_message},
        AddressCase{"User", "https://admin@cp.example.com", origin_message},
        AddressCase{"UserAndPassword", "https://admin:pw@cp.example.com", origin_message},
        AddressCase{"EmptyPassword", "https://admin:@cp.example.com", origin_message},
        AddressCase{"Query", "https://cp.example.com/?a=1", origin_message},
        AddressCase{"BareQuestionMark", "https://cp.example.com?", origin_message},
        AddressCase{"BareQuestionMarkAfterSlash", "https://cp.example.com/?", origin_message},
        AddressCase{"Fragment", "https://cp.example.com#top", origin_message},
        AddressCase{"BareHash", "https://cp.example.com#", origin_message},
        AddressCase{"BareHashAfterSlash", "https://cp.example.com/#", origin_message},
        // Scheme before origin: both rules broken gives the scheme's message.
        AddressCase{"HttpElsewhereWithPath", "http://cp.example.com/api", https_message}),
    [](const auto& p) { return p.param.name; });

// Text that is not a URL fails with curl's own URL parser message, looked up through
// curl_url_strerror so the test does not pin its wording.
TEST(CloudAddress, NotAUrlFailsWithTheParsersMessage) {
  EXPECT_THAT(Cloud::create("cp.example.com", SecretText()),
              FailsWith(curl_url_strerror(CURLUE_BAD_SCHEME)));
  EXPECT_THAT(Cloud::create("https://", SecretText()),
              FailsWith(curl_url_strerror(CURLUE_NO_HOST)));
}

// A CR LF pair and an embedded NUL are both refused at create, before any request; the explicit
// length 7 keeps the NUL inside the view.
TEST(CloudAddress, CredentialWithLineBreakIsRefused) {
  EXPECT_THAT(Cloud::create("http://127.0.0.1", text("abc\r\nX-Other: 1")),
              FailsWith("invalid credential"));
  EXPECT_THAT(Cloud::create("http://127.0.0.1", text(std::string_view("abc\0def", 7))),
              FailsWith("invalid credential"));
}

// base keeps the host's case as it was given ("CP") and drops only the trailing slash.
TEST(CloudAddress, TrailingSlashesAreDroppedFromTheTextAsGiven) {
  EXPECT_EQ(client("https://CP.example.com").base(), "https://CP.example.com");
  EXPECT_EQ(client("https://CP.example.com/").base(), "https://CP.example.com");
  EXPECT_EQ(client("http://[::1]:8787/").base(), "http://[::1]:8787");
}

class CloudRequest : public testing::Test {
 protected:
  FakeControlPlane m_plane;
};

// With or without a trailing slash on the address, the wire path is exactly "/v1/sessions".
TEST_F(CloudRequest, PathIsAppendedWithoutDoubledSlash) {
  for (const std::string& address : {m_plane.origin(), m_plane.origin() + "/"}) {
    ASSERT_THAT(client(address).request("POST", "/v1/sessions", Json{{"id", 1}}), IsOk());
  }
  const auto seen = m_plane.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen& request : seen) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/sessions");
  }
}

// Keys are sorted at every level ("alpha" < "mid" < "zeta", and "a" < "b"), null is kept, and
// nothing separates the tokens; the GET without a body carries no Content-Type.
TEST_F(CloudRequest, BodyIsCompactSortedJson) {
  const Json body = {{"zeta", 1}, {"alpha", {{"b", "x y"}, {"a", nullptr}}}, {"mid", {1, 2}}};
  const Cloud cloud = client(m_plane.origin(), "token-1");
  ASSERT_THAT(cloud.request("POST", "/v1/audit", body), IsOk());
  ASSERT_THAT(cloud.request("GET", "/v1/capabilities"), IsOk());
  const auto seen = m_plane.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"alpha":{"a":null,"b":"x y"},"mid":[1,2],"zeta":1})");
  EXPECT_EQ(seen[0].headers.count("Content-Type"), 1u);
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].headers.count("Content-Type"), 0u);
  for (const Seen& request : seen) {
    // No compression asked for, no cookies, no user agent of ours.
    EXPECT_EQ(request.headers.count("Accept-Encoding"), 0u);
    EXPECT_EQ(request.headers.count("Cookie"), 0u);
    EXPECT_EQ(request.headers.count("User-Agent"), 0u);
  }
}

// The empty credential sends no Authorization header, while "s3cret-token" sends exactly one,
// "Bearer s3cret-token".
TEST_F(CloudRequest, AuthorizationOnlyWithACredentialAndExactlyOnce) {
  ASSERT_THAT(client(m_plane.origin()).request("GET", "/v1/x"), IsOk());
  ASSERT_THAT(client(m_plane.origin(), "s3cret-token").request("GET", "/v1/x"), IsOk());
  const auto seen = m_plane.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);
  ASSERT_EQ(seen[1].headers.count("Authorization"), 1u);
  EXPECT_EQ(seen[1].headers.find("Authorization")->second, "Bearer s3cret-token");
}

// 201 counts as success, and white space around the JSON value is accepted.
TEST_F(CloudRequest, SuccessAnswerIsParsed) {
  m_plane.answer(reply(201, " {\"token\": \"abc\"}\n"));
  const Result<JsonDocument> doc =
      client(m_plane.origin()).request("POST", "/v1/sessions", Json::object());
  ASSERT_THAT(doc, IsOk());
  EXPECT_EQ(doc->to_json(), Json({{"token", "abc"}}));
}

// exact is one quote, 1,048,574 'a' and one quote, so 1,048,576 bytes. Adding one space makes
// 1,048,577 bytes, which is refused even though it is still valid JSON. 8 << 20 = 8,388,608 spaces
// is refused the same way.
TEST_F(CloudRequest, SuccessBodyBoundIsOneMebibyte) {
  // A JSON string text of exactly 1,048,576 bytes, then one byte more.
  const std::string exact = "\"" + std::string(1048574, 'a') + "\"";
  m_plane.answer(reply(200, exact));
  const Result<JsonDocument> doc = client(m_plane.origin()).request("GET", "/v1/big");
  ASSERT_THAT(doc, IsOk());
  EXPECT_EQ(doc->root().text.size(), 1048574u);

  m_plane.answer(reply(200, exact + " "));
  EXPECT_THAT(client(m_plane.origin()).request("GET", "/v1/big"),
              FailsWith("control plane response too large"));
  m_plane.answer(reply(200, std::string(8 << 20, ' ')));
  EXPECT_THAT(client(m_plane.origin()).request("GET", "/v1/big"),
              FailsWith("control plane response too large"));
}

// A success status whose body is empty or holds two values fails with whatever parse_document
// reports for that text, so the test does not copy the message.
TEST_F(CloudRequest, EmptySuccessBodyFailsWithTheJsonReadersMessage) {
  m_plane.answer(reply(204, ""));
  EXPECT_THAT(client(m_plane.origin()).request("POST", "/v1/audit", Json::object()),
              FailsWith(parse_document("").error().message));
  m_plane.answer(reply(200, "{} {}"));
  EXPECT_THAT(client(m_plane.origin()).request("GET", "/v1/x"),
              FailsWith(parse_document("{} {}").error().message));
}

// The 302 surfaces as an HTTP failure with request_failed, since the HTML body has no error code.
// The single recorded request shows the Location was not followed.
TEST_F(CloudRequest, RedirectIsNotFollowed) {
  Canned moved = reply(302, "<html><body>Moved</body></html>");
  moved.content_type = "text/html";
  moved.headers = {{"Location", m_plane.origin() + "/elsewhere"}};
  m_plane.answer(moved);
  EXPECT_THAT(client(m_plane.origin()).request("GET", "/v1/capabilities"),
              FailsWith("control plane HTTP 302: request_failed"));
  const auto seen = m_plane.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/capabilities");
}

struct RefusalCase {
  std::string name;
  std::string body;
  std::string code;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class CloudRefusal : public testing::TestWithParam<RefusalCase> {};

// For example, "gone" gives {"error":"gone"}; 80 'e' give a body of 91 bytes.
std::string error_body(std::string_view code) {
  return compact(Json{{"error", code}});
}

// Each case builds its own server because this parameterised suite has no CloudRequest fixture.
TEST_P(CloudRefusal, CodeIsFiltered) {
  FakeControlPlane plane;
  plane.answer(reply(404, GetParam().body));
  EXPECT_THAT(client(plane.origin()).request("GET", "/v1/capabilities/x"),
              FailsWith("control plane HTTP 404: " + GetParam().code));
}

// The code is kept only when it is made of ASCII letters, digits and underscores and has at most
// 80 bytes; the empty code is also kept. In ExactlyTheBound the prefix {"error":"gone","pad":" is
// 23 bytes, then 4,071 p, then "} (2 bytes), for exactly 4,096 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, CloudRefusal,
    testing::Values(
        RefusalCase{"Code", R"({"error":"not_found"})", "not_found"},
        RefusalCase{"CodeAmongOthers", R"({"detail":"x","error":"Lease_used2"})", "Lease_used2"},
        RefusalCase{"Space", R"({"error":"not found"})", "request_failed"},
        RefusalCase{"Hyphen", R"({"error":"not-found"})", "request_failed"},
        RefusalCase{"NonAscii", R"({"error":"nöt"})", "request_failed"},
        RefusalCase{"Empty", R"({"error":""})", ""},
        RefusalCase{"EightyBytes", error_body(std::string(80, 'e')), std::string(80, 'e')},
        RefusalCase{"EightyOneBytes", error_body(std::string(81, 'e')), "request_failed"},
        RefusalCase{"NotAString", R"({"error":404})", "request_failed"},
        RefusalCase{"NoMember", R"({"message":"not_found"})", "request_failed"},
        RefusalCase{"NotAnObject", R"(["not_found"])", "request_failed"},
        RefusalCase{"NotJson", "<html>not_found</html>", "request_failed"},
        RefusalCase{"NoBody", "", "request_failed"},
        RefusalCase{"ExactlyTheBound",
                    R"({"error":"gone","pad":")" + std::string(4096 - 25, 'p') + "\"}", "gone"},
        // The "error" member comes first, but the kept 4096 bytes are not JSON.
        RefusalCase{"OverTheBound", R"({"error":"gone","pad":")" + std::string(4096, 'p') + "\"}",
                    "request_failed"},
        // Cut inside trailing white space: the kept bytes would parse, yet they were cut.
        RefusalCase{"OverTheBoundInWhiteSpace", R"({"error":"gone"})" + std::string(5000, ' '),
                    "request_failed"}),
    [](const auto& p) { return p.param.name; });

// Binding to port 0 on loopback gets a free port from the kernel, and closing the socket leaves
// nothing listening there. The prefix match allows for the rest of curl's text.
TEST(CloudTransport, ConnectionFailureCarriesTheClientsMessage) {
  // A port that was just free: nothing listens on it.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  const int port = ntohs(address.sin_port);
  EXPECT_THAT(client("http://127.0.0.1:" + std::to_string(port)).request("GET", "/v1/x"),
              FailsWithPrefix("Failed to connect to 127.0.0.1 port " + std::to_string(port)));
}

// A self-signed certificate for 127.0.0.1, made fresh for the test.
class SelfSignedServer : public testing::Test {
 protected:
  // Makes a P-256 key and certificate valid for two days, whose subjectAltName is IP 127.0.0.1.
  // The host therefore matches, and only the untrusted issuer can fail. Setup fails if the openssl
  // command is unavailable.
  void SetUp() override {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        m_dir + "/key.pem -out " + m_dir + "/cert.pem 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto server = std::make_unique<httplib::SSLServer>((m_dir + "/cert.pem").c_str(),
                                                       (m_dir + "/key.pem").c_str());
    // is_valid is false when the certificate or key cannot be loaded.
    ASSERT_TRUE(server->is_valid());
    m_plane = std::make_unique<FakeControlPlane>(std::move(server));
  }
  // Stops the server and joins its thread at the end of each test.
  void TearDown() override { m_plane.reset(); }

  TempDir m_temp;
  // Declared after m_temp, so member order constructs the directory before its path is read.
  const std::string m_dir = m_temp.path();
  std::unique_ptr<FakeControlPlane> m_plane;
};

// An empty record shows the handshake failed before any HTTP request reached the handler.
TEST_F(SelfSignedServer, IsRefused) {
  EXPECT_THAT(client(m_plane->origin("https")).request("GET", "/v1/x"),
              FailsWithPrefix("SSL certificate problem"));
  EXPECT_TRUE(m_plane->seen().empty());
}

TEST_F(SelfSignedServer, IsRefusedEvenWhenTheMachinesTrustStoreNamesIt) {
  // OpenSSL's default locations and curl's own variable point at the certificate; the
  // client must not look at any of them.
  const std::string cert = m_dir + "/cert.pem";
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  ::setenv("SSL_CERT_DIR", m_dir.c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", cert.c_str(), 1);
  // The variables are set only around this one request and unset before anything is checked, so
  // later tests do not inherit them.
  const Result<JsonDocument> answer = client(m_plane->origin("https")).request("GET", "/v1/x");
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ::unsetenv("CURL_CA_BUNDLE");
  EXPECT_THAT(answer, FailsWithPrefix("SSL certificate problem"));
  EXPECT_TRUE(m_plane->seen().empty());
}

}  // namespace
