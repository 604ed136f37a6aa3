/*
 * Turns a request into one libcurl transfer, either run whole with the body collected up to a cap,
 * or opened as a stream that moves only while its reader calls in. Both paths check the request,
 * share one option setup and drive a multi handle, so that a wait on the sockets can be cut short
 * for the stall check. libcurl keeps raw pointers into the request, the error buffer and the
 * callback objects, so these must stay in place until the transfer ends. A transfer that fails
 * becomes a TransportError, except an answer that ended after an interim head.
 */
#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/paced_source.h"
#include "platform/trust/system_trust.h"

namespace zivora::http {

namespace {

using Kind = TransportError::Kind;

void global_init() {
  static std::once_flag once;
  // call_once counts as done only when the lambda returns, so after a throw the next request tries
  // the initialisation again.
  std::call_once(once, [] {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      throw TransportError(Kind::kOther, code,
                           std::string("curl_global_init: ") + curl_easy_strerror(code));
    }
  });
}

// Codes without a case end as kOther. CURLE_WRITE_ERROR is one of them, and a body over the cap
// ends with it, so fetch looks at over_cap before it asks for a kind.
Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Kind::kResolve;
    case CURLE_COULDNT_CONNECT:
      return Kind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:  // only the stall watch aborts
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
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ISSUER_ERROR:
      return Kind::kCertificate;
    // A CA file that cannot be loaded counts here and not as kCertificate, since it says nothing
    // about the server's certificate.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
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

// Collects the body for fetch. libcurl holds its address as callback data, so it must not move
// while the transfer runs.
struct Transfer {
  explicit Transfer(std::size_t cap) : max_bytes(cap) {}

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    std::size_t bytes = size * count;
    // Tested before anything is appended, so the body never grows past the cap: with a cap of 1000
    // and 900 bytes held, a block of 200 is refused whole and the body stays at 900. A cap of zero
    // skips the test.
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

// Ends a transfer once no byte has moved for `limit`, connecting included.
// libcurl's own low-speed check averages over its window, which the bytes
// just sent still fill, so a server that fell silent was cut late or not at
// all.
struct StallWatch {
  using Clock = std::chrono::steady_clock;

  // From now on, as if a byte had just moved.
  void restart() { last_moved = Clock::now(); }

  // How long a wait on the sockets may last so that the check runs in time:
  // libcurl's own waits last up to a second.
  int wait_ms() const {
    constexpr std::chrono::milliseconds kLongest{1000};
    if (limit.count() == 0) return int(kLongest.count());
    // Rounded up, so that the wait does not end a fraction of a millisecond before the limit is
    // reached.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(last_moved + limit - Clock::now());
    // With a limit of 1500 ms, a byte moved 100 ms ago leaves 1400 and gives 1000; one moved 1200
    // ms ago gives 300. An overdue limit gives 1, never a negative wait, which curl_multi_poll
    // would refuse.
    return int(std::clamp(left, std::chrono::milliseconds(1), kLongest).count());
  }

  // libcurl calls this regularly, also while nothing moves, which is what lets silence be noticed
  // at all.
  static int on_progress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto& watch = *static_cast<StallWatch*>(self);
    // The progress counters cover body bytes only, so the size of the received heads is added;
    // otherwise a long head arriving slowly would look like silence.
    long head = 0;
    curl_easy_getinfo(watch.handle, CURLINFO_HEADER_SIZE, &head);
    const curl_off_t moved = received + sent + head;
    const auto now = Clock::now();
    // Compared for difference, not growth: the counters may start again at zero for a followed
    // redirection, and that is movement too.
    if (moved != watch.moved) {
      watch.moved = moved;
      watch.last_moved = now;
      return 0;
    }
    // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
    // kind_of reports as kTimeout.
    return now - watch.last_moved >= watch.limit ? 1 : 0;
  }

