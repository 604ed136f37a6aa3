#pragma once
// A table's media bridge bound by the stand-in authority, and a Center that
// opens channels on it and signs its requests. The table's trusted time can
// be moved ahead without waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "common/http_headers.h"
#include "common/json.h"
#include "contract/transmission_bridge/transmission_bridge.h"
#include "support/central/standin_process.h"
#include "transmission/authority/center_driver.h"
#include "transmission/authority/central_fixture.h"

namespace zivora::transmission_bridge {

inline const std::string kChannelRoute = "/api/v1/obs-local/central-channel";

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest();

  // Moves the table's and the authority's time `seconds` ahead.
  void advance(double seconds);

  // A viewer grant row of the table.
  static json::Value viewer(const std::string& id = "viewer-1") { return {{"id", id}}; }
  // An open request with the Center's grants (or `parent` instead).
  json::Value open_body(const std::string& action = "media.live",
                        const std::optional<json::Value>& parent = std::nullopt) const;
  // X-Zivora-Proof of `method` on `target` with `body`, over a fresh
  // challenge for that request; `changes` alter the signed payload after
  // the challenge was taken.
  std::string prove(const std::string& method, const std::string& target,
                    const std::optional<json::Value>& body, const json::Value& context,
                    const json::Value& bound = json::Value::object(),
                    const json::Value& changes = json::Value::object());
  // The headers of a channel-open request, proved.
  http::Headers open_headers(const json::Value& body);
  // Opens a channel; the acknowledgment's payload, checked against the
  // table's key.
  json::Value open(const json::Value& grant, const json::Value& body);
  // The headers of a GET of `relative` on the channel of `ack` (a payload).
  http::Headers read_headers(const json::Value& ack, const std::string& relative);
  // The headers of a POST of `relative` with `body` on the channel of `ack`.
  http::Headers control_headers(const json::Value& ack, const std::string& relative,
                                const json::Value& body);

  testing::CentralStandIn standin_;
  authority::TableSide table_{standin_, authority::test_scope()};
  std::shared_ptr<std::atomic<double>> skip_ = std::make_shared<std::atomic<double>>(0);
  std::unique_ptr<authority::CentralClient> client_;
  std::unique_ptr<authority::MediaAuthority> authority_;
  std::unique_ptr<TableBridge> bridge_;
  authority::CenterDriver center_{standin_, authority::test_scope(), table_.audience,
                                  table_.reference()};
};

}  // namespace zivora::transmission_bridge
