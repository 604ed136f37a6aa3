#include "table/pos/korvane_bridge.h"

#include <openssl/evp.h>

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "base/program/config.h"
#include "common/api_error.h"
#include "common/file_bytes.h"
#include "common/problem_log.h"
#include "common/random.h"
#include "common/utf8.h"
#include "contract/identity/atomic_json.h"
#include "platform/errors.h"
#include "platform/temporary_files.h"
#include "platform/user_folders.h"
#include "table/pos/json_member.h"
#include "table/store/store_core.h"

namespace zivora::pos {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kErrorLength = 400;
constexpr unsigned char kUrlNamespace[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

bool live_status(const json::Value& status) {
  return status == "starting" || status == "recording" || status == "closing" ||
         status == "interrupted";
}

std::string status_message(const std::string& phase) {
  if (phase == "starting") return "Mesa abierta: conectando cámara";
  if (phase == "recording") return "Mesa abierta: grabando";
  if (phase == "interrupted") return "La cámara se interrumpió; revisar antes de continuar";
  if (phase == "failed") return "No se pudo iniciar la cámara";
  if (phase == "closed") {
    return "La sesión RUR fue cerrada; libera y vuelve a abrir la mesa para una nueva sesión";
  }
  return phase;
}

// Whether a time text names its offset ("Z" or "+hh:mm" after the time).
bool has_offset(const std::string& text) {
  const auto time = text.find_first_of("T ");
  if (time == std::string::npos) return false;
  return text.back() == 'Z' || text.find_first_of("+-", time) != std::string::npos;
}

// Timer and session times compared as instants; a time with an offset and
// one without cannot be compared.
bool later_than(const std::string& time, const json::Value& cutoff) {
  const std::string& other = cutoff.get_ref<const std::string&>();
  if (has_offset(time) != has_offset(other)) {
    throw std::runtime_error(
        "No se puede comparar una hora con zona horaria y otra sin ella: " + time + ", " + other);
  }
  return store::parse_time_text(time) > store::parse_time_text(other);
}

// The failure's text as the operator reads it, an ApiError as "(status,
// 'message')", cut to its first 400 characters.
std::string failure_text() {
  std::string text;
  try {
    throw;
  } catch (const ApiError& error) {
    text = "(" + std::to_string(error.status()) + ", '" + error.message() + "')";
  } catch (const std::exception& error) {
    text = error.what();
  }
  if (!valid_utf8(text)) text = "Error de lectura";
  const std::u32string characters = *code_points(text);
  if (characters.size() > kErrorLength) text = to_utf8(characters.substr(0, kErrorLength));
  return text;
}

json::Value load_state(const fs::path& workspace) {
  fs::create_directories(workspace);
  const fs::path path = workspace / "state.json";
  if (!fs::exists(path))
    return {{"intents", json::Value::object()}, {"closings", json::Value::object()}};
  json::Value state = json::parse_strict(read_file_bytes(path));
  if (!state.is_object()) throw InvalidValue("state.json debe ser un objeto JSON");
  return state;
}

// The decimal digits of a whole number that is not negative, given as an
// integer or as a text of digits, without leading zeros; nothing otherwise.
std::optional<std::string> decimal_digits(const json::Value& id) {
  std::string digits;
  if (id.is_number_unsigned()) {
    digits = std::to_string(id.get<std::uint64_t>());
  } else if (id.is_number_integer()) {
    if (id.get<std::int64_t>() < 0) return std::nullopt;
    digits = std::to_string(id.get<std::int64_t>());
  } else if (id.is_string()) {
    digits = id.get<std::string>();
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  const auto first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

std::string indented(const json::Value& value) {
  return value.dump(2, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace

std::string stamp() { return store::now(); }

void save_json(const fs::path& path, const json::Value& value) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  const fs::path temporary = platform::temporary_beside(path);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << indented(value);
    out.close();
    if (!out) throw OsError("No se pudo escribir " + temporary.string());
  }
  fs::rename(temporary, path);
}

json::Value default_config() {
  std::string folder = program::local_app_data();
  if (folder.empty()) folder = platform::home_folder().string();
  json::Value config = json::Value::object();
  config["enabled"] = true;
  config["sourceDb"] = (fs::path(folder) / "KorvanePOS" / "korvane.db").string();
  config["installationId"] = "korvane-observer-" + uuid4();
  config["tableId"] = "mesa-01";
  config["autoBindSingleTable"] = true;
  config["pollSeconds"] = 1;
  return config;
}

namespace {

// A polling pause in seconds, as a number or the text of one.
bool seconds(const json::Value& value) {
  if (value.is_number()) return true;
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size();
}

// A binding the operator set, or none.
bool object_or_null(const json::Value& value) { return value.is_object() || value.is_null(); }

constexpr program::MemberRule kBridgeRules[] = {
    {"enabled", program::is_flag, "verdadero o falso"},
    {"sourceDb", program::is_text, "un texto"},
    {"installationId", program::is_text, "un texto"},
    {"tableId", program::is_text, "un texto"},
    {"autoBindSingleTable", program::is_flag, "verdadero o falso"},
    {"pollSeconds", seconds, "un número de segundos"},
    {"binding", object_or_null, "un objeto"},
};

}  // namespace

json::Value read_bridge_file(const fs::path& path) {
  const std::string named = "el conector Korvane " + path.string();
  json::Value file;
  try {
    file = json::parse_strict(read_file_bytes(path));
  } catch (const OsError&) {
    throw program::ConfigRefusal("No se pudo leer " + named);
  } catch (const InvalidValue&) {
    throw program::ConfigRefusal("El archivo del conector Korvane " + path.string() +
                                 " no es JSON válido en UTF-8");
  }
  if (!file.is_object()) {
    throw program::ConfigRefusal("El archivo del conector Korvane " + path.string() +
                                 " debe ser un objeto JSON");
  }
  program::check_members(file, kBridgeRules, " en " + named);
  if (file.value("enabled", json::Value()) == true) {
    for (const char* needed : {"sourceDb", "installationId", "tableId"}) {
      if (!file.contains(needed))
        throw program::ConfigRefusal("Falta " + std::string(needed) + " en " + named);
    }
  }
  return file;
}

std::string uuid5_url(std::string_view name) {
  std::string input(reinterpret_cast<const char*>(kUrlNamespace), sizeof kUrlNamespace);
  input.append(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr)) {
    throw OsError("SHA-1 no disponible");
  }
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  const std::string digits = hex(std::string_view(reinterpret_cast<const char*>(digest), 16));
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

bool timer_start_after(const json::Value& id, const json::Value& handled) {
  const std::optional<std::string> number = decimal_digits(id);
  const std::optional<std::string> other = decimal_digits(handled);
  if (!number || !other) return id > handled;
  if (number->size() != other->size()) return number->size() > other->size();
  return *number > *other;
}

Bridge::Bridge(json::Value config_in, fs::path workspace_in, std::unique_ptr<SessionClient> client)
    : config(std::move(config_in)),
      workspace(std::move(workspace_in)),
      state_path(workspace / "state.json"),
      status_path(workspace / "status.json"),
      client(std::move(client)),
      state_(load_state(workspace)),
      reader_(config.at("sourceDb").get<std::string>(), workspace / "snapshots") {
  // The bridge owns its workspace: a state write cut short leaves its
  // temporary beside the state.
  platform::sweep_temporaries(workspace);
  if (fs::exists(state_path)) saved_state_ = indented(state_);
}

json::Value& Bridge::map(const char* name) {
  json::Value& found = state_[name];
  if (found.is_null()) found = json::Value::object();
  return found;
}

void Bridge::save() {
  // Forced to disk and renamed whole: a power cut during the write must not
  // leave a state.json that keeps the table server from starting. An
  // unchanged state is not written again.
  const std::string text = indented(state_);
  if (text == saved_state_) return;
  fs::create_directories(workspace);
  identity::atomic_text(state_path, text);
  saved_state_ = text;
}

json::Value Bridge::status(const std::string& phase, const std::string& message,
                           const json::Value& extra) {
  json::Value record = json::Value::object();
  record["phase"] = phase;
  record["message"] = message;
  record["checkedAt"] = stamp();
  for (const auto& [key, value] : extra.items()) record[key] = value;
  save_json(status_path, record);
  last_status_.store(std::make_shared<const json::Value>(record));
  return record;
}

Bridge::Desired Bridge::desired(const json::Value& snapshot) {
  std::vector<const json::Value*> tables;
  for (const json::Value& point : snapshot.at("points")) {
    if (member_or_null(point, "kind") == "mesa" && json::truthy(member_or_null(point, "active"))) {
      tables.push_back(&point);
    }
  }
  json::Value binding = member_or_null(config, "binding");
  if (!json::truthy(binding)) binding = member_or_null(state_, "binding");
  if (!json::truthy(binding)) {
    if (!json::truthy(member_or_null(config, "autoBindSingleTable")) || tables.size() != 1) {
      return {std::nullopt, std::nullopt, tables.empty() ? "waiting_table" : "choose_table"};
    }
    binding = json::Value::object();
    binding["branchId"] = text_form(tables.front()->at("branch"));
    binding["pointId"] = text_form(tables.front()->at("id"));
    binding["tableId"] = config.at("tableId");
    state_["binding"] = binding;
    save();
  }

  const json::Value* bound = nullptr;
  for (const json::Value* point : tables) {
    if (text_form(point->at("id")) == text_form(binding.at("pointId")) &&
        text_form(point->at("branch")) == text_form(binding.at("branchId"))) {
      bound = point;
      break;
    }
  }
  if (!bound) {
    throw std::runtime_error(
        "La mesa vinculada no está disponible; revisar la vinculación, no se detendrá una "
        "grabación por un error de configuración");
  }
  std::vector<const json::Value*> occupants;
  for (const json::Value& account : snapshot.at("occupied")) {
    if (text_form(account.at("point")) == text_form(bound->at("id")) &&
        text_form(account.at("branch")) == text_form(bound->at("branch"))) {
      occupants.push_back(&account);
    }
  }
  if (occupants.size() > 1) {
    throw std::runtime_error("Hay más de una cuenta abierta en la mesa; revisar Korvane");
  }
  if (occupants.empty()) return {binding, std::nullopt, "free"};

  const json::Value& account = *occupants.front();
  const json::Value& installation = config.at("installationId");
  const json::Value identity =
      json::Value::array({installation, account.at("branch"), account.at("point"),
                          account.at("account"), account.at("opened"), account.at("boundary")});
  const std::string occupancy = uuid5_url(json::write(identity, json::kCompactAscii));
  json::Value session = json::Value::object();
  session["externalInstallationId"] = installation;
  session["branchId"] = text_form(account.at("branch"));
  session["pointId"] = text_form(account.at("point"));
  session["accountId"] = text_form(account.at("account"));
  session["occupancyId"] = occupancy;
  json::Value event = json::Value::object();
  event["eventId"] = "bridge-open-" + occupancy;
  event["type"] = "occupancy.opened";
  event["tableId"] = binding.at("tableId");
  event["occurredAt"] = account.at("opened");
  event["session"] = std::move(session);
  event["_timerStartId"] = account.value("timerStartId", json::Value(0));
  event["_timerStartedAt"] = account.value("timerStartedAt", json::Value(""));
  return {binding, std::move(event), "occupied"};
}

json::Value Bridge::step() {
  const json::Value snapshot = reader_.read();
  Desired wanted = desired(snapshot);
  if (wanted.phase == "waiting_table" || wanted.phase == "choose_table") {
    return status(wanted.phase,
                  wanted.phase == "waiting_table"
                      ? "Esperando que registres una mesa en Korvane"
                      : "Hay varias mesas; configura branchId y pointId para elegir una",
                  {{"points", snapshot.at("points")}});
  }
  const json::Value& binding = *wanted.binding;

  std::optional<std::string> desired_id;
  if (wanted.event) {
    json::Value& event = *wanted.event;
    const json::Value timer_id = event.value("_timerStartId", json::Value(0));
    const json::Value timer_at = event.value("_timerStartedAt", json::Value(""));
    event.erase("_timerStartId");
    event.erase("_timerStartedAt");
    const std::string base_id = event.at("session").at("occupancyId").get<std::string>();
    // Both made before either is held: the state's members move as it grows.
    map("effectiveOccupancies");
    map("timerStarts");
    json::Value& effective_ids = state_.at("effectiveOccupancies");
    json::Value& timer_starts = state_.at("timerStarts");
    std::string effective = effective_ids.value(base_id, base_id);
    const json::Value seen = timer_starts.value(base_id, json::Value(0));
    const std::optional<json::Value> current = client->lookup(effective);
    if (timer_start_after(timer_id, seen)) {
      std::optional<json::Value> cutoff;
      if (current) {
        const json::Value& closed = member_or_null(*current, "closed");
        cutoff = json::truthy(closed) ? closed : current->at("created");
      }
      const std::string started = timer_at.is_string() ? timer_at.get<std::string>() : "";
      const bool later =
          !started.empty() && (!cutoff || !json::truthy(*cutoff) || later_than(started, *cutoff));
      const json::Value status = current ? member_or_null(*current, "status") : json::Value();
      if (current && (status == "closed" || status == "failed" || status == "interrupted") &&
          later) {
        effective = uuid5_url(base_id + ":timer:" + text_form(timer_id));
        event["occurredAt"] = started;
        event["session"]["startReason"] = "timer_start";
      }
      timer_starts[base_id] = timer_id;
    }
    effective_ids[base_id] = effective;
    event["session"]["occupancyId"] = effective;
    event["eventId"] = "bridge-open-" + effective;
    save();
    desired_id = effective;
  }

  const json::Value& installation = config.at("installationId");
  for (const json::Value& view : client->sessions()) {
    const json::Value& metadata = member_or_null(view, "metadata");
    if (member_or_null(metadata, "externalInstallationId") != installation) continue;
    if (view.at("table_id") != binding.at("tableId")) continue;
    if (!live_status(view.at("status"))) continue;
    const json::Value& occupancy = metadata.at("occupancyId");
    if (desired_id && occupancy == *desired_id) continue;
    const std::string key = text_form(occupancy);
    json::Value& closings = map("closings");
    if (!closings.contains(key)) {
      json::Value close = json::Value::object();
      close["eventId"] = "bridge-close-" + key;
      close["type"] = "occupancy.closed";
      close["sessionId"] = view.at("id");
      close["occupancyId"] = occupancy;
      close["occurredAt"] = stamp();
      close["reason"] = "korvane_released_or_closed";
      closings[key] = std::move(close);
    }
    save();
    client->close(closings.at(key));
  }

  if (!wanted.event) {
    return status("ready", "Vinculado: esperando apertura de mesa", {{"binding", binding}});
  }
  json::Value& intents = map("intents");
  if (!intents.contains(*desired_id)) intents[*desired_id] = *wanted.event;
  save();
  std::optional<json::Value> remote = client->lookup(*desired_id);
  if (!remote) {
    remote = client->open(intents.at(*desired_id));
  } else if (member_or_null(member_or_null(*remote, "metadata"), "externalInstallationId") !=
             installation) {
    throw std::runtime_error("La sesión remota pertenece a otra instalación");
  }
  const std::string phase = remote->at("status").get<std::string>();
  json::Value extra = json::Value::object();
  extra["binding"] = binding;
  extra["sessionId"] = remote->at("id");
  extra["accountId"] = wanted.event->at("session").at("accountId");
  return status(phase, status_message(phase), extra);
}

std::chrono::milliseconds Bridge::poll_wait() const {
  double seconds = 1;
  const json::Value& given = member_or_null(config, "pollSeconds");
  if (given.is_number()) {
    seconds = given.get<double>();
  } else if (given.is_string()) {
    // A text holding a number counts as that number; any other value as absent.
    const std::string& text = given.get_ref<const std::string&>();
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size()) seconds = parsed;
  }
  if (!(seconds >= 1)) seconds = 1;
  seconds = std::min(seconds, 86400.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

void Bridge::run() {
  struct MarkFinished {
    Bridge& bridge;
    ~MarkFinished() {
      platform::LockGuard guard(bridge.stop_mutex_);
      bridge.finished_ = true;
      bridge.stop_wake_.notify_all();
    }
  } mark{*this};
  while (!stop_requested()) {
    try {
      const std::optional<std::string> mode = client->control_mode();
      if (mode && *mode == "standalone") {
        status("standalone", "Modo independiente: el conector Korvane está en espera");
      } else {
        step();
      }
    } catch (...) {
      const std::string text = failure_text();
      try {
        status("error", text);
      } catch (...) {
        log_problem("conector Korvane", text);
        log_current_exception("conector Korvane: status.json");
      }
    }
    platform::UniqueLock guard(stop_mutex_);
    stop_wake_.wait_for(guard, poll_wait(), [this]() REQUIRES(stop_mutex_) { return stop_; });
  }
}

void Bridge::request_stop() {
  platform::LockGuard guard(stop_mutex_);
  stop_ = true;
  stop_wake_.notify_all();
}

bool Bridge::stop_requested() const {
  platform::LockGuard guard(stop_mutex_);
  return stop_;
}

bool Bridge::finished() const {
  platform::LockGuard guard(stop_mutex_);
  return finished_;
}

bool Bridge::wait_finished(std::chrono::milliseconds wait) {
  platform::UniqueLock guard(stop_mutex_);
  return stop_wake_.wait_for(guard, wait, [this]() REQUIRES(stop_mutex_) { return finished_; });
}

}  // namespace zivora::pos
