#pragma once
// IP cameras on the wired network: the ONVIF WS-Discovery search from the
// wired IPv4 addresses, the acceptance of its replies, and the RTSP address
// of a camera's main stream for a connection model.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/network_adapters.h"

namespace zivora::camera {

// --- stream addresses -------------------------------------------------------

// "rtsp://<user>:<password>@<address>:554/cam/realmonitor?channel=1&subtype=0"
// with user and password percent-encoded. InvalidValue "Usa la dirección
// local de la cámara." for a camera address that is not local, "Introduce
// las credenciales de la cámara." for credentials out of their limits, and
// without a message of its own for text that is no camera address.
std::string dahua_source(const json::Value& address, const json::Value& username,
                         const json::Value& password);

// The address of the preset "dahua" or "hikvision"; InvalidValue "Selecciona
// el modelo de conexión de la cámara." for any other preset.
std::string camera_source(const json::Value& address, const json::Value& username,
                          const json::Value& password, const json::Value& preset);

// --- discovery ----------------------------------------------------------------

// The IPv4 addresses of the wired adapters, without loopback, 0.0.0.0 and
// duplicates, in inventory order. Failures of the inventory pass unchanged.
std::vector<std::string> wired_addresses(platform::NetworkAdapters& adapters);

// The WS-Discovery probe for network video transmitters with this message id
// (a UUID), and the same without its type.
std::string discovery_probe(std::string_view uuid);
std::string untyped_probe(std::string_view probe);

// `peer` once for every acceptable service address of the reply: an http or
// https address without user information whose host is `peer` itself.
// Ignores replies over 32768 bytes, with a document type or an entity
// declaration, or that are not XML. Never throws.
std::vector<std::string> parse_reply(std::string_view data, std::string_view peer);

// Where probes go and how long each address listens; tests aim them at a
// responder of their own.
struct DiscoveryTarget {
  std::string group = "239.255.255.250";
  std::uint16_t port = 3702;
  std::chrono::milliseconds window{2000};
};

// Probes from each of the first four addresses and collects the cameras
// that answer: {cameras: [{address}], interfaces, message}.
json::Value search_cameras(const std::vector<std::string>& addresses,
                           const DiscoveryTarget& target = {});

// wired_addresses, then search_cameras; without a wired address
// {cameras: [], message} without `interfaces`.
json::Value discover(platform::NetworkAdapters& adapters, const DiscoveryTarget& target = {});

}  // namespace zivora::camera
