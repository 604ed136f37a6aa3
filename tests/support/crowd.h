#pragma once
// A crowded venue network on loopback alone: Linux routes all of
// 127.0.0.0/8 to this computer, so sockets bound to 127.0.0.2 are another
// client than those bound to 127.0.0.1. Connections held open in the forms
// a flood takes (silent, trickling, a TLS handshake and then nothing), and
// the honest clients a crowded server must still answer (a head that comes
// a while after the handshake, a head sent a byte at a time, TLS).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zivora::testing {

// Raises this process's descriptor limit to the hard limit, for a flood's
// sockets: whether it allows `needed`.
bool allow_descriptors(std::size_t needed);

// A blocking socket from the address `from` connected to 127.0.0.1:`port`,
// each later read and write bounded by `wait`, with a small receive buffer
// when asked; -1 when the connection failed.
int connect_from(const std::string& from, std::uint16_t port,
                 std::chrono::milliseconds wait = std::chrono::seconds(20), int receive_buffer = 0);

// Sends `request` on `fd` and reads the answer to its end; empty when the
// connection was reset or closed before any of it.
std::string ask(int fd, const std::string& request);

// How an honest client sends its request.
struct Manner {
  // The wait between the handshake (TCP, or TLS when `tls`) and the head.
  std::chrono::milliseconds head_after{0};
  // When not zero, the head goes a byte at a time with this between bytes.
  std::chrono::milliseconds between_bytes{0};
  bool tls = false;
};

// The honest clients a crowded server must still answer: a head one TCP
// retransmission late or a browser's second after the handshake, and a
// head sent a byte at a time.
struct HonestManner {
  const char* name;
  Manner manner;
};
inline const HonestManner kHonestManners[] = {
    {"a head 150 ms after the handshake", {.head_after = std::chrono::milliseconds(150)}},
    {"a head 1 s after the handshake", {.head_after = std::chrono::seconds(1)}},
    {"a head sent a byte every 50 ms", {.between_bytes = std::chrono::milliseconds(50)}},
};

// One request from `from` to `port` sent in `manner`; the answer's status
// line, empty when the server closed or reset the connection first.
std::string honest_request(const std::string& from, std::uint16_t port, const std::string& request,
                           const Manner& manner);

// `count` runs of `client` at once, each on a thread of its own; their
// results in order.
std::vector<std::string> at_once(int count, const std::function<std::string()>& client);

// How held connections behave once connected.
enum class Holding {
  kSilent,     // send nothing
  kTrickling,  // send the start of a head that never ends, a byte every 50 ms
  kTlsIdle,    // complete a TLS handshake, then send nothing
  kAsking,     // send a request, then read nothing of its answer
};

// `count` connections from `from` to 127.0.0.1:`port`, opened at once and
// held as `holding` says until destroyed (kAsking sends `request`, each
// with a receive buffer of 4 KB). The server may refuse or close any of
// them.
class HeldConnections {
 public:
  HeldConnections(const std::string& from, std::uint16_t port, int count, Holding holding,
                  const std::string& request = {});
  ~HeldConnections();
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;

  // Connections the system completed, the server's or in its listen queue.
  int connected() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The connections from `from` to 127.0.0.1:`port` that the server's end
// holds open, as the system lists them: those the server took, and the few
// in its listen queue. A connection the server closed or refused is not
// among them, nor is one whose handshake a full queue left unfinished
// (its client may take it for open).
int held_from(const std::string& from, std::uint16_t port);
// Of those, the ones held all through `across`: a newcomer the server
// keeps waiting for a place (a second at most) is gone by then.
int held_through(const std::string& from, std::uint16_t port, std::chrono::milliseconds across);

}  // namespace zivora::testing
