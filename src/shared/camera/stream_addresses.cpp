/*
 * Builds a camera's RTSP address from untyped JSON values in a fixed order: parse the address,
 * check its range, check the credentials, then assemble the text. One builder does all the
 * validation, and the other derives its result from the finished text of the first.
 */
#include <array>

#include "common/percent_encoding.h"
#include "platform/errors.h"
#include "shared/camera/ethernet_camera.h"
#include "shared/camera/text_rules.h"

namespace zivora::camera {
namespace {

struct Range {
  Ipv4 network;
  int prefix;
};

// The private-use and reserved ranges a camera may sit in, without loopback
// and link-local.
constexpr std::array<Range, 10> kLocalRanges{{
    {{0, 0, 0, 0}, 8},
    {{10, 0, 0, 0}, 8},
    {{172, 16, 0, 0}, 12},
    {{192, 0, 0, 0}, 24},
    {{192, 0, 2, 0}, 24},
    {{192, 168, 0, 0}, 16},
    {{198, 18, 0, 0}, 15},
    {{198, 51, 100, 0}, 24},
    {{203, 0, 113, 0}, 24},
    {{240, 0, 0, 0}, 4},
}};

bool local_camera_address(const Ipv4& address) {
  // Globally reachable exceptions inside 192.0.0.0/24.
  if (address == Ipv4{192, 0, 0, 9} || address == Ipv4{192, 0, 0, 10}) return false;
  for (const auto& range : kLocalRanges)
    if (in_network(address, range.network, range.prefix)) return true;
  return false;
}

// Lengths count code points, not bytes, so an accented letter counts once. Text that yields no
// code points result is refused, whatever its length.
bool text_within(const json::Value& value, std::size_t lowest, std::size_t highest) {
  if (!value.is_string()) return false;
  const auto points = code_points(value.get_ref<const std::string&>());
  return points && points->size() >= lowest && points->size() <= highest;
}

}  // namespace

std::string dahua_source(const json::Value& address, const json::Value& username,
                         const json::Value& password) {
  // A value that is not a string ends like malformed text, in the error below.
  const auto camera =
      address.is_string() ? parse_ipv4(address.get_ref<const std::string&>()) : std::nullopt;
  if (!camera) throw InvalidValue("Dirección IPv4 no válida");
  if (!local_camera_address(*camera)) throw InvalidValue("Usa la dirección local de la cámara.");
  // The password may be empty, the user name may not.
  if (!text_within(username, 1, 128) || !text_within(password, 0, 256))
    throw InvalidValue("Introduce las credenciales de la cámara.");
  // Encoding keeps a ":" or "@" in the credentials from being read as a separator. The host is
  // written from the parsed octets, not from the caller's text.
  return "rtsp://" + percent_encoded(username.get<std::string>()) + ":" +
         percent_encoded(password.get<std::string>()) + "@" + ipv4_text(*camera) +
         ":554/cam/realmonitor?channel=1&subtype=0";
}

std::string camera_source(const json::Value& address, const json::Value& username,
                          const json::Value& password, const json::Value& preset) {
  // Runs before the preset is looked at, so a bad address or bad credentials are reported ahead of
  // an unknown preset.
  const std::string dahua = dahua_source(address, username, password);
  if (preset == "dahua") return dahua;
  if (preset == "hikvision")
    return dahua.substr(0, dahua.find("/cam/realmonitor?")) + "/Streaming/Channels/101";
  throw InvalidValue("Selecciona el modelo de conexión de la cámara.");
}

}  // namespace zivora::camera
