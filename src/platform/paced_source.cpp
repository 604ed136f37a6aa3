#include "platform/paced_source.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace zivora::platform {
namespace {

// A segment the paced queue holds a few of; the system still moves many
// at once where the path allows, so a fast transfer loses little.
constexpr int kSourceSegment = 536;
// Ample for a LAN's round trip at video rates, and what a paced relay
// may have to hold at once (the system doubles it for its own use).
constexpr int kSourceQueue = 512 * 1024;
// What a paced socket keeps queued: a step the slowest reader takes well
// within a sender's patience.
constexpr int kPacedQueue = 4096;

}  // namespace

void prepare_paced_source(int socket) {
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, &kSourceSegment, sizeof kSourceSegment);
  (void)::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &kSourceQueue, sizeof kSourceQueue);
}

std::size_t pace_source(int socket) {
  (void)::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &kPacedQueue, sizeof kPacedQueue);
  int queued = 0;
  if (::ioctl(socket, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return std::size_t(queued);
}

}  // namespace zivora::platform
