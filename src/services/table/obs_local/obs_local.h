#pragma once
// The OBS-local adapter: the table server's routes under
// "/api/v1/obs-local/" through which a venue Center pairs with the table by
// an install code ("info", "pair"), then, holding the viewer grant it got,
// reads the replay state ("state"), sends replay commands ("control"),
// leases the table ("prepare", "release") and fetches its live HLS copy
// ("live/…"), the WebM chunks of its last minute ("buffer",
// "buffer/<key>.webm"), still frames ("frame.jpg") and replay clips
// ("clip/<id>.webm"). Every POST carries the marker `X-Zivora-Center` "1"
// from no foreign origin; every route but the pairing ones needs the grant
// as a bearer token.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "services/table/table_lease/broadcast_buffer.h"
#include "services/table/table_lease/center_live.h"
#include "table/store/center_faces.h"

namespace zivora::sessions {
class Store;
}
namespace zivora::table_api {
class RequestHandler;
}

namespace zivora::obs_local {

// How long the table's Center work waits; tests shorten them.
struct CenterTimings {
  std::chrono::milliseconds lease{std::chrono::seconds(20)};
  std::chrono::milliseconds live_idle{std::chrono::seconds(15)};
  std::chrono::milliseconds buffer_wanted{std::chrono::seconds(12)};
};

// The Store's builder of its Center components (StoreOptions).
std::function<void(sessions::Store&)> center_components(CenterTimings timings = {});

class OBSLocal : public store::CenterMedia {
 public:
  explicit OBSLocal(sessions::Store& store, const CenterTimings& timings = {});

  // The adapter the Store was built with (null when it has none).
  static OBSLocal* of(sessions::Store& store);

  // Answers one request whose path begins with "/api/v1/obs-local/", or
  // raises ApiError. With a Center link whose media bridge is enabled, the
  // media and Center routes answer only over the secure listener and only
  // what the bridge authorizes, each delivery re-checked by the bridge.
  void handle(table_api::RequestHandler& h, std::string_view method, const std::string& path);

  // The replay service's JSON answer on loopback, as the grant `token` or,
  // with `admin`, the table itself; ApiError with the replay service's
  // status and message for a status of 400 or more.
  json::Value replay_json(const std::string& path, const std::optional<json::Value>& body = {},
                          const std::string& token = {}, bool admin = false) const;

  // An install code for a local test of a laptop or a Center (1 to 24
  // hours), with the Center permission a Center redeeming it gets; the
  // replay service's answer plus `address` (the table server's LAN origin,
  // as the caller knows it) and `serverId`.
  json::Value issue(const json::Value& body, const std::string& address);
  // The grant's scoreboard as a broadcast overlay shows it: twenty listed
  // keys of the board, with a carom inning still open already counted.
  json::Value score(const std::string& token) const;

  void close_live() override { live->close(); }
  void close_buffer() override { buffer->close(); }

  // The monotonic second until which Center deliveries count as running;
  // the update manager waits for it.
  double delivery_until() const override { return delivery_until_.load(); }

  sessions::Store& store;
  const std::unique_ptr<table_lease::BroadcastBuffer> buffer;
  const std::unique_ptr<table_lease::CenterLive> live;

 private:
  struct GrantedRequest;

  void route(table_api::RequestHandler& h, std::string_view method, const std::string& path);
  // Through the native media bridge where it is enabled: answers the
  // bridge's own challenge and channel routes (true), or narrows the
  // request's deliveries to what the bridge authorizes.
  bool bridge_request(GrantedRequest& call);
  // The media and replay routes a viewer grant may use.
  void granted_route(GrantedRequest& call);
  void serve_live(GrantedRequest& call, std::string_view name);
  void serve_chunk(GrantedRequest& call, const std::string& key);
  json::Value replay_state(GrantedRequest& call) const;
  // Warms the replay service and leases the table for the grant.
  json::Value prepare_lease(GrantedRequest& call);
  json::Value release_lease(GrantedRequest& call);
  void pair(table_api::RequestHandler& h);
  // Where the table's HTTPS runs, its certificate and device, for a Center
  // about to bind it; answered without a credential.
  void tls_info(table_api::RequestHandler& h);
  // The binding routes below "central-": the descriptor and the two proofs
  // for a grant holding a mapping permission; every failure is the one
  // fixed refusal.
  void central(table_api::RequestHandler& h, std::string_view method, const std::string& path,
               const json::Value& grant);
  // Passes the replay service's frame or clip through to the client in
  // blocks, the grant looked up again before each.
  void relay(table_api::RequestHandler& h, const std::string& remote, const std::string& token,
             const std::function<bool()>& delivery);
  int replay_port() const;

  std::atomic<double> delivery_until_{0};
};

}  // namespace zivora::obs_local
