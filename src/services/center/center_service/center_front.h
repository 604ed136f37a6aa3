#pragma once
// The HTTP front of the venue Center: one router for both of its pages, the
// flag images and the JSON API, answering only this computer, every answer
// with the Center's fixed security headers.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_headers.h"
#include "common/http_server.h"
#include "common/json.h"

namespace zivora::accounts {
class CenterOperator;
}

namespace zivora::center {

class Center;

inline constexpr std::size_t kBodyLimit = 8192;
inline constexpr std::size_t kMediaBlock = 65536;

// The handler of one request on a Center listener. `stop_main` stops the
// plain listener's serving loop (the quit route).
class Handler {
 public:
  Handler(Center& center, http::Request& request, http::Response& response,
          std::function<void()> stop_main);

  // Writes exactly one answer, or none when the client has gone.
  void dispatch(const std::string& method);

  // The seven fixed headers, then `headers`, then the payload: `data` as
  // JSON text (raw UTF-8, ", " and ": ") for "application/json", else the
  // bytes of data's text as they are.
  void send(int status, const json::Value& data);
  void send(int status, std::string_view bytes, std::string_view mime,
            const http::Headers& headers = {});

  // Whether the bearer token (its "Bearer " prefix optional) is the control
  // token, or, without `write`, the output token. Never throws.
  bool authorized(bool write = false) const;

  // The request's JSON object, read once. CenterError 413 "Solicitud
  // demasiado grande" for a missing, zero or negative length and one above
  // kBodyLimit bytes; 422 "Solicitud inválida" for a length that is no
  // number and a body that is no JSON object.
  json::Value body();

  // Whether this request may still receive media of table `sid`: a read
  // credential, the table on the output, paired and within its permission.
  // Asked again before every block a relay reads and writes.
  bool media_authorized(const std::string& sid);
  // Answers a GET below "/media/": relays the table's frame, clip or live
  // file, block by block. CenterError for every refusal before the status
  // line; after it, a failure only ends the connection.
  void media(const std::string& path);

 private:
  void route(const std::string& method);
  // The error answer: the refusal page for a browser, else `json`.
  void refuse(int status, const std::string& message, const std::string& json);
  // The output page's report that a replay clip can play.
  json::Value ready(const json::Value& body);
  // The update status and operations, for the control token; the owner
  // check first while the Center has an account session.
  void update_route(const std::string& method);
  // The logged-in account, and the local operator when there is one, are
  // the Center's approved owner. CenterError without code.
  void owner_check();
  // The operator's session routes, over HTTPS only.
  void operator_route(const std::string& method);
  // Account login, logout, enrolment and completion, under the session's
  // lock; the answer leaves after the lock is released.
  void account_action();
  // Admits a change or a replay command for the human at the Center: the
  // owner's window without a local operator, else the operator's grant.
  void operator_gate();
  accounts::CenterOperator* local_operator() const;
  // The operator session cookie of the request, empty without one.
  std::string operator_token() const;

  Center& center_;
  http::Request& request_;
  http::Response& response_;
  std::function<void()> stop_main_;
  std::optional<json::Value> parsed_body_;
};

// The value of the cookie `name` in a Cookie header, or empty text when it
// has none or does not parse.
std::string operator_token(std::string_view cookie_header, std::string_view cookie_name);

// The owner's identifier (`ownerId` of the session's profile) when the
// account context, and the operator's grant when given, belong to that owner
// in the profile's scope. CenterError 403 otherwise.
std::string verify_update_owner(const json::Value& profile, const json::Value& context,
                                const std::optional<json::Value>& grant = std::nullopt);

// The server options and handler of a Center listener.
http::ServerOptions listener_options(std::uint16_t port);
http::Handler listener_handler(Center& center, std::function<void()> stop_main);

}  // namespace zivora::center
