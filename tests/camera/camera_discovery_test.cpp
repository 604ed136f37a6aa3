#include <gtest/gtest.h>

#include "camera/fake_adapters.h"
#include "shared/camera/ethernet_camera.h"
#include "support/onvif_responder.h"
#include "support/private_network.h"

namespace zivora::camera {
namespace {

using testing::ethernet;
using testing::FakeAdapters;
using testing::OnvifResponder;
using testing::probe_matches;
using testing::wifi;

TEST(ParseReplyTest, AcceptsOnlyTheSendersOwnServiceAddresses) {
  const std::string peer = "192.168.1.64";
  struct Case {
    std::string data;
    std::string peer;
    std::size_t found;
  };
  const std::vector<Case> cases = {
      {probe_matches("http://192.168.1.64/onvif/device_service"), peer, 1},
      {probe_matches("http://192.168.1.64/onvif/device_service"), "192.168.1.65", 0},
      {probe_matches("http://admin:secret@192.168.1.64/onvif/device_service"), peer, 0},
      {probe_matches("rtsp://192.168.1.64/onvif"), peer, 0},
      {probe_matches("http://camera.local/onvif"), peer, 0},
      {probe_matches("http://[fe80::1]/onvif"), peer, 0},
      {probe_matches("HTTPS://192.168.1.64:8443/onvif/device_service"), peer, 1},
      {probe_matches("http://10.0.0.9/onvif http://192.168.1.64/onvif"), peer, 1},
      {probe_matches("http://192.168.1.64/a\n\thttp://192.168.1.64:80/b"), peer, 2},
      {probe_matches(""), peer, 0},
      {"<a><b:XAddrs xmlns:b=\"urn:x\">http://192.168.1.64/</b:XAddrs><XAddrs>"
       "http://192.168.1.64/</XAddrs></a>",
       peer, 2},
      {"<XAddrs>http://192.168.1.64/</XAddrs>", peer, 1},
      {"<!doctype x><XAddrs>http://192.168.1.64/</XAddrs>", peer, 0},
      {"<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e "
       "\"http://192.168.1.64/\">]><XAddrs>&e;</XAddrs>",
       peer, 0},
      {"<XAddrs>http://192.168.1.64/</XAdd", peer, 0},
      {std::string("\xff\xfe<XAddrs>", 10), peer, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_reply(c.data, c.peer).size(), c.found) << c.data;
}

TEST(ParseReplyTest, RepliesOverTheLimitAreIgnored) {
  const std::string base = probe_matches("http://192.168.1.64/onvif");
  const std::string comment_open = "<!--", comment_close = "-->";
  auto padded = [&](std::size_t size) {
    return base + comment_open + std::string(size - base.size() - 7, 'x') + comment_close;
  };
  EXPECT_EQ(parse_reply(padded(32768), "192.168.1.64").size(), 1u);
  EXPECT_TRUE(parse_reply(padded(32769), "192.168.1.64").empty());
}

TEST(DiscoveryProbeTest, ProbeTextsAreExact) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string probe = discovery_probe(uuid);
  EXPECT_TRUE(probe.starts_with("<?xml version=\"1.0\"?><s:Envelope xmlns:s="));
  EXPECT_TRUE(probe.ends_with(
      "<a:MessageID>uuid:" + uuid +
      "</a:MessageID><a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To><a:Action>http://"
      "schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action></s:Header><s:Body><d:Probe><d:"
      "Types>n:NetworkVideoTransmitter</d:Types></d:Probe></s:Body></s:Envelope>"));
  const std::string untyped = untyped_probe(probe);
  EXPECT_TRUE(untyped.ends_with("<s:Body><d:Probe></d:Probe></s:Body></s:Envelope>"));
  EXPECT_EQ(untyped.size(), probe.size() - 44);
}

TEST(WiredAddressesTest, KeepsWiredAddressesOnceWithoutLoopback) {
  FakeAdapters adapters;
  adapters.rows = {wifi("w", "wlan0", {{"10.0.0.7", 24}}),
                   ethernet("a", "eth0", {{"169.254.10.20", 16}, {"127.0.0.1", 8}}),
                   ethernet("b", "eth1", {{"0.0.0.0", 0}, {"192.168.1.100", 24}}),
                   ethernet("c", "eth2", {{"169.254.10.20", 16}})};
  EXPECT_EQ(wired_addresses(adapters),
            (std::vector<std::string>{"169.254.10.20", "192.168.1.100"}));
  adapters.fail_inventory = true;
  EXPECT_THROW(wired_addresses(adapters), std::exception);
}

TEST(DiscoverTest, WithoutEthernetNothingIsProbed) {
  FakeAdapters adapters;
  adapters.rows = {wifi("w", "wlan0", {{"10.0.0.7", 24}}), ethernet("a", "eth0")};
  EXPECT_EQ(discover(adapters).dump(),
            R"({"cameras":[],"message":"No hay conexión Ethernet activa. Conecta y alimenta la )"
            R"(cámara; el Wi-Fi no se modificó."})");
}

