#include "camera/camera_network.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <thread>

#include "camera/text_rules.h"
#include "common/errors.h"

namespace zivora::camera {
namespace {

constexpr std::size_t kMostRows = 64;
constexpr std::array<int, 4> kCandidateHosts{100, 101, 200, 201};
constexpr int kStateChecks = 12;
constexpr auto kStatePause = std::chrono::milliseconds(500);

const char* const kNetworkChanged =
    "La red cambió desde la propuesta. No se aplicó el ajuste; compruébala otra vez.";
const char* const kAddFailed =
    "No se pudo preparar Ethernet; se intentó restaurar su estado anterior.";

// 32 hexadecimal digits, hyphens and surrounding braces accepted, rewritten
// in lowercase canonical form.
std::string canonical_uuid(const json::Value& value) {
  if (!value.is_string()) throw InvalidValue("Selecciona la conexión Ethernet.");
  std::string_view text = value.get_ref<const std::string&>();
  if (text.starts_with("{") && text.ends_with("}")) text = text.substr(1, text.size() - 2);
  std::string digits;
  for (char c : text) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      throw InvalidValue("Conexión Ethernet no válida.");
    digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (digits.size() != 32) throw InvalidValue("Conexión Ethernet no válida.");
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool is_true(const json::Value& row, const char* key) {
  return row.is_object() && row.contains(key) && row.at(key) == true;
}

const json::Value& list_of(const json::Value& row, const char* key) {
  static const json::Value kEmpty = json::Value::array();
  if (row.is_object() && row.contains(key) && row.at(key).is_array()) return row.at(key);
  return kEmpty;
}

bool same_id(const json::Value& row, const std::string& id) {
  return row.is_object() && row.contains("id") && row.at("id").is_string() &&
         lower(row.at("id").get<std::string>()) == id;
}

// The network of one {ip, prefix} entry, or nullopt when it is unreadable.
std::optional<std::pair<Ipv4, int>> network_of(const json::Value& address) {
  if (!address.is_object() || !address.contains("ip") || !address.at("ip").is_string() ||
      !address.contains("prefix") || !address.at("prefix").is_number_integer())
    return std::nullopt;
  const auto ip = parse_ipv4(address.at("ip").get<std::string>());
  const auto prefix = address.at("prefix").get<std::int64_t>();
  if (!ip || prefix < 0 || prefix > 32) return std::nullopt;
  return std::pair{*ip, static_cast<int>(prefix)};
}

json::Value row_json(const platform::AdapterRow& row) {
  json::Value value = json::Value::object();
  value["id"] = row.id;
  value["name"] = row.name;
  value["wired"] = row.wired;
  value["wireless"] = row.wireless;
  value["addresses"] = json::Value::array();
  for (const auto& address : row.addresses)
    value["addresses"].push_back({{"ip", address.ip}, {"prefix", address.prefix}});
  value["gateways"] = row.gateways;
  value["dhcp"] = row.dhcp;
  return value;
}

}  // namespace

json::Value snapshot(platform::NetworkAdapters& adapters) {
  const auto rows = adapters.inventory();
  if (rows.size() > kMostRows) throw InvalidValue("Respuesta de red incompleta.");
  json::Value inventory = json::Value::array();
  for (const auto& row : rows) inventory.push_back(row_json(row));
  return inventory;
}

json::Value diagnosis(const json::Value& rows) {
  json::Value interfaces = json::Value::array();
  json::Value issues = json::Value::array();
  for (const auto& row : rows) {
    if (is_true(row, "wireless") && list_of(row, "gateways").empty())
      issues.push_back(
          {{"code", "WIFI_NO_IPV4_GATEWAY"},
           {"message",
            "El Wi-Fi no tiene puerta de enlace IPv4. Algunos sitios pueden abrir por IPv6 y el "
            "Panel no. Revisa que el Wi-Fi obtenga IP y DNS automáticamente. El asistente de "
            "cámara no lo modificará."}});
  }
  for (const auto& row : rows) {
    if (!is_true(row, "wired") || is_true(row, "wireless")) continue;
    json::Value entry = json::Value::object();
    entry["id"] = row.at("id");
    entry["name"] = row.at("name");
    entry["addresses"] = list_of(row, "addresses");
    interfaces.push_back(std::move(entry));
  }
  if (interfaces.empty())
    issues.push_back(
        {{"code", "NO_ETHERNET"},
         {"message", "Conecta el cable Ethernet y alimenta la cámara para continuar."}});
  json::Value record = json::Value::object();
  record["interfaces"] = std::move(interfaces);
  record["issues"] = std::move(issues);
  record["wifiPreserved"] = true;
  return record;
}

std::string private_address(const json::Value& value) {
  const auto address =
      value.is_string() ? parse_ipv4(value.get_ref<const std::string&>()) : std::nullopt;
  if (!address) throw InvalidValue("Dirección IPv4 no válida.");
  const bool private_network = in_network(*address, {10, 0, 0, 0}, 8) ||
                               in_network(*address, {172, 16, 0, 0}, 12) ||
                               in_network(*address, {192, 168, 0, 0}, 16);
  if (!private_network) throw InvalidValue("Escribe la dirección IPv4 local de la cámara.");
  if ((*address)[3] == 0 || (*address)[3] == 255)
    throw InvalidValue("Dirección de cámara inválida.");
  return ipv4_text(*address);
}

json::Value prepare(const json::Value& rows, const json::Value& interface_id,
                    const json::Value& camera_ip) {
  const std::string id = canonical_uuid(interface_id);
  const Ipv4 camera = *parse_ipv4(private_address(camera_ip));

  const json::Value* chosen = nullptr;
  for (const auto& row : rows)
    if (same_id(row, id)) {
      chosen = &row;
      break;
    }
  if (!chosen || !is_true(*chosen, "wired") || is_true(*chosen, "wireless"))
    throw InvalidValue("Selecciona una conexión Ethernet física activa.");

  // Whichever adapter comes first on the camera's network decides.
  for (const auto& row : rows) {
    for (const auto& address : list_of(row, "addresses")) {
      const auto network = network_of(address);
      if (!network || !in_network(camera, network->first, network->second)) continue;
      if (&row == chosen)
        return {{"ready", true},
                {"message",
                 "Ethernet ya está en la red de la cámara; puedes buscarla y probar el video."}};
      throw InvalidValue(
          "La red de la cámara coincide con otra conexión. Conecta la cámara al router o revisa "
          "su IP para evitar interferir con el Wi-Fi.");
    }
  }

  bool configured = !list_of(*chosen, "gateways").empty();
  for (const auto& address : list_of(*chosen, "addresses")) {
    const auto network = network_of(address);
    if (!network || !in_network(network->first, {169, 254, 0, 0}, 16)) configured = true;
  }
  if (configured)
    throw InvalidValue(
        "Ethernet tiene una configuración existente. No se modificará automáticamente para "
        "proteger su conexión.");

  std::vector<std::string> taken;
  for (const auto& row : rows)
    for (const auto& address : list_of(row, "addresses"))
      if (address.is_object() && address.contains("ip") && address.at("ip").is_string())
        taken.push_back(address.at("ip").get<std::string>());

  std::optional<std::string> proposed;
  for (int host : kCandidateHosts) {
    const Ipv4 candidate{camera[0], camera[1], camera[2], static_cast<std::uint8_t>(host)};
    const std::string text = ipv4_text(candidate);
    if (candidate == camera || std::find(taken.begin(), taken.end(), text) != taken.end()) continue;
    proposed = text;
    break;
  }
  if (!proposed) throw InvalidValue("No se encontró una dirección segura para proponer.");

  json::Value plan = json::Value::object();
  plan["ready"] = false;
  plan["interfaceId"] = id;
  plan["interfaceName"] = chosen->at("name");
  plan["cameraIp"] = ipv4_text(camera);
  plan["address"] = *proposed;
  plan["prefix"] = 24;
  plan["dhcp"] = is_true(*chosen, "dhcp");
  plan["before"] = *chosen;
  return plan;
}

json::Value apply_wired(platform::NetworkAdapters& adapters, const json::Value& plan) {
  const std::string id = canonical_uuid(plan.value("interfaceId", json::Value()));
  const std::string address = private_address(plan.value("address", json::Value()));
  const std::string camera_text = private_address(plan.value("cameraIp", json::Value()));
  const Ipv4 proposed = *parse_ipv4(address);
  const Ipv4 camera = *parse_ipv4(camera_text);
  const json::Value prefix = plan.value("prefix", json::Value());
  if (!prefix.is_number_integer() || prefix != 24 || !in_network(proposed, camera, 24))
    throw InvalidValue("Propuesta de red inválida.");
  const bool dhcp_before = plan.value("dhcp", json::Value()) == true;

  // The checks the change makes on the adapters as they are now, so that a
  // network that moved since the proposal is left alone.
  const auto rows = adapters.inventory();
  std::vector<const platform::AdapterRow*> matches;
  for (const auto& row : rows)
    if (lower(row.id) == id) matches.push_back(&row);
  if (matches.size() != 1 || !matches.front()->wired || matches.front()->wireless)
    throw InvalidValue(kNetworkChanged);
  const platform::AdapterRow& adapter = *matches.front();
  if (!adapter.gateways.empty() || adapter.dhcp != dhcp_before) throw InvalidValue(kNetworkChanged);
  for (const auto& existing : adapter.addresses) {
    const auto ip = parse_ipv4(existing.ip);
    if (!ip || !in_network(*ip, {169, 254, 0, 0}, 16)) throw InvalidValue(kNetworkChanged);
  }
  for (const auto& existing : adapters.all_ipv4_addresses())
    if (existing == address) throw InvalidValue(kNetworkChanged);
  for (const auto& row : rows) {
    if (&row == &adapter) continue;
    for (const auto& existing : row.addresses) {
      const auto ip = parse_ipv4(existing.ip);
      if (ip && in_network(camera, *ip, existing.prefix)) throw InvalidValue(kNetworkChanged);
    }
  }

  try {
    adapters.add_address(adapter.name, address, 24);
  } catch (const platform::ElevationRefused&) {
    throw InvalidValue("Windows no autorizó el cambio. No se preparó Ethernet.");
  } catch (const OsError&) {
    try {
      adapters.remove_address(adapter.name, address, 24);
    } catch (const std::exception&) {
      // The undo is best effort; the message says it was attempted.
    }
    throw InvalidValue(kAddFailed);
  }

  bool ready = false;
  for (int check = 0; check < kStateChecks && !ready; ++check) {
    std::this_thread::sleep_for(kStatePause);
    platform::AddressState state = platform::AddressState::Absent;
    try {
      state = adapters.address_state(adapter.name, address);
    } catch (const OsError&) {
      state = platform::AddressState::Duplicate;  // unreadable: undo like a failure
    }
    if (state == platform::AddressState::Duplicate) break;
    ready = state == platform::AddressState::Preferred;
  }
  if (!ready) {
    try {
      adapters.remove_address(adapter.name, address, 24);
    } catch (const std::exception&) {
    }
    throw InvalidValue(kAddFailed);
  }

  // Confirmation from a fresh inventory.
  bool confirmed = false;
  for (const auto& row : adapters.inventory()) {
    if (lower(row.id) != id) continue;
    bool holds = false;
    for (const auto& existing : row.addresses) holds = holds || existing.ip == address;
    confirmed = holds && row.gateways.empty();
    break;
  }
  if (!confirmed)
    throw InvalidValue(
        "Windows no confirmó el resultado esperado. Comprueba la conexión antes de continuar.");

  json::Value result = json::Value::object();
  result["prepared"] = true;
  result["address"] = address;
  result["cameraIp"] = camera_text;
  result["wifiPreserved"] = true;
  result["message"] =
      "Ethernet preparado sin puerta de enlace. Busca la cámara y prueba el video con sus "
      "credenciales.";
  return result;
}

}  // namespace zivora::camera
