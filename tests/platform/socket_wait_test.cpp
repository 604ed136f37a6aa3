// Bounded waits on a loopback connection's non-blocking end.
#include "platform/socket_wait.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/loopback_connection.h"
#include "support/loopback_port.h"

namespace {

using namespace std::chrono_literals;
using zivora::platform::SocketReadiness;
using zivora::platform::wait_for_socket;
using Connection = zivora::testing::LoopbackConnection;

TEST(SocketWait, AReadWaitEndsWithTheBoundUnlessThePeerSendsOrEnds) {
  Connection silent;
  // The same idle socket fails the read wait and passes the write wait, since its send buffer has
  // room.
  EXPECT_FALSE(wait_for_socket(silent.near(), SocketReadiness::kReadable, 50ms));
  EXPECT_TRUE(wait_for_socket(silent.near(), SocketReadiness::kWritable, 50ms));

  Connection sending;
  ASSERT_EQ(::send(sending.far(), "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(wait_for_socket(sending.near(), SocketReadiness::kReadable, 10s));

  Connection ending;
  ending.close_far();
  // The peer's end makes a socket readable with zero bytes to read, so a true result does not
  // promise data.
  EXPECT_TRUE(wait_for_socket(ending.near(), SocketReadiness::kReadable, 10s));
}

// A non-blocking socket and the loopback address of `port`.
struct Attempt {
  // `address{}` is zeroed before this body runs, although it is declared further down, so the
  // fields set here stay and the others are zero.
  explicit Attempt(std::uint16_t port) : socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Attempt() { ::close(socket); }
  std::error_code connect() {
    return zivora::platform::connect_socket(socket, &address, sizeof address, 10s);
  }
  int socket;
  sockaddr_in address{};
};

TEST(SocketWait, ConnectingReportsTheConnectionsOwnOutcome) {
  zivora::testing::LoopbackListener listener;
  Attempt listening(listener.port());
  EXPECT_FALSE(listening.connect());
  // A send that succeeds shows the connection is established, not merely begun without an error.
  EXPECT_EQ(::send(listening.socket, "x", 1, MSG_NOSIGNAL), 1);

  // Nobody listens on an unused port.
  Attempt refused(zivora::testing::unused_port());
  // The exact system code is compared, so running into the ten-second bound with some other error
  // would not pass for a refusal.
  EXPECT_EQ(refused.connect(), std::error_code(ECONNREFUSED, std::system_category()));
}

}  // namespace
