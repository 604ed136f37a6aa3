#pragma once
// How the occupancy observer reaches the table's recording sessions: in the
// table server's own process on the Store (LocalClient), or from the
// stand-alone connector over the table server's HTTP API (HttpClient over
// ZudAvedir). Both hand each event unchanged to the Store's idempotent
// intake, which tells opening from closing by the event's type.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json.h"

namespace zivora::store {
class StoreCore;
}

namespace zivora::discovery {
class Devices;
}

namespace zivora::pos {

class SessionClient {
 public:
  virtual ~SessionClient() = default;
  // Session views: LocalClient's are the live sessions, HttpClient's the
  // table's 100 newest.
  virtual json::Value sessions() = 0;
  // The newest session carrying this occupancy id, or nothing.
  virtual std::optional<json::Value> lookup(const std::string& occupancy) = 0;
  virtual json::Value open(const json::Value& event) = 0;
  json::Value close(const json::Value& event) { return open(event); }
  // The table's control mode when the client works inside the table
  // server; nothing for a client that cannot tell.
  virtual std::optional<std::string> control_mode() { return std::nullopt; }
};

class LocalClient : public SessionClient {
 public:
  LocalClient(store::StoreCore& store, discovery::Devices& devices)
      : store(store), devices(devices) {}
  json::Value sessions() override;
  std::optional<json::Value> lookup(const std::string& occupancy) override;
  // Only in control mode "korvane", checked in the intake's own step under
  // the Store's lock; otherwise std::runtime_error "Modo independiente
  // activo".
  json::Value open(const json::Value& event) override;
  std::optional<std::string> control_mode() override;

  store::StoreCore& store;
  discovery::Devices& devices;
};

// A refusal of the table server: an answer with status 400 or more.
class HttpError : public std::runtime_error {
 public:
  explicit HttpError(int status)
      : std::runtime_error("HTTP Error " + std::to_string(status)), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The table server's HTTP API under the administrator token. Transport
// failures reach the caller as http::TransportError, undecodable answers
// as InvalidValue.
class ZudAvedir {
 public:
  ZudAvedir(std::string base_url, std::string token,
            std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // A GET without a body, a POST of its JSON text (characters above ASCII
  // escaped) with one; the decoded answer, HttpError from status 400 on.
  // `timeout` is the one deadline of each call, its whole answer included.
  json::Value request(const std::string& path,
                      const std::optional<json::Value>& body = std::nullopt) const;
  json::Value open(const json::Value& event_id, const json::Value& table_id,
                   const json::Value& installation, const json::Value& branch,
                   const json::Value& point, const json::Value& account,
                   const json::Value& occupancy, const json::Value& occurred_at) const;
  json::Value close(const json::Value& event_id, const json::Value& session_id,
                    const json::Value& occupancy, const json::Value& occurred_at,
                    const json::Value& reason = "released") const;
  json::Value status(const std::string& session_id) const;

  const std::string url;
  const std::string token;
  const std::chrono::milliseconds timeout;
};

class HttpClient : public SessionClient {
 public:
  explicit HttpClient(ZudAvedir client) : client(std::move(client)) {}
  json::Value sessions() override;
  std::optional<json::Value> lookup(const std::string& occupancy) override;
  json::Value open(const json::Value& event) override;

  const ZudAvedir client;
};

// The text form of an identifier as the observer compares and sends it: an
// integer's decimal digits, a text as itself, anything else its JSON text.
std::string text_form(const json::Value& value);

}  // namespace zivora::pos
