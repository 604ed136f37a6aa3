#include "shared/camera/camera_network.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include "platform/ascii_text.h"
#include "platform/errors.h"
#include "shared/camera/text_rules.h"

namespace zivora::camera {
namespace {

constexpr std::size_t kMostRows = 64;
constexpr std::array<int, 4> kCandidateHosts{100, 101, 200, 201};
constexpr int kStateChecks = 12;
constexpr auto kStatePause = std::chrono::milliseconds(500);
// The time the user has to consent and the change has to run.
constexpr auto kChangeWindow = std::chrono::seconds(90);
// The elevated run ends by the deadline, so it begins the change only while
// an add and its undo, each hanging up to its limit, still fit before it.
constexpr auto kUndoReserve = 2 * platform::kAddressChangeLimit;

const char* const kRefused = "El sistema no autorizó el cambio. No se preparó Ethernet.";
const char* const kExpired = "La confirmación venció. Vuelve a comprobar la red.";
const char* const kNetworkChanged =
    "La red cambió desde la propuesta. No se aplicó el ajuste; compruébala otra vez.";
const char* const kAddFailed =
    "No se pudo preparar Ethernet; se intentó restaurar su estado anterior.";

// How the elevated run ended, as it tells apply_wired.
enum class Outcome { Ready, Expired, Moved, Undone, Failed };
constexpr std::array<std::pair<Outcome, std::string_view>, 5> kOutcomeNames{{
    {Outcome::Ready, "ready"},
    {Outcome::Expired, "expired"},
    {Outcome::Moved, "moved"},
    {Outcome::Undone, "undone"},
    {Outcome::Failed, "failed"},
}};

std::string outcome_name(Outcome outcome) {
  for (const auto& [value, name] : kOutcomeNames)
    if (value == outcome) return std::string(name);
  return "failed";
}

// The outcome the elevated side wrote; anything else it may have written
// (nothing, a crash's remains) counts as a failure.
Outcome outcome_of(const std::string& output) {
  json::Value reply;
  try {
    reply = json::parse_strict(output);
  } catch (const InvalidValue&) {
    return Outcome::Failed;
  }
  if (!reply.is_object() || !reply.contains("outcome") || !reply.at("outcome").is_string())
    return Outcome::Failed;
  for (const auto& [value, name] : kOutcomeNames)
    if (reply.at("outcome") == name) return value;
  return Outcome::Failed;
}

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
         ascii_lower(row.at("id").get<std::string>()) == id;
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

// The change as the elevated side takes it over.
struct WiredChange {
  std::string id;  // canonical
  std::string address;
  Ipv4 camera{};
  bool dhcp = false;
  std::chrono::system_clock::time_point deadline;
};

// Exactly the arguments apply_wired writes, in its order and canonical forms:
// the elevated side trusts nothing it was handed.
WiredChange read_change(const std::vector<std::string>& arguments) {
  static constexpr std::array<std::string_view, 5> kFlags{"--interface", "--address", "--camera",
                                                          "--dhcp", "--deadline"};
  const InvalidValue refused("arguments of the wired change refused");
  if (arguments.size() != 2 * kFlags.size()) throw refused;
  for (std::size_t i = 0; i < kFlags.size(); ++i)
    if (arguments[2 * i] != kFlags[i]) throw refused;
  const std::string& id = arguments[1];
  const std::string& address_and_prefix = arguments[3];
  const std::string& camera = arguments[5];
  const std::string& dhcp = arguments[7];
  const std::string& deadline = arguments[9];

  if (canonical_uuid(id) != id || !address_and_prefix.ends_with("/24")) throw refused;
  const std::string address = address_and_prefix.substr(0, address_and_prefix.size() - 3);
  if (private_address(address) != address || private_address(camera) != camera ||
      !in_network(*parse_ipv4(address), *parse_ipv4(camera), 24))
    throw refused;
  if (dhcp != "on" && dhcp != "off") throw refused;
  if (deadline.empty() || deadline.size() > 12 ||
      !std::all_of(deadline.begin(), deadline.end(),
                   [](unsigned char c) { return std::isdigit(c); }))
    throw refused;
  return {id, address, *parse_ipv4(camera), dhcp == "on",
          std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(deadline)))};
}