// `count` cameras on 127.0.0.10, 127.0.0.11, ...
std::vector<std::string> loopback_cameras(int count) {
  std::vector<std::string> addresses;
  for (int i = 0; i < count; ++i) addresses.push_back("127.0.0." + std::to_string(10 + i));
  return addresses;
}

TEST(SearchCamerasTest, FindsAnsweringCamerasOnceSortedByText) {
  OnvifResponder responder(loopback_cameras(3));
  const DiscoveryTarget target{"127.0.0.1", responder.port(), std::chrono::milliseconds(500)};
  const json::Value result = search_cameras({"127.0.0.1", "127.0.0.1"}, target);
  EXPECT_EQ(result["cameras"].dump(),
            R"([{"address":"127.0.0.10"},{"address":"127.0.0.11"},{"address":"127.0.0.12"}])");
  EXPECT_EQ(result["interfaces"].dump(), R"(["127.0.0.1","127.0.0.1"])");
  EXPECT_EQ(result["message"], "Selecciona la cámara y escribe sus credenciales.");
  EXPECT_EQ(responder.probes(), 4);  // two per probed address
  EXPECT_EQ(responder.last_probe().find("<d:Types>"), std::string::npos);
}

TEST(SearchCamerasTest, StopsAtThirtyTwoCameras) {
  OnvifResponder responder(loopback_cameras(33));
  const DiscoveryTarget target{"127.0.0.1", responder.port(), std::chrono::milliseconds(2000)};
  EXPECT_EQ(search_cameras({"127.0.0.1"}, target)["cameras"].size(), 32u);
}

TEST(SearchCamerasTest, RepliesNamingAnotherHostAndFailingAddressesFindNothing) {
  OnvifResponder responder(loopback_cameras(2), {}, "192.168.1.64");
  const DiscoveryTarget target{"127.0.0.1", responder.port(), std::chrono::milliseconds(300)};
  // 192.0.2.1 cannot be bound here: that address is skipped, the rest goes on.
  const std::vector<std::string> addresses{"192.0.2.1", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                                           "127.0.0.1"};
  const json::Value result = search_cameras(addresses, target);
  EXPECT_TRUE(result["cameras"].empty());
  EXPECT_EQ(responder.probes(), 6);  // only the first four addresses probe
  EXPECT_EQ(result["message"],
            "No se detectó una cámara ONVIF. Ethernet activo: 192.0.2.1, 127.0.0.1, 127.0.0.1, "
            "127.0.0.1, 127.0.0.1. Comprueba alimentación, activación y ONVIF de la cámara. Si "
            "tiene una IP fija de otra red, utiliza su dirección RTSP o conecta ambos a un "
            "router. El Wi-Fi no se modificó.");
}

// The real search: probes to the discovery group from the computer's end of
// a cable, a camera answering from the other end.
TEST(SearchCamerasTest, FindsACameraOnTheCableThroughTheDiscoveryGroup) {
  const int status = testing::in_private_network([] {
    if (!testing::build_camera_cable("192.168.50.1", "192.168.50.64"))
      return testing::kNoPrivateNetwork;
    OnvifResponder camera({"192.168.50.64"}, {"239.255.255.250", 3702, "192.168.50.64"});
    const json::Value found = search_cameras({"192.168.50.1"});
    return found["cameras"].dump() == R"([{"address":"192.168.50.64"}])" ? 0 : 1;
  });
  if (status == testing::kNoPrivateNetwork) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace zivora::camera
