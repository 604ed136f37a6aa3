#pragma once
// Finding table servers on the LAN without typing addresses: a venue Center
// sends a small discovery request by UDP broadcast and to loopback, and every
// table server that runs a `Responder` answers with an advertisement of its
// public identity and HTTP port.
//
// Packets are single datagrams of one JSON object in ASCII (non-ASCII
// escaped); an advertisement carries no credential. Both sides accept
// packets only from local IPv4 addresses, and the asking side sends only to
// the limited broadcast address and to local addresses.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/errors.h"

namespace zivora::lan_discovery {

inline constexpr std::uint16_t PORT = 38768;
inline constexpr std::string_view PROTOCOL = "zivoraz9q-discovery-v1";
inline constexpr std::string_view PRODUCT = "KorvaneZivoraZ9Q";

// A packet to ignore: too large, not JSON text, or not an object.
class InvalidPacket : public InvalidValue {
 public:
  using InvalidValue::InvalidValue;
};

// Whether the text is a strict dotted IPv4 address in one of the ranges
// that are not globally reachable (the unspecified address, link-local,
// multicast and the shared address space excluded). Never throws.
bool local_address(std::string_view value);

// A packet as a JSON object. Throws InvalidPacket: "Paquete demasiado
// grande" past 2048 bytes (before parsing), the reader's own message for
// text that is not UTF-8 JSON, "Paquete inválido" for any other value.
json::Value decode(std::string_view raw);

// The packet form: ", " and ": " separators, every non-ASCII character as
// a \u escape.
std::string encode(const json::Value& packet);

// The answering side, on a background thread of its own. `info` gives the
// record to advertise and is called on that thread for every accepted
// request, so an advertisement always shows current values.
class Responder {
 public:
  using Info = std::function<json::Value()>;

  // Binds (host, port) and starts answering. Throws std::system_error when
  // the socket cannot be made or bound (another process holds the port);
  // nothing stays open then.
  explicit Responder(Info info, std::uint16_t port = PORT, const std::string& host = "0.0.0.0");
  // Closes when close() was not called.
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // The bound port (the system's choice when 0 was asked for).
  std::uint16_t port() const { return port_; }

  // Stops answering, releases the port and waits up to 2 s for the thread;
  // a thread still running after that is left to end on its own.
  void close();

 private:
  struct Shared;
  // The body of the thread; it holds `shared` so that a thread outliving
  // close() still has its socket.
  static void run(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  std::uint16_t port_;
  bool closed_ = false;
};

// Asks for table servers and waits the whole `timeout` (seconds, held to
// 0.1..5) for advertisements: one record per "serverId", {"serverId",
// "tableId", "version", "url"}, the first arrival deciding its place and the
// last its content. Empty `targets` means the limited broadcast address and
// 127.0.0.1; a target that is not local is skipped. Throws std::system_error
// only when a socket cannot be created or the wait itself fails.
json::Value discover(double timeout = 2.0, std::uint16_t port = PORT,
                     const std::vector<std::string>& targets = {});

}  // namespace zivora::lan_discovery
