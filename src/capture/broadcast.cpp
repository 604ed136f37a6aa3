#include "capture/broadcast.h"

#include <chrono>

#include "common/api_error.h"
#include "common/http_cookies.h"
#include "common/public_base.h"
#include "sessions/store.h"

namespace zivora::capture {
namespace {

constexpr double kDefaultHours = 24;
constexpr double kShortestHours = 1;
constexpr double kLongestHours = 720;
constexpr std::size_t kLongestName = 80;
constexpr std::size_t kShortestToken = 20;
constexpr std::size_t kLongestToken = 100;

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Unicode white space, as a name is trimmed of it.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// The code points of valid UTF-8 text (JSON strings are) with the byte
// offset at which each begins.
std::vector<std::pair<char32_t, std::size_t>> code_points(const std::string& text) {
  std::vector<std::pair<char32_t, std::size_t>> points;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    char32_t point = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t i = 1; i < length && at + i < text.size(); ++i) {
      point = (point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
    }
    points.emplace_back(point, at);
    at += length;
  }
  return points;
}

// The name without surrounding white space, or nothing when it is not a
// text of 1 to 80 characters after trimming.
std::optional<std::string> grant_name(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  const auto points = code_points(text);
  std::size_t first = 0;
  std::size_t last = points.size();
  while (first < last && white_space(points[first].first)) ++first;
  while (last > first && white_space(points[last - 1].first)) --last;
  if (last == first || last - first > kLongestName) return std::nullopt;
  const std::size_t begin = points[first].second;
  const std::size_t end = last < points.size() ? points[last].second : text.size();
  return text.substr(begin, end - begin);
}

std::string uuid_text() {
  const std::string hex = sessions::new_uuid_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace

Broadcast::Broadcast(sessions::Store& store) : store(store) {
  store.db([](sqlite::Connection& db) {
    db.execute(
        "CREATE TABLE IF NOT EXISTS broadcast_grants ("
        "id TEXT PRIMARY KEY, name TEXT NOT NULL, table_id TEXT NOT NULL, "
        "token_hash TEXT UNIQUE NOT NULL, created REAL NOT NULL, expires REAL NOT NULL, "
        "revoked INTEGER NOT NULL DEFAULT 0)");
  });
}

json::Value Broadcast::issue(const json::Value& body) const {
  const json::Value configured = store.config()->at("tableId");
  const auto table_given = body.find("tableId");
  const json::Value table = table_given != body.end() ? *table_given : configured;
  if (table != configured) throw ApiError(404, "Mesa no configurada");

  const auto name_given = body.find("name");
  const auto name =
      name_given != body.end() ? grant_name(*name_given) : std::optional<std::string>("Laptop OBS");
  if (!name) throw ApiError(422, "Nombre de hasta 80 caracteres requerido");

  const auto hours_given = body.find("hours");
  double hours = kDefaultHours;
  if (hours_given != body.end()) {
    if (!hours_given->is_number()) throw ApiError(422, "Vigencia entre 1 y 720 horas");
    hours = hours_given->get<double>();
  }
  if (!(hours >= kShortestHours && hours <= kLongestHours)) {
    throw ApiError(422, "Vigencia entre 1 y 720 horas");
  }

  // A grant whose address cannot be given out would be stored unusable.
  const std::string origin = base();

  const std::string token = random_token();
  const std::string id = uuid_text();
  const double created = unix_now();
  const double expires = created + hours * 3600;
  const std::string table_text = table.is_string() ? table.get<std::string>() : table.dump();
  store.db([&](sqlite::Connection& db) {
    db.execute("INSERT INTO broadcast_grants VALUES (?, ?, ?, ?, ?, ?, 0)", id, *name, table_text,
               digest(token), created, expires);
  });
  json::Value grant = json::Value::object();
  grant["id"] = id;
  grant["name"] = *name;
  grant["tableId"] = table;
  grant["created"] = created;
  grant["expires"] = expires;
  grant["token"] = token;
  grant["url"] = origin + "/transmision#" + token;
  return grant;
}

std::string Broadcast::base() const { return http::public_base(*store.config()); }

json::Value Broadcast::list() const {
  return store.db([](sqlite::Connection& db) {
    json::Value grants = json::Value::array();
    for (const sqlite::Row& row :
         db.query("SELECT id, name, table_id, created, expires, revoked FROM broadcast_grants "
                  "ORDER BY created DESC")) {
      grants.push_back(row.to_json());
    }
    return grants;
  });
}

json::Value Broadcast::revoke(const std::string& gid) const {
  const auto changed = store.db([&](sqlite::Connection& db) {
    return db.execute("UPDATE broadcast_grants SET revoked = 1 WHERE id = ?", gid);
  });
  if (changed == 0) throw ApiError(404, "Acceso no encontrado");
  return {{"revoked", true}};
}

json::Value Broadcast::authenticate(const json::Value& token) const {
  if (!token.is_string()) throw ApiError(401, "Acceso de transmisión requerido");
  const std::string& text = token.get_ref<const std::string&>();
  const std::size_t length = code_points(text).size();
  if (length < kShortestToken || length > kLongestToken) {
    throw ApiError(401, "Acceso de transmisión requerido");
  }
  auto row = store.db([&](sqlite::Connection& db) {
    return db.query_one(
        "SELECT * FROM broadcast_grants WHERE token_hash = ? AND revoked = 0 AND expires > ?",
        digest(text), unix_now());
  });
  if (!row) throw ApiError(401, "Acceso vencido o revocado");
  return row->to_json();
}

bool Broadcast::valid(const json::Value& token) const {
  try {
    authenticate(token);
    return true;
  } catch (const ApiError&) {
    return false;
  }
}

std::string Broadcast::cookie_token(const http::Headers& headers) {
  const auto cookies = http::parse_cookies(headers.value("Cookie"));
  if (!cookies) return {};
  const auto found = cookies->find("rur_broadcast");
  return found != cookies->end() ? found->second : std::string();
}

}  // namespace zivora::capture