  CURL* handle = nullptr;
  std::chrono::milliseconds limit{0};
  // No real sum is negative, so the first progress call counts as movement and starts the clock.
  curl_off_t moved = -1;
  Clock::time_point last_moved = Clock::now();
};

// Owns an easy handle together with its header list. Not copyable, since two owners would free
// both twice.
class Easy {
 public:
  Easy() : handle_(curl_easy_init()) {
    if (!handle_) throw TransportError(Kind::kOther, CURLE_FAILED_INIT, "curl_easy_init failed");
  }
  ~Easy() {
    // The handle goes first: libcurl does not copy the header list and may refer to it for as long
    // as the handle lives.
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  template <class Value>
  void set(CURLoption option, Value value) {
    // The value goes through a C variadic call that cannot convert it, so callers must pass the
    // exact type libcurl expects, which is why numbers are written 1L or cast to long or
    // curl_off_t.
    CURLcode code = curl_easy_setopt(handle_, option, value);
    if (code != CURLE_OK) {
      throw TransportError(Kind::kInvalid, code,
                           std::string("curl option refused: ") + curl_easy_strerror(code));
    }
  }

  void add_header(const std::string& line) {
    // A failed append returns null and leaves the old list intact. Keeping the result apart until
    // it is checked lets the destructor still free that list.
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

// Runs the transfer of `easy` to its end, waking in time for the stall
// check.
CURLcode perform(CURL* easy, const StallWatch& stall) {
  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi) throw std::bad_alloc();
  curl_multi_add_handle(multi.get(), easy);
  // Empty until libcurl reports the end; CURLE_OK is itself a result and could not stand for "not
  // yet".
  std::optional<CURLcode> result;
  while (!result) {
    int running = 0;
    CURLMcode code = curl_multi_perform(multi.get(), &running);
    // Once nothing is running the result is already queued, and polling would only delay it.
    if (code == CURLM_OK && running > 0)
      code = curl_multi_poll(multi.get(), nullptr, 0, stall.wait_ms(), nullptr);
    if (code != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), easy);
      throw TransportError(Kind::kOther, CURLE_FAILED_INIT,
                           std::string("curl multi: ") + curl_multi_strerror(code));
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      // The code is copied out at once, because the message is no longer valid after the handle is
      // removed.
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  return *result;
}

// A method and a header name are held to the same check, so a blank or line break in the method
// cannot alter the request line.
bool valid_method(std::string_view method) { return valid_header_name(method); }

// Run by both fetch and Stream::open before they create a handle, so a refused request opens no
// connection. A missing deadline or a bad method or header is std::invalid_argument; an
// unsupported scheme is a TransportError.
void check_request(const ClientRequest& request) {
  if (request.timeout <= std::chrono::milliseconds(0))
    throw std::invalid_argument("a call needs its deadline: " + request.url);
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
}

// Everything of the request but where the body goes.
void configure(Easy& easy, const ClientRequest& request, char* error_text, curl_blob& ca_blob,
               StallWatch& stall) {
  // Only the pointer is kept: the buffer needs CURL_ERROR_SIZE bytes and must outlive the
  // transfer.
  easy.set(CURLOPT_ERRORBUFFER, error_text);
  easy.set(CURLOPT_NOSIGNAL, 1L);  // timeouts must not use signals in a threaded process
  easy.set(CURLOPT_URL, request.url.c_str());
  easy.set(CURLOPT_PROTOCOLS_STR, "http,https");
  easy.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  easy.set(CURLOPT_PROXY, "");  // never a proxy, not even one named by the environment
  easy.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Connecting falls under the same deadline: libcurl's own connect limit
  // (300 s) never comes first.
  easy.set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.stall_timeout.count() > 0) {
    // The handle must be set before the callback can run, since on_progress reads the head size
    // through it.
    stall.handle = easy.get();
    stall.limit = request.stall_timeout;
    stall.restart();
    easy.set(CURLOPT_XFERINFOFUNCTION, &StallWatch::on_progress);
    easy.set(CURLOPT_XFERINFODATA, static_cast<void*>(&stall));
    // libcurl calls the progress function only with this switched off; it is on by default.
    easy.set(CURLOPT_NOPROGRESS, 0L);
  }

  easy.set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  easy.set(CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host, 0 skips that check. The chain is verified
  // either way by the option above.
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
  if (request.ca_pem) {
    // CURL_BLOB_NOCOPY makes libcurl read the PEM text where it lies in the request, so the
    // request must not change or go away before the transfer ends. The const_cast only suits the C
    // struct.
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
    // A name with a bare colon tells libcurl to leave that header out, unlike "Name;" above, which
    // sends it empty.
    if (!request.headers.contains(name)) easy.add_header(std::string(name) + ":");
  }
  // Set after the last add_header: the first append creates the list, so a pointer taken before it
  // would be null.
  easy.set(CURLOPT_HTTPHEADER, easy.header_list());

  const std::string& method = request.method;
  bool sends_body =
      !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    // Without this libcurl would wait for the body that a HEAD answer's Content-Length announces
    // but never sends.
    easy.set(CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // The explicit size lets a body hold zero bytes, and makes an empty POST, PUT or PATCH send
    // Content-Length 0.
    easy.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Not copied by libcurl, so request.body must stay untouched until the transfer ends. This
    // option also turns the request into a POST; the next line replaces just the method word for
    // others.
    easy.set(CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") easy.set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    easy.set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

int os_errno_of(CURL* handle) {
  long number = 0;
  curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &number);
  return static_cast<int>(number);
}

// Picks the most telling text: the stall limit for an abort ("no data for 5000 ms"), else what
// libcurl wrote to the error buffer, else the general text of the code. The method and URL follow
// in brackets.
TransportError failure(CURLcode code, CURL* handle, const char* error_text,
                       const ClientRequest& request) {
  std::string message = code == CURLE_ABORTED_BY_CALLBACK
                            ? "no data for " + std::to_string(request.stall_timeout.count()) + " ms"
                        : error_text[0] != '\0' ? error_text
                                                : curl_easy_strerror(code);
  return TransportError(kind_of(code), code,
                        message + " (" + request.method + " " + request.url + ")",
                        os_errno_of(handle));
}

// Whether a failed transfer is a server that ended its answer after an
// interim (1xx) head: that head is its final answer, a status like any other.
bool ended_after_interim(CURLcode code, CURL* handle) {
  // Only a dropped connection or a malformed end qualifies. A timeout after a 1xx head stays a
  // failure, as the final answer might still have come.
  const Kind kind = kind_of(code);
  if (kind != Kind::kReset && kind != Kind::kProtocol) return false;
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status >= 100 && status < 200;
}

Headers answer_headers(CURL* handle) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // libcurl files interim heads apart from final ones, so an answer that ended at 1xx has its
  // headers under CURLH_1XX.
  const unsigned int origin = status < 200 ? CURLH_1XX : CURLH_HEADER;
  Headers headers;
  for (curl_header* header = nullptr;
       (header = curl_easy_nextheader(handle, origin, -1, header)) != nullptr;) {
    headers.add(header->name, header->value);
  }
  return headers;
}

}  // namespace

// Both sources are cleared first, so a caller's earlier choice does not survive. PEM text is
// preferred to a bundle path; with neither, both stay empty and configure leaves libcurl's own
// certificate settings alone.
void trust_system(ClientRequest& request) {
  const platform::SystemTrust& trust = platform::system_trust();
  request.ca_file.reset();
  request.ca_pem.reset();
  if (trust.pem) {
    request.ca_pem = *trust.pem;
  } else if (trust.bundle) {
    request.ca_file = trust.bundle->string();
  }
}

ClientResponse fetch(const ClientRequest& request) {
  check_request(request);
  Easy easy;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_blob ca_blob{};
  Transfer transfer(request.max_response_bytes);
  StallWatch stall;
  configure(easy, request, error_text, ca_blob, stall);
  easy.set(CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (request.max_response_bytes != 0) {
    // Refuses an answer by its announced length, before the body arrives. Transfer::on_body
    // catches those that announce none.
    easy.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));
  }
  easy.set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  easy.set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));