// The change itself, with the rights it needs: the checks of the proposal
// against the adapters as they are now, so that a network that moved since
// (or while the user was asked) is left alone, then the address, and its
// undo when it does not become usable. Adding an address leaves the
// adapter's DHCP setting as it was, so the undo has nothing else to restore.
Outcome carry_out(platform::NetworkAdapters& adapters, const WiredChange& change) {
  using Clock = std::chrono::system_clock;
  const auto finish_by = change.deadline - kUndoReserve;
  if (Clock::now() > finish_by) return Outcome::Expired;

  const auto rows = adapters.inventory();
  std::vector<const platform::AdapterRow*> matches;
  for (const auto& row : rows)
    if (ascii_lower(row.id) == change.id) matches.push_back(&row);
  if (matches.size() != 1 || !matches.front()->wired || matches.front()->wireless)
    return Outcome::Moved;
  const platform::AdapterRow& adapter = *matches.front();
  if (!adapter.gateways.empty() || adapter.dhcp != change.dhcp) return Outcome::Moved;
  for (const auto& existing : adapter.addresses) {
    const auto ip = parse_ipv4(existing.ip);
    if (!ip || !in_network(*ip, {169, 254, 0, 0}, 16)) return Outcome::Moved;
  }
  for (const auto& existing : adapters.all_ipv4_addresses())
    if (existing == change.address) return Outcome::Moved;
  for (const auto& row : rows) {
    if (&row == &adapter) continue;
    for (const auto& existing : row.addresses) {
      const auto ip = parse_ipv4(existing.ip);
      if (ip && in_network(change.camera, *ip, existing.prefix)) return Outcome::Moved;
    }
  }

  const auto undo = [&] {
    try {
      adapters.remove_address(adapter.name, change.address, 24);
    } catch (const OsError&) {
      // Best effort: the outcome tells the user it was attempted.
    }
    return Outcome::Undone;
  };
  try {
    adapters.add_address(adapter.name, change.address, 24);
  } catch (const OsError&) {
    return undo();
  }
  for (int check = 0; check < kStateChecks && Clock::now() + kStatePause <= finish_by; ++check) {
    std::this_thread::sleep_for(kStatePause);
    platform::AddressState state = platform::AddressState::Duplicate;
    try {
      state = adapters.address_state(adapter.name, change.address);
    } catch (const OsError&) {
      // Unreadable: taken back like an address that failed.
    }
    if (state == platform::AddressState::Duplicate) break;
    if (state == platform::AddressState::Preferred) return Outcome::Ready;
  }
  return undo();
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

json::Value apply_wired(platform::NetworkAdapters& adapters, platform::Elevation& elevation,
                        const json::Value& plan) {
  const std::string id = canonical_uuid(plan.value("interfaceId", json::Value()));
  const std::string address = private_address(plan.value("address", json::Value()));
  const std::string camera = private_address(plan.value("cameraIp", json::Value()));
  const auto deadline =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + kChangeWindow;
  const json::Value prefix = plan.value("prefix", json::Value());
  if (!prefix.is_number_integer() || prefix != 24 ||
      !in_network(*parse_ipv4(address), *parse_ipv4(camera), 24))
    throw InvalidValue("Propuesta de red inválida.");

  const platform::ElevatedRun run =
      elevation.run({"--interface", id, "--address", address + "/24", "--camera", camera, "--dhcp",
                     plan.value("dhcp", json::Value()) == true ? "on" : "off", "--deadline",
                     std::to_string(deadline.time_since_epoch().count())},
                    deadline);
  if (run.end == platform::ElevatedRun::End::Refused) throw InvalidValue(kRefused);
  if (run.end == platform::ElevatedRun::End::TimedOut) throw InvalidValue(kExpired);
  switch (outcome_of(run.output)) {
    case Outcome::Ready:
      break;
    case Outcome::Expired:
      throw InvalidValue(kExpired);
    case Outcome::Moved:
      throw InvalidValue(kNetworkChanged);
    case Outcome::Undone:
      throw InvalidValue(kAddFailed);
    case Outcome::Failed:
      throw InvalidValue("El sistema no pudo completar el ajuste de Ethernet.");
  }

  bool confirmed = false;
  for (const auto& row : adapters.inventory()) {
    if (ascii_lower(row.id) != id) continue;
    bool holds = false;
    for (const auto& existing : row.addresses) holds = holds || existing.ip == address;
    confirmed = holds && row.gateways.empty();
    break;
  }
  if (!confirmed)
    throw InvalidValue(
        "El sistema no confirmó el resultado esperado. Comprueba la conexión antes de "
        "continuar.");

  json::Value result = json::Value::object();
  result["prepared"] = true;
  result["address"] = address;
  result["cameraIp"] = camera;
  result["wifiPreserved"] = true;
  result["message"] =
      "Ethernet preparado sin puerta de enlace. Busca la cámara y prueba el video con sus "
      "credenciales.";
  return result;
}

std::string wired_change(platform::NetworkAdapters& adapters,
                         const std::vector<std::string>& arguments) {
  Outcome outcome = Outcome::Failed;
  try {
    outcome = carry_out(adapters, read_change(arguments));
  } catch (const std::exception& error) {
    // The outcome says only that it failed; the reason is for whoever runs
    // the service by hand.
    std::cerr << error.what() << std::endl;
  }
  return json::Value{{"outcome", outcome_name(outcome)}}.dump();
}

void wired_change_service(const std::vector<std::string>& command_line) {
  const auto adapters = platform::computer_network_adapters();
  const std::vector<std::string> arguments(
      command_line.empty() ? command_line.end() : command_line.begin() + 1, command_line.end());
  std::cout << wired_change(*adapters, arguments) << std::endl;
}

}  // namespace zivora::camera
