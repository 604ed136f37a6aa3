#include "common/gateway_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/http_server.h"
#include "common/panel_cookie.h"
#include "support/crowd.h"

namespace zivora {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "token-de-prueba-con-mas-de-24-caracteres";

TEST(GatewayClientTest, OnlyTheGatewaysOwnConnectionWithItsKeyNamesAClient) {
  const std::string key = gateway_key_value(kToken);
  // The server answers whom each request counts for, by the gateway's key
  // or, with none configured, by no key at all.
  for (const bool configured : {true, false}) {
    SCOPED_TRACE(configured ? "a key configured" : "no key configured");
    http::Server server({}, [&](http::Request& q, http::Response& r) {
      r.send(200, {}, gateway_client(q, configured ? key : std::string()));
    });
    server.start();
    struct Row {
      const char* name;
      const char* from;
      std::string headers;
      std::string counted_for;  // with the key configured
    };
    const auto named = [&](const std::string& client, const std::string& given_key) {
      return std::string(kGatewayClientHeader) + ": " + client + "\r\n" + kGatewayKeyHeader + ": " +
             given_key + "\r\n";
    };
    const std::vector<Row> rows = {
        {"the gateway naming a screen", "127.0.0.1", named("192.168.1.50", key), "192.168.1.50"},
        {"a name without the key", "127.0.0.1",
         std::string(kGatewayClientHeader) + ": 192.168.1.50\r\n", "127.0.0.1"},
        {"another installation's key", "127.0.0.1",
         named("192.168.1.50", gateway_key_value("otro-token-de-otra-instalacion")), "127.0.0.1"},
        {"the panel's cookie for a key", "127.0.0.1",
         named("192.168.1.50", panel_cookie_value(kToken)), "127.0.0.1"},
        {"an empty key", "127.0.0.1", named("192.168.1.50", ""), "127.0.0.1"},
        {"another loopback address with the key", "127.0.0.2", named("192.168.1.50", key),
         "127.0.0.2"},
        {"leading zeros", "127.0.0.1", named("192.168.001.50", key), "127.0.0.1"},
        {"two addresses", "127.0.0.1", named("192.168.1.50, 10.0.0.1", key), "127.0.0.1"},
        {"an IPv6 address", "127.0.0.1", named("::1", key), "127.0.0.1"},
        {"a name", "127.0.0.1", named("mesa", key), "127.0.0.1"},
        {"an octet past 255", "127.0.0.1", named("192.168.1.256", key), "127.0.0.1"},
        {"nothing named", "127.0.0.1", named("", key), "127.0.0.1"},
    };
    for (const Row& row : rows) {
      const int fd = testing::connect_from(row.from, server.port(), 10s);
      ASSERT_GE(fd, 0);
      const std::string answer = testing::ask(fd, "GET / HTTP/1.0\r\n" + row.headers + "\r\n");
      ::close(fd);
      const std::string expected = configured ? row.counted_for : row.from;
      EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), expected) << row.name;
    }
    server.stop();
  }
}

}  // namespace
}  // namespace zivora
