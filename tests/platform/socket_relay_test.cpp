// Bytes relayed between two loopback connections without entering the
// process.
#include "platform/socket_relay.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <string>
#include <thread>

#include "support/loopback_connection.h"

namespace {

using zivora::platform::SocketRelay;
using Connection = zivora::testing::LoopbackConnection;

// Waits up to ten seconds. poll also returns 1 when the peer has hung up, so an ended source
// counts as readable and the next take() reports the end.
bool readable(int socket) {
  pollfd wait{socket, POLLIN, 0};
  return ::poll(&wait, 1, 10000) == 1;
}

// The pattern repeats after 251 bytes, which divides no power of two: shifting by one 65536-byte
// block moves the place in the pattern by 25, so a lost or swapped block changes the contents.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = char(i * 7 % 251);
  return bytes;
}

TEST(SocketRelay, MovesABodyLargerThanItsRoomUnchanged) {
  Connection source;
  Connection client;
  const std::string body = patterned(3 * 1024 * 1024 + 17);
  // Sender and receiver run on threads of their own because the loop below has to move bytes
  // between them while both are still busy.
  std::thread target([&] {
    (void)::send(source.far(), body.data(), body.size(), MSG_NOSIGNAL);
    source.close_far();
  });
  std::string received;
  std::thread screen([&] {
    char block[65536];
    for (ssize_t got; (got = ::recv(client.far(), block, sizeof block, 0)) > 0;)
      received.append(block, std::size_t(got));
  });

  SocketRelay relay;
  std::size_t relayed = 0;
  for (;;) {
    std::error_code error;
    const std::size_t taken = relay.take(source.near(), body.size(), error);
    // Checked before `taken == 0`: an idle source and an ended one both give zero bytes, and the
    // error alone tells them apart.
    if (error == std::errc::operation_would_block) {
      ASSERT_TRUE(readable(source.near()));
      continue;
    }
    ASSERT_FALSE(error) << error.message();
    if (taken == 0) break;  // the target has ended
    EXPECT_EQ(relay.held(), taken);
    // give() may pass on just a part, so the relay is emptied before the next take(); that is also
    // why held() equals `taken` above.
    while (relay.held() > 0) {
      relayed += relay.give(client.near(), error);
      if (error == std::errc::operation_would_block) {
        pollfd wait{client.near(), POLLOUT, 0};
        ASSERT_EQ(::poll(&wait, 1, 10000), 1);
      } else {
        ASSERT_FALSE(error) << error.message();
      }
    }
  }
  ::shutdown(client.near(), SHUT_WR);
  target.join();
  screen.join();
  EXPECT_EQ(relayed, body.size());
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not two bodies of 3 MiB.
  EXPECT_TRUE(received == body) << received.size() << " bytes arrived of " << body.size();
}

TEST(SocketRelay, TellsASilentSourceFromAFullOrVanishedReceiver) {
  // With SIGPIPE ignored, writing to a closed connection returns an error instead of ending the
  // test process.
  std::signal(SIGPIPE, SIG_IGN);
  Connection source;
  Connection client;
  SocketRelay relay;
  std::error_code error;
  EXPECT_EQ(relay.take(source.near(), 4096, error), 0u);
  EXPECT_EQ(error, std::errc::operation_would_block) << "nothing was sent yet";

  // A receiver that reads nothing fills up and then takes no more.
  const std::string block = patterned(64 * 1024);
  std::thread target([&] {
    for (int i = 0; i < 200; ++i)
      if (::send(source.far(), block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
  });
  bool full = false;
  for (int round = 0; round < 1000 && !full; ++round) {
    // A block given in part stays held, so more is taken only once it has all gone.
    if (relay.held() == 0) {
      ASSERT_TRUE(readable(source.near()));
      relay.take(source.near(), block.size(), error);
      ASSERT_FALSE(error && error != std::errc::operation_would_block) << error.message();
    }
    relay.give(client.near(), error);
    full = error == std::errc::operation_would_block;
  }
  EXPECT_TRUE(full) << "the receiver never filled up";

  // Once it has gone, giving fails with the system's error.
  client.close_far();
  std::error_code gone;
  // The first gives after the close can still succeed or find the buffer full, so the loop goes on
  // until a lasting error appears.
  for (int i = 0; i < 100 && !gone; ++i) {
    if (relay.held() == 0) relay.take(source.near(), block.size(), error);
    relay.give(client.near(), gone);
    if (gone == std::errc::operation_would_block) gone.clear();
  }
  EXPECT_TRUE(gone == std::errc::broken_pipe || gone == std::errc::connection_reset)
      << gone.message();
  ::shutdown(source.far(), SHUT_RDWR);  // ends a send still waiting
  target.join();
}

}  // namespace
