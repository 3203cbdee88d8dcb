#include "cli/cloud.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "cli/public_roots.h"

namespace {

constexpr std::size_t success_limit = 1048576;
constexpr std::size_t error_limit = 4096;
constexpr std::size_t error_code_limit = 80;
constexpr long time_limit_secs = 20;

constexpr std::string_view https_message =
    "API must use HTTPS (loopback HTTP allowed for local development)";
constexpr std::string_view origin_message = "API must be an origin without credentials or path";

// libcurl's global state is set up once per process and never torn down: cleanup is not
// safe while another thread may still hold a handle, and the process ends soon enough.
Result<void> global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return error(curl_easy_strerror(code));
  return {};
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class UrlHandle {
 public:
  UrlHandle() : m_url(curl_url()) {}
  ~UrlHandle() { curl_url_cleanup(m_url); }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  CURLU* get() const { return m_url; }

  // The part's text, or nullopt when the URL has none.
  std::optional<std::string> part(CURLUPart which) const {
    char* text = nullptr;
    if (curl_url_get(m_url, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }

 private:
  CURLU* m_url;
};

// Checks the scheme, host and origin rules on the address as given.
Result<void> check_address(std::string_view address) {
  UrlHandle url;
  if (url.get() == nullptr) return error(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  const std::string text(address);
  // Every scheme is parsed, so that "ftp" and friends reach the scheme rule below.
  const CURLUcode parsed =
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (parsed != CURLUE_OK) return error(curl_url_strerror(parsed));

  const std::string scheme = lower(url.part(CURLUPART_SCHEME).value_or(""));
  if (scheme != "https") {
    // The parser keeps the host's letter case; "LocalHost" is still the loopback name.
    const std::string host = lower(url.part(CURLUPART_HOST).value_or(""));
    if (scheme != "http" || (host != "127.0.0.1" && host != "[::1]" && host != "localhost")) {
      return error(https_message);
    }
  }

  const std::optional<std::string> user = url.part(CURLUPART_USER);
  if ((user && !user->empty()) || url.part(CURLUPART_PASSWORD)) return error(origin_message);
  // The parser reports no query for a bare "?" and no fragment for a bare "#", so the
  // text itself is searched; neither character belongs anywhere in an origin.
  if (address.find('?') != std::string_view::npos || address.find('#') != std::string_view::npos ||
      url.part(CURLUPART_QUERY) || url.part(CURLUPART_FRAGMENT)) {
    return error(origin_message);
  }
  if (url.part(CURLUPART_PATH).value_or("/") != "/") return error(origin_message);
  return {};
}

// Header lists may hold the credential: their strings are wiped before libcurl frees them.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() {
    for (curl_slist* node = m_list; node != nullptr; node = node->next) {
      secure_wipe(node->data, std::strlen(node->data));
    }
    curl_slist_free_all(m_list);
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  Result<void> add(const char* line) {
    curl_slist* grown = curl_slist_append(m_list, line);
    if (grown == nullptr) return error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    m_list = grown;
    return {};
  }
  curl_slist* get() const { return m_list; }

 private:
  curl_slist* m_list = nullptr;
};

// What arrives of one answer body, bounded by the limit that its status allows.
struct Reception {
  CURL* easy = nullptr;
  SecretBytes body;
  bool cut = false;
};

bool success(long status) {
  return status >= 200 && status <= 299;
}

std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reception = static_cast<Reception*>(user);
  const std::size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(reception->easy, CURLINFO_RESPONSE_CODE, &status);
  const std::size_t limit = success(status) ? success_limit + 1 : error_limit;
  const std::size_t room = limit - std::min(limit, reception->body.size());
  const std::size_t taken = std::min(length, room);
  reception->body.append(data, taken);
  if (taken < length) {
    // The rest is never read: the transfer ends here and the bytes kept are judged.
    reception->cut = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

bool code_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The refusal's code when the kept bytes are one JSON object with a well-formed "error".
std::string error_code(const Reception& reception) {
  constexpr std::string_view fallback = "request_failed";
  if (reception.cut) return std::string(fallback);
  const Result<JsonDocument> doc = parse_document(reception.body.view());
  if (!doc || doc->root().kind != JsonNode::Kind::object) return std::string(fallback);
  for (const auto& [name, value] : doc->root().members) {
    if (name != "error") continue;
    if (value.kind != JsonNode::Kind::string || value.text.size() > error_code_limit ||
        !std::all_of(value.text.begin(), value.text.end(), code_character)) {
      return std::string(fallback);
    }
    return value.text;
  }
  return std::string(fallback);
}

bool printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte != 0x7f;
  });
}

// Applies one option; an option libcurl refuses is a failure of building the client.
template <class T>
Result<void> set(CURL* easy, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) return error(curl_easy_strerror(code));
  return {};
}

}  // namespace