  CURLcode code = perform(easy.get(), stall);
  if (code != CURLE_OK) {
    if (transfer.over_cap) {
      throw TransportError(Kind::kTooLarge, code,
                           "answer larger than " + std::to_string(request.max_response_bytes) +
                               " bytes (" + request.method + " " + request.url + ")");
    }
    if (!ended_after_interim(code, easy.get()))
      throw failure(code, easy.get(), error_text, request);
    // Whatever was collected belongs to no final answer, and the interim status is returned with
    // an empty body.
    transfer.body.clear();
  }

  ClientResponse response;
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  response.headers = answer_headers(easy.get());
  response.body = std::move(transfer.body);
  return response;
}

// The transfer runs on a multi handle driven by the reader: the body
// callback keeps what arrives until the buffer holds a block, then pauses
// the transfer until the reader has taken it.
struct Stream::State {
  static constexpr std::size_t kBuffer = 262144;
  // What a paced stream holds: its socket is then read again as soon as a
  // slow reader takes a few KB, so its sender sees those takes, not one
  // gulp of a block every few seconds.
  static constexpr std::size_t kPacedBuffer = 4096;

  // Copies the request because libcurl keeps pointers into its body and PEM text, and the stream
  // outlives the caller's call to open.
  explicit State(const ClientRequest& copy) : request(copy) {}
  ~State() {
    // Null after Stream::close, which has then done this already. The easy handle is a member and
    // is freed after this body, once it has left the multi handle.
    if (multi != nullptr) {
      curl_multi_remove_handle(multi, easy.get());
      curl_multi_cleanup(multi);
    }
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& state = *static_cast<State*>(self);
    // Checked before appending, so the buffer may pass its bound by one delivery: 4000 bytes held
    // against 4096 accept 16000 more and become 20000, and the next delivery pauses. libcurl keeps
    // a refused block and delivers it again after the pause, so nothing is lost.
    if (state.buffer.size() >= state.held_at_most) {
      state.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    state.buffer.append(data, size * count);
    return size * count;
  }
  static int on_socket(void* self, curl_socket_t socket, curlsocktype purpose) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
    platform::prepare_paced_source(socket);
    // Kept for pace(): curl names a transfer's socket only once it ends.
    static_cast<State*>(self)->socket = socket;
    return CURL_SOCKOPT_OK;
  }
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& state = *static_cast<State*>(self);
    const std::string_view line(data, size * count);
    // The blank line ends a head. An interim head ends with one as well, hence the status test.
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(state.easy.get(), CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) state.head_done = true;  // not an interim 1xx answer
    }
    return size * count;
  }

  // One round of the transfer: waits up to a second for the socket.
  void step() {
    // Does not wait if the round brought body bytes, so a reader gets them at once.
    if (perform() && buffer.empty())
      check(curl_multi_poll(multi, nullptr, 0, stall.wait_ms(), nullptr));
  }
  // What can move now, without waiting: true while the transfer runs.
  bool perform() {
    int running = 0;
    check(curl_multi_perform(multi, &running));
    collect();
    return running > 0 && !done;
  }
  static void check(CURLMcode code) {
    if (code != CURLM_OK) {
      throw TransportError(Kind::kOther, CURLE_FAILED_INIT,
                           std::string("curl multi: ") + curl_multi_strerror(code));
    }
  }
  std::string take(std::size_t max) {
    const std::size_t count = std::min(max, buffer.size());
    std::string block = buffer.substr(0, count);
    buffer.erase(0, count);
    return block;
  }
  // Notes the end of the transfer. The buffer may still hold body bytes then, so done alone does
  // not mean the reader has had everything.
  void collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) {
        done = true;
        result = message->data.result;
      }
    }
  }
  void raise_failure() {
    if (result != CURLE_OK) {
      const CURLcode code = result;
      // Cleared before the throw, so a caller who reads again gets an empty block, not the same
      // error.
      result = CURLE_OK;  // reported once
      throw failure(code, easy.get(), error_text, request);
    }
  }

  ClientRequest request;
  Easy easy;
  CURLM* multi = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_blob ca_blob{};
  StallWatch stall;
  std::string buffer;
  std::size_t held_at_most = kBuffer;  // kPacedBuffer once paced
  // The relayed transfer's socket, open while the transfer runs.
  curl_socket_t socket = CURL_SOCKET_BAD;
  bool paused = false;
  bool head_done = false;
  bool done = false;
  bool closed = false;
  CURLcode result = CURLE_OK;
  int status = 0;
  Headers headers;
};

