// Ports for listeners that tests open later: never one the kernel may give
// an outgoing connection meanwhile, never the same one to two test programs.
#include "support/loopback_port.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <vector>

namespace zivora::testing {
namespace {

std::vector<std::uint16_t> ports(int count) {
  std::vector<std::uint16_t> handed;
  for (int i = 0; i < count; ++i) handed.push_back(unused_port());
  return handed;
}

// As every listener of the program and the tests opens: a port that an
// earlier connection left in TIME-WAIT is still free for it.
bool listens_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

TEST(LoopbackPortTest, PortsAreFreeOutsideTheOutgoingRangeAndNotSharedWithAnotherProgram) {
  int low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  const std::vector<std::uint16_t> mine = ports(30);
  for (const std::uint16_t port : mine) {
    EXPECT_TRUE(port < low || port > high) << port;
    EXPECT_TRUE(listens_on(port)) << port;
  }
  EXPECT_EQ(std::set<std::uint16_t>(mine.begin(), mine.end()).size(), mine.size());

  // Another test program asking at the same time gets none of them.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const std::vector<std::uint16_t> theirs = ports(30);
    ::write(pipe_fds[1], theirs.data(), theirs.size() * sizeof theirs[0]);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::vector<std::uint16_t> theirs(30);
  ASSERT_EQ(::read(pipe_fds[0], theirs.data(), theirs.size() * sizeof theirs[0]),
            static_cast<ssize_t>(theirs.size() * sizeof theirs[0]));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  for (const std::uint16_t port : theirs)
    EXPECT_EQ(std::set<std::uint16_t>(mine.begin(), mine.end()).count(port), 0u) << port;
}

}  // namespace
}  // namespace zivora::testing