struct Cloud::Handle {
  CURL* easy = nullptr;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

Cloud::Cloud(std::string base, SecretText credential, std::unique_ptr<Handle> handle)
    : m_base(std::move(base)), m_credential(std::move(credential)), m_handle(std::move(handle)) {}
Cloud::Cloud(Cloud&&) noexcept = default;
Cloud& Cloud::operator=(Cloud&&) noexcept = default;
Cloud::~Cloud() = default;

Result<Cloud> Cloud::create(std::string_view address, SecretText credential) {
  TRY(check_address(address));
  // A line break or NUL in the credential would end the header early or start another
  // one of the sender's choosing.
  if (!printable(credential.view())) return error("invalid credential");
  TRY(global_init());

  auto handle = std::make_unique<Handle>();
  handle->easy = curl_easy_init();
  if (handle->easy == nullptr) return error(curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* easy = handle->easy;

  const std::string_view roots = public_roots();
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  TRY(set(easy, CURLOPT_CAINFO_BLOB, &blob));
  TRY(set(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr)));
  TRY(set(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
  TRY(set(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  TRY(set(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  TRY(set(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  TRY(set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  TRY(set(easy, CURLOPT_FOLLOWLOCATION, 0L));
  TRY(set(easy, CURLOPT_TIMEOUT, time_limit_secs));
  TRY(set(easy, CURLOPT_NOSIGNAL, 1L));
  TRY(set(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)));
  TRY(set(easy, CURLOPT_WRITEFUNCTION, receive));

  std::string base(address);
  while (base.ends_with('/')) base.pop_back();
  return Cloud(std::move(base), std::move(credential), std::move(handle));
}

Result<JsonDocument> Cloud::request(std::string_view method, std::string_view path,
                                    const std::optional<Json>& body) const {
  CURL* easy = m_handle->easy;
  const std::string url = m_base + std::string(path);
  TRY(set(easy, CURLOPT_URL, url.c_str()));

  HeaderList headers;
  if (!m_credential.empty()) {
    SecretText line = SecretText::with_capacity(23 + m_credential.size());
    line.append("Authorization: Bearer ");
    line.append(m_credential.view());
    line.push_back('\0');
    TRY(headers.add(reinterpret_cast<const char*>(line.data())));
  }
  // Our own requests never wait for "100 Continue", whatever their size.
  TRY(headers.add("Expect:"));

  std::string sent;
  if (method == "GET" && !body) {
    TRY(set(easy, CURLOPT_HTTPGET, 1L));
    TRY(set(easy, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr)));
  } else {
    if (body) {
      sent = compact(*body);
      TRY(headers.add("Content-Type: application/json"));
    } else {
      TRY(headers.add("Content-Type:"));
    }
    TRY(set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent.size())));
    TRY(set(easy, CURLOPT_POSTFIELDS, sent.c_str()));
    const std::string verb(method);
    TRY(set(easy, CURLOPT_CUSTOMREQUEST, verb == "POST" ? nullptr : verb.c_str()));
  }
  TRY(set(easy, CURLOPT_HTTPHEADER, headers.get()));

  Reception reception;
  reception.easy = easy;
  char message[CURL_ERROR_SIZE] = {};
  TRY(set(easy, CURLOPT_WRITEDATA, &reception));
  TRY(set(easy, CURLOPT_ERRORBUFFER, message));
  const CURLcode code = curl_easy_perform(easy);
  // Neither the header list nor the buffers below outlive this call.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  secure_wipe(sent.data(), sent.size());

  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && reception.cut)) {
    return error(message[0] != '\0' ? std::string_view(message) : curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (!success(status)) {
    return error("control plane HTTP " + std::to_string(status) + ": " + error_code(reception));
  }
  if (reception.body.size() > success_limit) return error("control plane response too large");
  return parse_document(reception.body.view());
}