// Moving the pointer leaves the State at its address, which libcurl holds as callback data.
Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
Stream::~Stream() = default;

std::unique_ptr<Stream> Stream::open(const ClientRequest& request) {
  check_request(request);
  auto state = std::make_unique<State>(request);
  // Passes the State's copy of the request, not the caller's, which may be gone by the first read.
  configure(state->easy, state->request, state->error_text, state->ca_blob, state->stall);
  state->easy.set(CURLOPT_FOLLOWLOCATION, 0L);
  state->easy.set(CURLOPT_WRITEFUNCTION, &State::on_body);
  state->easy.set(CURLOPT_WRITEDATA, static_cast<void*>(state.get()));
  state->easy.set(CURLOPT_HEADERFUNCTION, &State::on_header);
  state->easy.set(CURLOPT_HEADERDATA, static_cast<void*>(state.get()));
  if (request.relayed) {
    state->easy.set(CURLOPT_SOCKOPTFUNCTION, &State::on_socket);
    state->easy.set(CURLOPT_SOCKOPTDATA, state.get());
  }
  state->multi = curl_multi_init();
  if (state->multi == nullptr) throw std::bad_alloc();
  curl_multi_add_handle(state->multi, state->easy.get());
  while (!state->head_done && !state->done) state->step();
  if (state->result != CURLE_OK && ended_after_interim(state->result, state->easy.get())) {
    state->result = CURLE_OK;
    state->buffer.clear();
  }
  // Also throws when the head arrived but the transfer has already failed, so a very short broken
  // answer may fail here and not in read.
  state->raise_failure();
  long status = 0;
  curl_easy_getinfo(state->easy.get(), CURLINFO_RESPONSE_CODE, &status);
  state->status = static_cast<int>(status);
  state->headers = answer_headers(state->easy.get());
  return std::unique_ptr<Stream>(new Stream(std::move(state)));
}

