#pragma once
// The table server's request handler: every request of every listener
// (loopback, LAN, TLS) is routed here to a page of the `web` folder, a
// generated answer or the route group that owns its path, under the
// credential that path demands, and every failure on the way becomes one
// JSON error answer.
//
// `Handler` is shared by the listeners and keeps nothing between requests
// but the country list of the player flags, read once, and what the session
// list keeps; it builds a
// `RequestHandler` for each request, which is what components that answer
// HTTP themselves receive: its answer writers, body reader and credential
// tests act on that one request.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/api_error.h"
#include "common/http_responses.h"
#include "common/http_server.h"
#include "common/json.h"
#include "platform/regular_file.h"
#include "services/table/table_api/session_list.h"
#include "shared/player_flags/player_flags.h"

namespace zivora::sessions {
class Store;
}

namespace zivora::table_api {

class RequestHandler;

class Handler {
 public:
  // The product part of the Server header of every answer.
  static constexpr std::string_view server_version = "KorvaneZivoraZ9Q/0.1";

  // `root` is the program folder; pages are read from its `web` folder on
  // every request.
  Handler(sessions::Store& store, std::filesystem::path root);

  // What every listener of the table server needs from the HTTP layer: the
  // Server header, only GET, HEAD and POST (others are answered 501),
  // bodies left on the connection for the handler to read within its own
  // limits, and the server's own refusals in this server's form.
  static void prepare_listener(http::ServerOptions& options);
  // Whom a request counts for (gateway_client.h): the screen the gateway
  // names, with its key, else the peer.
  std::string client_of(const http::Request& request) const;

  // Writes exactly one answer, or none when the client has gone.
  void handle(http::Request& request, http::Response& response);

  sessions::Store& store() const { return store_; }
  const std::filesystem::path& root() const { return root_; }
  const player_flags::PlayerFlags& player_flags() const { return player_flags_; }
  // The administration's session list, with what it keeps between requests.
  SessionList& session_list() const { return session_list_; }

  // --- the desktop, as the table server wires it before serving -----------
  // Closes this installation's kiosk window, located from the configuration;
  // true when it was closed. Until one is set no window ever closes, as on a
  // table without the desktop.
  using CloseWindow = std::function<bool(const json::Value& config)>;
  void set_close_window(CloseWindow close) { close_window_ = std::move(close); }
  bool close_window(const json::Value& config) const { return close_window_(config); }
  // Ends the serving of the main listener, after which the table server
  // runs its orderly stop, as on SIGTERM. Until one is set it does nothing.
  void set_stop_serving(std::function<void()> stop) { stop_serving_ = std::move(stop); }
  void stop_serving() const { stop_serving_(); }
  // The origin of the managed LAN listener: nothing while none has run, ""
  // while it has no LAN address. Until one is set, nothing.
  using LanAddress = std::function<std::optional<std::string>()>;
  void set_lan_address(LanAddress address) { lan_address_ = std::move(address); }
  std::optional<std::string> lan_address() const { return lan_address_(); }
  // Answers the paths under "/api/v1/obs-local/" (the OBS-local adapter,
  // which lives above this library). Until one is set they reach the
  // administration routes like any other path.
  using ObsLocal =
      std::function<void(RequestHandler&, std::string_view method, const std::string& path)>;
  void set_obs_local(ObsLocal obs_local) { obs_local_ = std::move(obs_local); }
  const ObsLocal& obs_local() const { return obs_local_; }
  // Issues an install code for a local test (the same adapter's `issue`),
  // given the body and this server's LAN origin. Until one is set the
  // local panel's code route is not there.
  using ObsCodes = std::function<json::Value(const json::Value& body, const std::string& address)>;
  void set_obs_codes(ObsCodes obs_codes) { obs_codes_ = std::move(obs_codes); }
  const ObsCodes& obs_codes() const { return obs_codes_; }

 private:
  sessions::Store& store_;
  std::filesystem::path root_;
  player_flags::PlayerFlags player_flags_;
  mutable SessionList session_list_;
  CloseWindow close_window_ = [](const json::Value&) { return false; };
  std::function<void()> stop_serving_ = [] {};
  LanAddress lan_address_ = [] { return std::optional<std::string>(); };
  ObsLocal obs_local_;
  ObsCodes obs_codes_;
};

class RequestHandler {
 public:
  RequestHandler(const Handler& server, http::Request& request, http::Response& response);
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // Routes the request ("GET", "HEAD" or "POST") and maps every failure to
  // its answer.
  void dispatch(std::string_view method);

