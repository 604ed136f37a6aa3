/*
 * Finds ONVIF cameras on wired networks by multicasting WS-Discovery probes over UDP. discover
 * gathers the wired addresses, and search_cameras probes from the first few in turn, adding the
 * answers to one shared set. A reply counts when it advertises an http or https service on the
 * very address it was sent from, so the result holds sender addresses rather than URLs. Socket
 * errors end the probing of one address, and the outcome is returned as JSON with a Spanish
 * message for the user.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <pugixml.hpp>
#include <set>

#include "common/random.h"
#include "platform/ascii_text.h"
#include "platform/errors.h"
#include "shared/camera/ethernet_camera.h"
#include "shared/camera/text_rules.h"

namespace zivora::camera {
namespace {

constexpr std::size_t kLargestReply = 32768;
// Addresses are probed one after another, each for a whole window, so this also bounds the search
// to about four windows.
constexpr std::size_t kAddressesProbed = 4;
constexpr std::size_t kMostCameras = 32;

// Whether a service address is one the camera at `peer` offers itself: http
// or https, no user information, and `peer` as its host.
bool own_service_address(std::string_view url, std::string_view peer) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string scheme = ascii_lower(std::string(url.substr(0, colon)));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // Cutting at the first slash, question mark or hash keeps an "@" or ":" later in the URL from
  // being taken for part of the host.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    // An empty user name without a password counts as no user information.
    if (at != 0) return false;
    authority.remove_prefix(1);
  }
  if (authority.starts_with("[")) return false;  // IPv6 literal
  // Without a colon rfind gives npos, and substr then keeps the whole authority.
  std::string_view host = authority.substr(0, authority.rfind(':'));
  const auto address = parse_ipv4(host);
  // Comparing the re-formatted address puts both sides in the same notation, since peer comes from
  // inet_ntop.
  return address && ipv4_text(*address) == peer;
}

// Owns one UDP descriptor and closes it on scope exit, including when a later setup step throws.
// Copying is disabled because two owners would close the same descriptor.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw OsError("cannot open a UDP socket");
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

void check(int result, const char* what) {
  if (result != 0) throw OsError(what);
}

// Probes from one local address and adds the cameras that answer.
void probe_from(const std::string& local, const std::string& probe, const std::string& untyped,
                const DiscoveryTarget& target, std::set<std::string>& cameras) {
  Socket socket;
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  // Port 0 lets the system choose a free port; cameras send their answers back to it.
  bound.sin_port = 0;
  if (inet_pton(AF_INET, local.c_str(), &bound.sin_addr) != 1) throw OsError("bad local address");
  check(::bind(socket.fd(), reinterpret_cast<sockaddr*>(&bound), sizeof bound), "bind");
  // Binding sets the source address, but multicast leaves through the interface chosen here.
  // Without it the probe could go out on the default interface instead of this cable.
  check(::setsockopt(socket.fd(), IPPROTO_IP, IP_MULTICAST_IF, &bound.sin_addr,
                     sizeof bound.sin_addr),
        "IP_MULTICAST_IF");
  // A receive gives up after 250 ms, so the loop looks at the deadline regularly even when no
  // camera answers. The window can therefore run over by up to that long.
  timeval wait{0, 250'000};
  check(::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), "SO_RCVTIMEO");

  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(target.port);
  if (inet_pton(AF_INET, target.group.c_str(), &group.sin_addr) != 1)
    throw OsError("bad group address");
  // Both forms go out at once on the same socket, so devices that ignore the typed probe can still
  // answer the untyped one within the same window.
  for (const std::string* message : {&probe, &untyped}) {
    if (::sendto(socket.fd(), message->data(), message->size(), 0,
                 reinterpret_cast<sockaddr*>(&group), sizeof group) < 0)
      throw OsError("sendto");
  }

  // The extra byte reveals oversized datagrams: one longer than 32768 bytes is cut to 32769, which
  // parse_reply rejects by size rather than reading a truncated document.
  std::string buffer(kLargestReply + 1, '\0');
  const auto deadline = std::chrono::steady_clock::now() + target.window;
  while (std::chrono::steady_clock::now() < deadline && cameras.size() < kMostCameras) {
    sockaddr_in sender{};
    socklen_t sender_size = sizeof sender;
    const ssize_t received = ::recvfrom(socket.fd(), buffer.data(), buffer.size(), 0,
                                        reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (received < 0) {
      // A timeout and an interrupted call are normal here and just lead back to the deadline
      // check.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      throw OsError("recvfrom");
    }
    char peer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sender.sin_addr, peer, sizeof peer);
    for (const auto& camera :
         parse_reply(std::string_view(buffer.data(), static_cast<std::size_t>(received)), peer)) {
      if (cameras.size() >= kMostCameras) break;
      cameras.insert(camera);
    }
  }
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> wired_addresses(platform::NetworkAdapters& adapters) {
  std::vector<std::string> addresses;
  for (const auto& row : adapters.inventory()) {
    // Both flags are needed: an adapter reported as wired and wireless at once is left out.
    if (!row.wired || row.wireless) continue;
    for (const auto& address : row.addresses) {
      const auto parsed = parse_ipv4(address.ip);
      if (!parsed)
        throw InvalidValue("No se pudo consultar Ethernet. Comprueba que el cable esté conectado.");
      // Loopback and the unspecified address cannot reach a camera.
      if ((*parsed)[0] == 127 || *parsed == Ipv4{0, 0, 0, 0}) continue;
      const std::string text = ipv4_text(*parsed);
      // Duplicates are dropped with the inventory order kept, which matters because search_cameras
      // probes only the first addresses.
      if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
        addresses.push_back(text);
    }
  }
  return addresses;
}

std::string discovery_probe(std::string_view uuid) {
  return std::string(
             "<?xml version=\"1.0\"?><s:Envelope "
             "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
             "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
             "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
             "xmlns:n=\"http://www.onvif.org/ver10/network/wsdl\"><s:Header><a:MessageID>uuid:") +
         std::string(uuid) +
         "</a:MessageID><a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To><a:Action>"
         "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action></s:Header><s:Body>"
         "<d:Probe><d:Types>n:NetworkVideoTransmitter</d:Types></d:Probe></s:Body></s:Envelope>";
}

// Removes the device type filter and leaves the rest intact, message id included. The literal must
// match the text in discovery_probe exactly; otherwise the probe comes back unchanged.
std::string untyped_probe(std::string_view probe) {
  std::string untyped(probe);
  const std::string types = "<d:Types>n:NetworkVideoTransmitter</d:Types>";
  const auto at = untyped.find(types);
  if (at != std::string::npos) untyped.erase(at, types.size());
  return untyped;
}

// Returns peer once for each acceptable service address, so one reply can yield repeats; the
// caller's set absorbs them. Oversized, malformed or unrelated data gives an empty list, not an
// exception.
std::vector<std::string> parse_reply(std::string_view data, std::string_view peer) {
  std::vector<std::string> found;
  if (data.size() > kLargestReply) return found;
  // No document type or entity declaration ever reaches the XML reader.
  const std::string folded = ascii_lower(std::string(data));
  if (folded.find("<!doctype") != std::string::npos || folded.find("<!entity") != std::string::npos)
    return found;
  pugi::xml_document document;
  // Fixing the encoding to UTF-8 makes the reader interpret the same bytes the search above
  // examined. Automatic detection could read UTF-16 text, where that search would not match.
  const auto loaded = document.load_buffer(
      data.data(), data.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8);
  if (!loaded) return found;

  struct Walker : pugi::xml_tree_walker {
    std::vector<std::string> texts;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() != pugi::node_element) return true;
      std::string_view name = node.name();
      // Namespace prefixes are chosen by the sender, so "d:XAddrs" and "wsdd:XAddrs" must both be
      // recognised as "XAddrs".
      const auto colon = name.rfind(':');
      if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
      if (name == "XAddrs") texts.emplace_back(node.child_value());
      return true;
    }
  } walker;
  document.traverse(walker);

  for (const auto& text : walker.texts) {
    std::size_t i = 0;
    // One XAddrs element may list several addresses separated by white space, and each is tested
    // on its own.
    while (i < text.size()) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      std::size_t end = i;
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
      if (end > i && own_service_address(std::string_view(text).substr(i, end - i), peer))
        found.emplace_back(peer);
      i = end;
    }
  }
  return found;
}

json::Value search_cameras(const std::vector<std::string>& addresses,
                           const DiscoveryTarget& target) {
  const std::string probe = discovery_probe(uuid4());
  const std::string untyped = untyped_probe(probe);
  std::set<std::string> cameras;  // ordered by address text
  for (std::size_t i = 0; i < addresses.size() && i < kAddressesProbed; ++i) {
    try {
      probe_from(addresses[i], probe, untyped, target, cameras);
    } catch (const OsError&) {
      // A failing address ends only its own probing; found cameras stay.
    }
  }
  json::Value result = json::Value::object();
  result["cameras"] = json::Value::array();
  for (const auto& camera : cameras) result["cameras"].push_back({{"address", camera}});
  // Lists the addresses given, including those beyond the probing limit.
  result["interfaces"] = addresses;
  result["message"] =
      cameras.empty()
          ? "No se detectó una cámara ONVIF. Ethernet activo: " + join(addresses, ", ") +
                ". Comprueba alimentación, activación y ONVIF de la cámara. Si tiene una IP fija "
                "de otra red, utiliza su dirección RTSP o conecta ambos a un router. El Wi-Fi no "
                "se modificó."
          : "Selecciona la cámara y escribe sus credenciales.";
  return result;
}

// Without a wired address no socket is opened, and the result has no "interfaces" entry, unlike
// that of search_cameras.
json::Value discover(platform::NetworkAdapters& adapters, const DiscoveryTarget& target) {
  const auto addresses = wired_addresses(adapters);
  if (addresses.empty()) {
    json::Value result = json::Value::object();
    result["cameras"] = json::Value::array();
    result["message"] =
        "No hay conexión Ethernet activa. Conecta y alimenta la cámara; el Wi-Fi no se modificó.";
    return result;
  }
  return search_cameras(addresses, target);
}

}  // namespace zivora::camera
