#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "camera/ethernet_camera.h"
#include "camera/fake_adapters.h"

namespace zivora::camera {
namespace {

using testing::ethernet;
using testing::FakeAdapters;
using testing::wifi;

std::string reply(const std::string& xaddrs) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
         "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><SOAP-ENV:Body>"
         "<d:ProbeMatches><d:ProbeMatch><d:XAddrs>" +
         xaddrs + "</d:XAddrs></d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

TEST(ParseReplyTest, AcceptsOnlyTheSendersOwnServiceAddresses) {
  const std::string peer = "192.168.1.64";
  struct Case {
    std::string data;
    std::string peer;
    std::size_t found;
  };
  const std::vector<Case> cases = {
      {reply("http://192.168.1.64/onvif/device_service"), peer, 1},
      {reply("http://192.168.1.64/onvif/device_service"), "192.168.1.65", 0},
      {reply("http://admin:secret@192.168.1.64/onvif/device_service"), peer, 0},
      {reply("rtsp://192.168.1.64/onvif"), peer, 0},
      {reply("http://camera.local/onvif"), peer, 0},
      {reply("http://[fe80::1]/onvif"), peer, 0},
      {reply("HTTPS://192.168.1.64:8443/onvif/device_service"), peer, 1},
      {reply("http://10.0.0.9/onvif http://192.168.1.64/onvif"), peer, 1},
      {reply("http://192.168.1.64/a\n\thttp://192.168.1.64:80/b"), peer, 2},
      {reply(""), peer, 0},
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
  const std::string base = reply("http://192.168.1.64/onvif");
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

// Cameras on 127.0.0.x that answer every probe sent to the responder's port
// from their own addresses, each naming itself (or `named` when set).
class DiscoveryResponder {
 public:
  DiscoveryResponder(int cameras, std::string named = "") : named_(std::move(named)) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < cameras; ++i) {
      const int camera = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in own{};
      own.sin_family = AF_INET;
      own.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + 10 + i);  // 127.0.0.(10 + i)
      ::bind(camera, reinterpret_cast<sockaddr*>(&own), sizeof own);
      cameras_.push_back(camera);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~DiscoveryResponder() {
    stopping_ = true;
    thread_.join();
    for (int camera : cameras_) ::close(camera);
    ::close(socket_);
  }
  std::uint16_t port() const { return port_; }
  int probes() const { return probes_; }
  std::string last_probe() const { return last_probe_; }

 private:
  void serve() {
    while (!stopping_) {
      pollfd entry{socket_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      char buffer[4096];
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t got =
          ::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (got <= 0) continue;
      ++probes_;
      last_probe_.assign(buffer, static_cast<std::size_t>(got));
      for (std::size_t i = 0; i < cameras_.size(); ++i) {
        const std::string self = "127.0.0." + std::to_string(10 + i);
        const std::string answer =
            reply("http://" + (named_.empty() ? self : named_) + "/onvif/device_service");
        ::sendto(cameras_[i], answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 size);
      }
    }
  }

  std::string named_;
  int socket_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> cameras_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> probes_{0};
  std::string last_probe_;
  std::thread thread_;
};

TEST(SearchCamerasTest, FindsAnsweringCamerasOnceSortedByText) {
  DiscoveryResponder responder(3);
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
  DiscoveryResponder responder(33);
  const DiscoveryTarget target{"127.0.0.1", responder.port(), std::chrono::milliseconds(2000)};
  EXPECT_EQ(search_cameras({"127.0.0.1"}, target)["cameras"].size(), 32u);
}

TEST(SearchCamerasTest, RepliesNamingAnotherHostAndFailingAddressesFindNothing) {
  DiscoveryResponder responder(2, "192.168.1.64");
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

}  // namespace
}  // namespace zivora::camera
