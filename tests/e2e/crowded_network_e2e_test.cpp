// Every server of the development build on a crowded venue network: the
// table server (its secure listener of the Center's QA flavour too) with
// its replay service, the table screens' gateway and the venue Center. One
// address (127.0.0.2) holds connections as a flood does, silent, trickling
// or idle after a TLS handshake; the honest clients of another address
// (127.0.0.1) are answered all the same, however late their head follows
// the handshake and however slowly it comes, and the flooding address holds
// no more than its share.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "e2e/build_service.h"
#include "e2e/table_process.h"
#include "support/crowd.h"
#include "support/eventually.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace {
using zivora::json::Value;
using zivora::testing::at_once;
using zivora::testing::eventually;
using zivora::testing::held_through;
using zivora::testing::HeldConnections;
using zivora::testing::Holding;
using zivora::testing::honest_request;
using zivora::testing::Manner;
using zivora::testing::Service;
using zivora::testing::TableProcess;
using zivora::testing::TempDir;
using zivora::testing::unused_port;
using namespace std::chrono_literals;

constexpr const char* kFlooder = "127.0.0.2";
constexpr const char* kHonest = "127.0.0.1";
// What one client may hold of a server's connections, in every form.
constexpr int kShare = 64;
constexpr int kHonestClients = 10;

// A server's port and a request it answers 200 to any client of this
// computer.
struct Door {
  std::uint16_t port;
  std::string request;
  bool tls = false;
};

std::string get(const std::string& path, std::uint16_t port, const std::string& extra = {}) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
         "\r\n";
}

class CrowdedNetworkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flood's own sockets, beyond the usual 1024.
    if (!zivora::testing::allow_descriptors(4096))
      GTEST_SKIP() << "this account may not open enough descriptors";
  }

  // The rows of a crowded network against one door. Each row's crowd is
  // its own, opened just before the row's clients; a held connection is
  // let go by the server once its request timeout passes, so a row that
  // waited for that would prove nothing.
  void crowd(const Door& door) {
    const auto answered = [&](const Manner& manner) {
      Manner honest = manner;
      honest.tls = door.tls;
      return at_once(kHonestClients,
                     [&] { return honest_request(kHonest, door.port, door.request, honest); });
    };
    const std::vector<std::string> all_answered(kHonestClients, "HTTP/1.0 200 OK");
    for (const auto& row : zivora::testing::kHonestManners) {
      SCOPED_TRACE(std::string("300 silent connections from one address, then ") + row.name);
      HeldConnections flood(kFlooder, door.port, 300, Holding::kSilent);
      ASSERT_GT(flood.connected(), kShare);
      EXPECT_EQ(answered(row.manner), all_answered);
    }

    const Holding kinds[] = {Holding::kSilent, door.tls ? Holding::kTlsIdle : Holding::kTrickling};
    for (const Holding kind : kinds) {
      SCOPED_TRACE(kind == Holding::kSilent    ? "500 silent connections from one address"
                   : kind == Holding::kTlsIdle ? "500 idle TLS connections from one address"
                                               : "500 trickling connections from one address");
      HeldConnections flood(kFlooder, door.port, 500, kind);
      ASSERT_GT(flood.connected(), kShare);
      // Held all through three seconds: newcomers beyond the share wait a
      // second at most. Looked at within the request timeout (15 s), which
      // would let any server go of the flood.
      int held = 0;
      const auto within_share = [&] {
        held = held_through(kFlooder, door.port, 3s);
        return held <= kShare;
      };
      EXPECT_TRUE(eventually(within_share, 9s)) << held << " held";
      EXPECT_EQ(answered({.head_after = 150ms}), all_answered);
      EXPECT_LE(held_through(kFlooder, door.port, 3s), kShare);
    }
  }
};

TEST_F(CrowdedNetworkE2E, TheTableServerAndItsSecureListener) {
  const std::uint16_t tls_port = unused_port();
  TableProcess table(Value{{"transmissionTlsPort", tls_port}}, ZIVORA_QA_CENTER_PROGRAM);
  const std::string token = std::string("Authorization: Bearer ") + TableProcess::kToken + "\r\n";
  {
    SCOPED_TRACE("plain");
    crowd({table.port(), get("/api/v1/health", table.port(), token)});
  }
  {
    SCOPED_TRACE("TLS");
    crowd({tls_port, get("/api/v1/health", tls_port, token), true});
  }
}

TEST_F(CrowdedNetworkE2E, TheReplayService) {
  TableProcess table;
  crowd({table.replay_port(), get("/health", table.replay_port())});
}

TEST_F(CrowdedNetworkE2E, TheGateway) {
  const std::uint16_t gateway_port = unused_port();
  TableProcess table(Value{{"gatewayHost", "127.0.0.1"}, {"gatewayPort", gateway_port}});
  Service gateway("gateway", table.folder() / "config.json", table.folder() / "local");
  ASSERT_TRUE(gateway.wait_for_line("Pantalla de mesa: puerto ")) << gateway.err();
  crowd({gateway_port, get("/health", gateway_port)});
}

TEST_F(CrowdedNetworkE2E, TheCenter) {
  TempDir folder;
  const std::uint16_t port = unused_port();
  const auto center = zivora::testing::quiet_center(folder.path(), port);
  ASSERT_TRUE(center->wait_for_line("Centro local listo")) << center->err();
  // A page it answers without a token.
  crowd({port, get("/center.css", port)});
}

}  // namespace