int Stream::status() const { return state_->status; }
const Headers& Stream::headers() const { return state_->headers; }

std::string Stream::read(std::size_t max) {
  State& state = *state_;
  if (state.closed || max == 0) return {};
  // The time the caller spent away is no silence of the server.
  state.stall.restart();
  while (state.buffer.empty() && !state.done) {
    if (state.paused) {
      // Cleared before the call, because curl_easy_pause may deliver the kept block from within
      // and on_body may set the flag again.
      state.paused = false;
      curl_easy_pause(state.easy.get(), CURLPAUSE_CONT);
    }
    state.step();
  }
  // Bytes that arrived before a failure are handed out first; the error comes once the buffer is
  // empty.
  if (state.buffer.empty()) state.raise_failure();
  return state.take(max);
}

std::string Stream::read_now(std::size_t max) {
  State& state = *state_;
  if (state.closed || max == 0) return {};
  // A full buffer is served without touching the transfer. With 5000 bytes held against 4096, a
  // take of 2000 leaves 3000, and the next call moves the transfer again.
  if (state.buffer.size() < state.held_at_most && !state.done) {
    if (state.buffer.empty()) state.stall.restart();
    if (state.paused) {
      state.paused = false;
      curl_easy_pause(state.easy.get(), CURLPAUSE_CONT);
    }
    state.perform();
  }
  if (state.buffer.empty() && state.done) state.raise_failure();
  return state.take(max);
}

bool Stream::ended() const { return state_->closed || (state_->done && state_->buffer.empty()); }

std::size_t Stream::pace() {
  State& state = *state_;
  state.held_at_most = State::kPacedBuffer;
  // The smaller buffer bound applies from here even without a socket to pace. After the end
  // libcurl may have closed the socket, so its number is no longer used.
  if (state.closed || state.done || state.socket == CURL_SOCKET_BAD) return state.buffer.size();
  return platform::pace_source(state.socket) + state.buffer.size();
}

// Drops the connection and unread body but keeps status and headers. Clearing multi stops the
// State's destructor from cleaning it up twice.
void Stream::close() {
  if (state_->closed) return;
  state_->closed = true;
  curl_multi_remove_handle(state_->multi, state_->easy.get());
  curl_multi_cleanup(state_->multi);
  state_->multi = nullptr;
  state_->buffer.clear();
}

// Setting a relative URL on a handle that holds one makes libcurl merge them: base path "/a/b"
// with reference "c" gives "/a/c".
std::string resolve_reference(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  if (!url) throw std::bad_alloc();
  // The flag lets a reference with another scheme through; check_request refuses it if the caller
  // then requests it.
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    throw TransportError(Kind::kInvalid, CURLE_URL_MALFORMAT, "unusable redirection");
  }
  char* joined = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &joined, 0) != CURLUE_OK) {
    throw TransportError(Kind::kInvalid, CURLE_URL_MALFORMAT, "unusable redirection");
  }
  std::string text(joined);
  curl_free(joined);
  return text;
}

}  // namespace zivora::http
