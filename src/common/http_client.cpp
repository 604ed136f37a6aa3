#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

namespace zivora::http {

namespace {

using Kind = TransportError::Kind;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      throw TransportError(Kind::kOther, code,
                           std::string("curl_global_init: ") + curl_easy_strerror(code));
    }
  });
}

Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return Kind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::kTimeout;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return Kind::kReset;
    case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme is checked first: this is an HTTP/0.9 answer
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Kind::kProtocol;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return Kind::kTls;
    case CURLE_FILESIZE_EXCEEDED:
      return Kind::kTooLarge;
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_NOT_BUILT_IN:
      return Kind::kInvalid;
    default:
      return Kind::kOther;
  }
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

struct Transfer {
  explicit Transfer(std::size_t cap) : max_bytes(cap) {}

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    std::size_t bytes = size * count;
    if (transfer.max_bytes != 0 && transfer.body.size() + bytes > transfer.max_bytes) {
      transfer.over_cap = true;
      return 0;  // makes libcurl end the transfer with CURLE_WRITE_ERROR
    }
    transfer.body.append(data, bytes);
    return bytes;
  }

  std::size_t max_bytes;
  std::string body;
  bool over_cap = false;
};

class Easy {
 public:
  Easy() : handle_(curl_easy_init()) {
    if (!handle_) throw TransportError(Kind::kOther, CURLE_FAILED_INIT, "curl_easy_init failed");
  }
  ~Easy() {
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  template <class Value>
  void set(CURLoption option, Value value) {
    CURLcode code = curl_easy_setopt(handle_, option, value);
    if (code != CURLE_OK) {
      throw TransportError(Kind::kInvalid, code,
                           std::string("curl option refused: ") + curl_easy_strerror(code));
    }
  }

  void add_header(const std::string& line) {
    curl_slist* grown = curl_slist_append(headers_, line.c_str());
    if (!grown) throw std::bad_alloc();
    headers_ = grown;
  }
  curl_slist* header_list() const { return headers_; }
  CURL* get() const { return handle_; }

 private:
  CURL* handle_;
  curl_slist* headers_ = nullptr;
};

bool valid_method(std::string_view method) { return valid_header_name(method); }

}  // namespace

ClientResponse fetch(const ClientRequest& request) {
  if (!valid_method(request.method)) throw std::invalid_argument("invalid method");
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) {
      throw std::invalid_argument("invalid request header: " + name);
    }
  }
  if (!starts_with_nocase(request.url, "http://") && !starts_with_nocase(request.url, "https://")) {
    throw TransportError(Kind::kInvalid, CURLE_UNSUPPORTED_PROTOCOL,
                         "only http:// and https:// addresses are supported: " + request.url);
  }
  global_init();

  Easy easy;
  char error_text[CURL_ERROR_SIZE] = {};
  Transfer transfer(request.max_response_bytes);

  easy.set(CURLOPT_ERRORBUFFER, error_text);
  easy.set(CURLOPT_NOSIGNAL, 1L);  // timeouts must not use signals in a threaded process
  easy.set(CURLOPT_URL, request.url.c_str());
  easy.set(CURLOPT_PROTOCOLS_STR, "http,https");
  easy.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  easy.set(CURLOPT_PROXY, "");  // never a proxy, not even one named by the environment
  easy.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  easy.set(CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  easy.set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  easy.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.stall_timeout.count() > 0) {
    easy.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    easy.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(
                                         1, (request.stall_timeout.count() + 999) / 1000)));
  }
  if (request.max_response_bytes != 0) {
    easy.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));
  }
  easy.set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  easy.set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));

  easy.set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  easy.set(CURLOPT_SSL_VERIFYPEER, 1L);
  easy.set(CURLOPT_SSL_VERIFYHOST, request.verify_host ? 2L : 0L);
  if (request.pinned_public_key) {
    easy.set(CURLOPT_PINNEDPUBLICKEY, request.pinned_public_key->c_str());
  }
  if (request.ca_file || request.ca_pem) {
    // Only the given certificates: no directory of system ones beside them.
    easy.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    easy.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  }
  if (request.ca_file) easy.set(CURLOPT_CAINFO, request.ca_file->c_str());
  curl_blob ca_blob{};
  if (request.ca_pem) {
    ca_blob.data = const_cast<char*>(request.ca_pem->data());
    ca_blob.len = request.ca_pem->size();
    ca_blob.flags = CURL_BLOB_NOCOPY;
    easy.set(CURLOPT_CAINFO_BLOB, &ca_blob);
  }

  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    easy.add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl's own defaults, unless the caller chose them.
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!request.headers.contains(name)) easy.add_header(std::string(name) + ":");
  }
  easy.set(CURLOPT_HTTPHEADER, easy.header_list());

  const std::string& method = request.method;
  bool sends_body =
      !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    easy.set(CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    easy.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    easy.set(CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") easy.set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    easy.set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode code = curl_easy_perform(easy.get());
  if (code != CURLE_OK) {
    Kind kind = transfer.over_cap ? Kind::kTooLarge : kind_of(code);
    std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    if (transfer.over_cap)
      message = "answer larger than " + std::to_string(request.max_response_bytes) + " bytes";
    throw TransportError(kind, code, message + " (" + request.method + " " + request.url + ")");
  }

  ClientResponse response;
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  for (curl_header* header = nullptr;
       (header = curl_easy_nextheader(easy.get(), CURLH_HEADER, -1, header)) != nullptr;) {
    response.headers.add(header->name, header->value);
  }
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace zivora::http
