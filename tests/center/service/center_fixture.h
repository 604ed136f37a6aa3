#pragma once
// What the Center's tests share: a sealer of the test's own, a Center in a
// temporary folder and a stand-in table answering the Center's routes.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/http_server.h"
#include "common/json.h"
#include "contract/center_link/center_error.h"
#include "contract/center_protect/center_protect.h"
#include "platform/sealer.h"
#include "services/center/center_service/center.h"
#include "services/center/center_service/native_session.h"
#include "support/temp_dir.h"

namespace zivora::testing {

// The Center's refusal when a table does not answer.
inline constexpr const char* kNoAnswer = "No responde la mesa. Revisa su red y la dirección IP.";

// The status and message of the CenterError the call raises.
template <class Call>
std::pair<int, std::string> refusal(Call&& call) {
  try {
    call();
  } catch (const center_link::CenterError& error) {
    return {error.status, error.message};
  }
  return {0, "no error"};
}

// A user key of the test's own, never the account's.
class TestSealer {
 public:
  TestSealer() {
    write_file(dir_ / "machine-id", "5f1c2d3e4a5b6c7d8e9f0a1b2c3d4e5f\n");
    sealer_ = std::make_unique<platform::Sealer>(dir_ / "keys", dir_ / "machine-id");
  }
  const platform::Sealer& sealer() const { return *sealer_; }
  identity::Protector protector() const {
    return [this](std::string_view value, bool decode) {
      return center_protect::protect(*sealer_, value, decode);
    };
  }

 private:
  TempDir dir_;
  std::unique_ptr<platform::Sealer> sealer_;
};

// A table's "/api/v1/obs-local/" routes with answers the test sets; every
// request is kept.
class FakeTable {
 public:
  struct Seen {
    std::string method;
    std::string route;
    std::string body;
    http::Headers headers;
  };

  FakeTable() {
    http::ServerOptions options;
    options.port = 0;
    server_ = std::make_unique<http::Server>(
        options, [this](http::Request& request, http::Response& response) {
          const std::string route = request.path().substr(std::string("/api/v1/obs-local/").size());
          std::pair<int, std::string> answer{404, R"({"error": "Ruta desconocida"})"};
          {
            std::unique_lock guard(mutex_);
            seen_.push_back({request.method(), route, request.body(), request.headers()});
            if (const auto found = answers_.find(route); found != answers_.end())
              answer = found->second;
            if (held_.contains(route))
              released_.wait_for(guard, std::chrono::seconds(10),
                                 [&] { return !held_.contains(route); });
          }
          response.send(answer.first, {{"Content-Type", "application/json"}}, answer.second);
        });
    server_->start();
  }
  ~FakeTable() {
    release_all();
    server_->stop();
  }

  // Requests for `route` wait, up to 10 s, until released.
  void hold(const std::string& route) {
    std::lock_guard guard(mutex_);
    held_.insert(route);
  }
  void release_all() {
    {
      std::lock_guard guard(mutex_);
      held_.clear();
    }
    released_.notify_all();
  }

  void answer(const std::string& route, int status, const json::Value& body) {
    answer_text(route, status, body.dump());
  }
  void answer_text(const std::string& route, int status, const std::string& text) {
    std::lock_guard guard(mutex_);
    answers_[route] = {status, text};
  }
  std::vector<Seen> seen() const {
    std::lock_guard guard(mutex_);
    return seen_;
  }
  std::vector<std::string> routes() const {
    std::vector<std::string> routes;
    for (const Seen& seen : seen()) routes.push_back(seen.method + " " + seen.route);
    return routes;
  }
  std::uint16_t port() const { return server_->port(); }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port()); }
  void stop() { server_->stop(); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> answers_;  // guarded by mutex_
  std::vector<Seen> seen_;                                      // guarded by mutex_
  std::set<std::string> held_;                                  // guarded by mutex_
  std::condition_variable released_;
  std::unique_ptr<http::Server> server_;
};

// A central session that does nothing of its own; a test gives its guard and
// overrides what it watches.
class IdleSession : public center::NativeSession {
 public:
  json::Value run_action(const std::function<json::Value()>& action) override {
    const std::lock_guard held(lock_);
    return action();
  }
  json::Value login(const json::Value&) override { return nullptr; }
  json::Value logout() override { return nullptr; }
  void require_human() override {}
  json::Value enroll(const json::Value&) override { return nullptr; }
  json::Value complete() override { return nullptr; }
  json::Value account(const std::string&, const std::optional<json::Value>&) override {
    return nullptr;
  }
  json::Value profile() const override { return json::Value::object(); }
  json::Value public_view() override { return nullptr; }
  void tick() override {}
  void invalidate() override {}
  void close() override {}
  accounts::CenterOperator* local_operator() const override { return nullptr; }
  center::CenterBridge* center_bridge() const override { return nullptr; }
  contract::DeviceTLS& lan_tls() const override { throw std::logic_error("no TLS"); }

 private:
  std::mutex lock_;
};

}  // namespace zivora::testing