  // --- credentials --------------------------------------------------------
  // From this computer: see local_request (common/origin_check.h).
  bool local_panel() const;
  // Asks the desktop to close the kiosk window: {"closed": true,
  // "recordingContinues": true}, ApiError 409 when it was not closed. No
  // recording is touched.
  json::Value close_desktop_window();
  // The value the `rur_panel` cookie must hold.
  std::string panel_cookie();
  // A local request carrying the right `rur_panel` cookie.
  bool panel_authenticated();
  // The `zivora_owner` cookie, empty when absent or unreadable; whether the
  // session is live is the owner component's question.
  std::string owner_token() const;
  // The client's address, by the rule of Handler::client_of: the screen
  // the gateway names, else the peer.
  std::string client_address();

  // The owner routes under "/api/v1/owner/" (table_api/owner_routes.h):
  // writes the answer itself or raises ApiError.
  void owner_request(std::string_view method, const std::string& path);

  // The table screens' routes under "/api/v1/device/" and "/device-media/"
  // (table_api/display_routes.cpp): their own marker, origin and display
  // credential checks, then the answer, or ApiError.
  void display_request(std::string_view method, const std::string& path);

  // --- bodies and answers -------------------------------------------------
  // The body as a JSON object, read within its limit: ApiError 413 "Solicitud
  // demasiado grande", 422 "Se requiere un objeto JSON", InvalidValue for
  // text that is not JSON.
  json::Value body_json();
  // A JSON answer on one line with raw UTF-8, always with its body.
  void json(int status, const json::Value& value);
  // The same from text already in that form.
  void json_text(int status, std::string_view text);
  // Any answer from bytes; HEAD sends the headers only. A refused POST from
  // loopback first drains its small unread body so the client sees the
  // answer rather than a reset.
  void raw(int status, std::string_view body, std::string_view mime,
           std::string_view method = "GET", const http::Headers& extra = {});
  // A file from disk, ranged and streamed (see common/http_responses.h).
  void file(const std::filesystem::path& path, std::string_view mime, std::string_view method,
            std::string_view download = {}, const http::StillValid& valid = {});
  // The same from a file already opened and checked (a recorded part).
  void file(const platform::RegularFile& opened, std::string_view mime, std::string_view method);
  // An answer without length whose body runs until the connection closes
  // (the live stream): the head now, each later write bounded by
  // `send_timeout`. Both are false once the client has gone, stopped
  // reading or the server stops.
  bool start_stream(int status, const http::Headers& headers,
                    std::chrono::milliseconds send_timeout);
  bool write_stream(std::string_view bytes);

  // The administration routes: the answer's value, or nothing when the route
  // wrote its answer itself.
  std::optional<json::Value> route(std::string_view method, const std::string& path,
                                   const json::Value& body);
  // Once this request's answer has been written (or the client has gone),
  // the main listener stops serving and the orderly stop follows.
  void stop_serving_after_answer() { stop_serving_after_answer_ = true; }
  // Every family of administration routes in its turn, `route` last.
  std::optional<json::Value> administration_routes(std::string_view method, const std::string& path,
                                                   const json::Value& body);

  http::Request& request() { return request_; }
  http::Response& response() { return response_; }
  const http::Headers& headers() const { return request_.headers(); }
  const Handler& server() const { return server_; }
  sessions::Store& store() const { return server_.store(); }
  // The configuration as this request sees it: one snapshot for the whole
  // request, taken without waiting for any lock.
  const json::Value& config();

 private:
  void walk(std::string_view method, const std::string& path);
  bool serve_page(std::string_view method, const std::string& path);
  // The local monitor's update page, before the owner's login gate: the
  // monitor needs no owner session to see it.
  bool serve_monitor_page(std::string_view method, const std::string& path);
  void panel_connect();
  void plov_request(std::string_view method, const std::string& path);
  void administration(std::string_view method, const std::string& path);

  const Handler& server_;
  http::Request& request_;
  http::Response& response_;
  // Whether the body has been taken off the connection (or refused by size).
  bool body_read_ = false;
  // Whether an answer has begun; a failure after that cannot be answered.
  bool answered_ = false;
  bool stop_serving_after_answer_ = false;
  std::shared_ptr<const json::Value> config_;
};

// The server's own refusal of a request it hands to no route (400 a head
// that does not parse, 431 one too large, 503 one that came as the table
// server stops) as the JSON error answer of every route; other statuses
// keep the server's plain answer.
void refuse_unread_request(http::Response& response, int status);

// The Set-Cookie header of a display credential (`dur_urorado`, one year);
// an empty credential clears the cookie.
http::Headers display_cookie_header(const std::string& credential);

// The name the venue gave the table (`tableName`), else its `tableId`.
std::string table_name(const json::Value& config);

// The path without its outer "/" characters, cut at every "/".
std::vector<std::string> split_path(std::string_view path);

// `path` is `prefix` itself or lies under it ("prefix/...").
bool path_under(std::string_view path, std::string_view prefix);
// The part of such a path after `prefix`, without its outer "/" characters:
// "prefix", "prefix/" and "prefix//" give "", "prefix/hold/" gives "hold".
std::string_view action_under(std::string_view path, std::string_view prefix);

}  // namespace zivora::table_api
