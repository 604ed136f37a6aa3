/*
 * Keeps the privacy preferences, data requests and recording holds in SQLite, and turns an
 * approved notice into a printable page. The writing methods share one path: take members out of
 * the JSON body, refuse bad input with a 422, then write through `store.db`. `update` and `hold`
 * also check that the rows they name exist, and add an event row in the same immediate transaction
 * as the change. `save` passes its link through `split_link`, which rests on the small grammar
 * helpers at the top. `printable` reads the preferences back through `status`, so it works from
 * what `save` last stored.
 */
#include "table/owner/privacy_controls.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "common/api_error.h"
#include "common/clock.h"
#include "common/html_text.h"
#include "common/random.h"
#include "common/sqlite.h"
#include "common/utf8.h"
#include "platform/errors.h"
#include "table/setup/legal_bundle.h"
#include "table/store/store_core.h"

namespace zivora::owner {
namespace {

// `CHECK(id=1)` keeps the preferences to a single row, which lets `save` replace it blindly. The
// events table names its request without a foreign key, so `update` and `hold` look the request up
// themselves before adding an event. `IF NOT EXISTS` makes it harmless to run this on a database
// that already has the tables.
constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS zivora_privacy_preferences(id INTEGER PRIMARY KEY CHECK(id=1),body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS zivora_privacy_requests(id TEXT PRIMARY KEY,created REAL NOT NULL,kind TEXT NOT NULL,state TEXT NOT NULL,description TEXT NOT NULL,legal_hold INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS zivora_privacy_request_events(id INTEGER PRIMARY KEY,request TEXT NOT NULL,created REAL NOT NULL,state TEXT NOT NULL,note TEXT NOT NULL);
)sql";

// These texts are matched exactly and stored as given, so changing one leaves older rows with a
// kind that new requests can no longer use.
constexpr std::array<std::string_view, 4> kKinds = {"acceso", "rectificacion", "cancelacion",
                                                    "oposicion"};
// The first entry is the state a new request starts in, so its position matters. The order of the
// others has no effect, because `update` accepts a move from one state to another in either
// direction.
constexpr std::array<std::string_view, 4> kStates = {"Nuevo", "En revisión", "Atendido", "Cerrado"};
// The names of the placeholders that `printable` may fill: the key "contacto" replaces
// "{{contacto}}" in the document.
constexpr std::array<std::string_view, 4> kNoticeKeys = {"establecimiento", "domicilio", "contacto",
                                                         "aviso_privacidad"};

// The notice is plain text, so `pre-wrap` is what keeps its line breaks while still folding long
// lines to the page.
constexpr std::string_view kNoticePrefix =
    "<!doctype html><html lang=\"es\"><meta charset=\"utf-8\"><title>Aviso de "
    "videograbación</title><body><pre style=\"white-space:pre-wrap;font:18px sans-serif\">";
constexpr std::string_view kNoticeSuffix = "</pre></body></html>";

// Written by `hold` as the state of an event row. They are not in `kStates`, so a reader of the
// history must expect more values than a request itself can have.
constexpr const char* kHeld = "Conservación";
constexpr const char* kReleased = "Conservación retirada";

template <std::size_t N>
bool one_of(const json::Value& value, const std::array<std::string_view, N>& allowed) {
  // The type test has to come first, since `get_ref` to a string is an error on another JSON type.
  // A missing member arrives here as null and is refused.
  return value.is_string() &&
         std::ranges::find(allowed, value.get_ref<const std::string&>()) != allowed.end();
}

// The body's member, or `fallback` when it has none.
json::Value member(const json::Value& body, const char* key, json::Value fallback = nullptr) {
  // The fallback stands in only for an absent key. A key that is present with null yields null, so
  // {"description": null} fails the text check where a missing note would have become "".
  const auto found = body.find(key);
  return found == body.end() ? fallback : *found;
}

bool text_within(const json::Value& value, std::size_t least, std::size_t most) {
  if (!value.is_string()) return false;
  // Limits count characters, not bytes, so accented Spanish text is not cut short by its longer
  // UTF-8 form.
  const std::size_t length = character_count(value.get_ref<const std::string&>());
  return length >= least && length <= most;
}

// --- link splitting ---------------------------------------------------------

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
// The cast matters: `isxdigit` is undefined for a negative `char`, which a non-ASCII byte can be.
bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool unreserved(char c) {
  return ascii_alpha(c) || ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

bool scheme_text(std::string_view text) {
  return !text.empty() && ascii_alpha(text.front()) && std::ranges::all_of(text, [](char c) {
    return ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.';
  });
}

// dec-octet "." dec-octet "." dec-octet "." dec-octet, without leading zeros.
bool ipv4_literal(std::string_view text) {
  // Takes one octet off the front per turn; the fourth takes whatever is left. For "1.2.3.4.5" the
  // last piece is "4.5", and its dot fails the digit test.
  for (int octet = 0; octet < 4; ++octet) {
    const std::size_t end = octet == 3 ? text.size() : text.find('.');
    if (end == std::string_view::npos) return false;
    const std::string_view digits = text.substr(0, end);
    // The length limit comes before `std::stoi`, so the conversion sees one to three digits and
    // can neither throw nor overflow. "255" passes, while "256" and "01" do not.
    if (digits.empty() || digits.size() > 3 || !std::ranges::all_of(digits, ascii_digit) ||
        (digits.size() > 1 && digits.front() == '0') || std::stoi(std::string(digits)) > 255) {
      return false;
    }
    text.remove_prefix(octet == 3 ? end : end + 1);
  }
  return true;
}

// Colon-separated groups of 1 to 4 hexadecimal digits, the last one
// possibly an IPv4 address (worth two); counts them into `groups`.
bool ipv6_groups(std::string_view text, bool ipv4_tail, int& groups) {
  groups = 0;
  // Empty text counts as zero groups, which `ipv6_address` needs for the bare side of a gap, as in
  // "::1" or "fe80::".
  if (text.empty()) return true;
  while (true) {
    const std::size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    // An IPv4 tail is tried only on the last group, since it may not be followed by more. It fills
    // 32 bits, the room of two groups of 16.
    if (colon == std::string_view::npos && ipv4_tail && group.find('.') != std::string_view::npos) {
      groups += 2;
      return ipv4_literal(group);
    }
    // An empty group means a stray colon, as at the end of "1:2:", and fails the whole text.
    if (group.empty() || group.size() > 4 || !std::ranges::all_of(group, hex_digit)) return false;
    ++groups;
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
  }
}

bool ipv6_address(std::string_view text) {
  const std::size_t gap = text.find("::");
  int head = 0;
  int tail = 0;
  if (gap == std::string_view::npos) return ipv6_groups(text, true, head) && head == 8;
  // Searching from `gap + 1` also catches ":::", where the second pair overlaps the first.
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  return ipv6_groups(text.substr(0, gap), false, head) &&
         ipv6_groups(text.substr(gap + 2), true, tail) && head + tail <= 7;
}

// A zone of unreserved characters and percent escapes.
bool zone_text(std::string_view zone) {
  if (zone.empty()) return false;
  for (std::size_t i = 0; i < zone.size(); ++i) {
    if (unreserved(zone[i])) continue;
    // An escape needs two more characters, so the bound is tested before they are read. The loop's
    // own step then moves on from the second digit.
    if (zone[i] != '%' || i + 2 >= zone.size() || !hex_digit(zone[i + 1]) ||
        !hex_digit(zone[i + 2])) {
      return false;
    }
    i += 2;
  }
  return true;
}

// IPv6address with an optional "%" zone, or IPvFuture.
bool ip_literal(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) {
    const std::size_t dot = text.find('.');
    // A dot at index 1, as in "v.x", leaves no version digit between the letter and the dot.
    if (dot == std::string_view::npos || dot < 2) return false;
    const std::string_view version = text.substr(1, dot - 1);
    const std::string_view rest = text.substr(dot + 1);
    return std::ranges::all_of(version, hex_digit) && !rest.empty() &&
           std::ranges::all_of(rest,
                               [](char c) { return unreserved(c) || sub_delim(c) || c == ':'; });
  }
  const std::size_t zone = text.find('%');
  if (zone != std::string_view::npos && !zone_text(text.substr(zone + 1))) return false;
  // With no zone, `zone` is `npos` and `substr` takes the whole text.
  return ipv6_address(text.substr(0, zone));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a value that contains its own placeholder
  // cannot make this loop forever.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

LinkParts split_link(std::string_view url) {
  LinkParts parts;
  std::string_view rest = url;
  if (const std::size_t colon = url.find(':');
      colon != std::string_view::npos && scheme_text(url.substr(0, colon))) {
    parts.scheme = url.substr(0, colon);
    std::ranges::transform(parts.scheme, parts.scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    rest = url.substr(colon + 1);
  }
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash + 1);
  }
  if (!rest.starts_with("//")) return parts;

  // When no "/", "?" or "#" follows, the count is `npos - 2`, still far beyond the end, and
  // `substr` cuts it to what is there.
  const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  std::string_view host_port = authority;
  // The last "@" separates user info from host, so in "a@b@c" the host is "c" and "a@b" is the
  // user.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    const std::size_t colon = user_info.find(':');
    parts.user = user_info.substr(0, colon);
    if (colon != std::string_view::npos) parts.password = user_info.substr(colon + 1);
    host_port = authority.substr(at + 1);
  }

  std::string_view host;
  const auto opening = std::ranges::count(host_port, '[');
  const auto closing = std::ranges::count(host_port, ']');
  if (opening == 0 && closing == 0) {
    host = host_port.substr(0, host_port.find(':'));
  } else {
    // With no "]" at all, `close` is `npos` and `close + 1` wraps to 0. The count test below
    // throws in that case before `close` is used to cut out the host.
    const std::size_t close = host_port.find(']');
    const std::string_view after = host_port.substr(close + 1);
    if (opening != 1 || closing != 1 || !host_port.starts_with('[') ||
        (!after.empty() && !after.starts_with(':'))) {
      throw InvalidValue("enlace mal formado");
    }
    host = host_port.substr(1, close - 1);
    if (!ip_literal(host)) throw InvalidValue("enlace mal formado");
  }
  if (!host.empty()) parts.host = std::string(host);
  return parts;
}

PrivacyControls::PrivacyControls(store::StoreCore& store) : store(store) {
  store.db([](sqlite::Connection& db) { db.exec(kTables); });
}

json::Value PrivacyControls::status() const {
  const auto stored = store.db([](sqlite::Connection& db) {
    return db.query_one("SELECT body FROM zivora_privacy_preferences WHERE id=1");
  });
  // Until the first `save` there is no row. These defaults have the same two members as a stored
  // body, so callers need no special case.
  if (!stored) return {{"privacyUrl", ""}, {"videoNoticeDocument", nullptr}};
  return json::parse_strict(stored->get<std::string>(0));
}

json::Value PrivacyControls::save(const json::Value& body) {
  const json::Value url = member(body, "privacyUrl", "");
  if (!text_within(url, 0, url_max)) throw ApiError(422, "Enlace de privacidad inválido.");
  const std::string& link = url.get_ref<const std::string&>();
  // An empty link is accepted and clears the stored one; the checks below would refuse it for
  // having no scheme.
  if (!link.empty()) {
    const LinkParts parts = split_link(link);
    // Refuses spaces and ASCII control characters. The cast keeps non-ASCII bytes at 128 and
    // above; with a signed `char` they would be negative and count as below 33.
    const bool control =
        std::ranges::any_of(link, [](char c) { return static_cast<unsigned char>(c) < 33; });
    if (parts.scheme != "https" || !parts.host || !parts.user.empty() || !parts.password.empty() ||
        !parts.fragment.empty() || control) {
      throw ApiError(422, "Usa un enlace HTTPS sin credenciales.");
    }
  }
  const json::Value document = member(body, "videoNoticeDocument");
  // Null means no document is chosen. Only the length is checked here; whether the bundle has the
  // document, and of which type, is settled in `printable`.
  if (!document.is_null() && !text_within(document, 0, document_max)) {
    throw ApiError(422, "Documento no válido.");
  }
  const json::Value preferences = {{"privacyUrl", url}, {"videoNoticeDocument", document}};
  const std::string text = json::write(preferences, json::kSpacedAscii);
  store.db([&](sqlite::Connection& db) {
    db.execute("INSERT OR REPLACE INTO zivora_privacy_preferences(id,body) VALUES(1,?)", text);
  });
  return preferences;
}

json::Value PrivacyControls::request(const json::Value& body) {
  const json::Value kind = member(body, "kind");
  const json::Value description = member(body, "description", "");
  if (!one_of(kind, kKinds) || !text_within(description, 1, text_max)) {
    throw ApiError(422,
                   "Indica el tipo y una descripción de la solicitud, sin documentos de "
                   "identidad innecesarios.");
  }
  // Sixteen random bytes give an id of 32 hexadecimal characters, so ids do not reveal the order
  // or number of requests.
  const std::string id = hex(random_bytes(16));
  store.db([&](sqlite::Connection& db) {
    db.execute(
        "INSERT INTO zivora_privacy_requests(id,created,kind,state,description,legal_hold) "
        "VALUES(?,?,?,?,?,1)",
        id, unix_now(), kind.get<std::string>(), std::string(kStates.front()),
        description.get<std::string>());
  });
  return {{"id", id},
          {"state", kStates.front()},
          {"automaticDeletion", false},
          {"verificationRequired", true}};
}

json::Value PrivacyControls::list() const {
  return store.db([](sqlite::Connection& db) {
    json::Value rows = json::Value::array();
    for (const sqlite::Row& row : db.query(
             "SELECT id,created,kind,state,description,legal_hold FROM zivora_privacy_requests "
             "ORDER BY created DESC LIMIT ?",
             static_cast<std::int64_t>(listed_max))) {
      rows.push_back(row.to_json());
    }
    return rows;
  });
}

json::Value PrivacyControls::update(const json::Value& rid, const json::Value& body) {
  const json::Value state = member(body, "state");
  const json::Value note = member(body, "note", "");
  if (!one_of(state, kStates) || !text_within(note, 0, text_max)) {
    throw ApiError(422, "Estado o nota no válidos.");
  }
  store.db(
      [&](sqlite::Connection& db) {
        // Only a text can equal a request's id; anything else matches none.
        if (!rid.is_string() || !db.query_one("SELECT 1 FROM zivora_privacy_requests WHERE id=?",
                                              rid.get<std::string>())) {
          throw ApiError(404, "Solicitud no disponible.");
        }
        db.execute("UPDATE zivora_privacy_requests SET state=? WHERE id=?",
                   state.get<std::string>(), rid.get<std::string>());
        db.execute(
            "INSERT INTO zivora_privacy_request_events(request,created,state,note) VALUES(?,?,?,?)",
            rid.get<std::string>(), unix_now(), state.get<std::string>(), note.get<std::string>());
      },
      sqlite::Mode::Immediate);
  return {{"id", rid}, {"state", state}, {"automaticDeletion", false}};
}

json::Value PrivacyControls::holds() const {
  return store.db([](sqlite::Connection& db) {
    json::Value rows = json::Value::array();
    for (const sqlite::Row& row :
         db.query("SELECT session_id,request_id,created,active FROM zivora_privacy_holds "
                  "WHERE active=1 ORDER BY created DESC LIMIT ?",
                  static_cast<std::int64_t>(listed_max))) {
      rows.push_back(row.to_json());
    }
    return rows;
  });
}

json::Value PrivacyControls::overview() const {
  json::Value answer = json::Value::object();
  answer["preferences"] = status();
  answer["requests"] = list();
  answer["holds"] = holds();
  return answer;
}

json::Value PrivacyControls::hold(const json::Value& body) {
  const json::Value session = member(body, "sessionId");
  const json::Value request = member(body, "requestId");
  const json::Value active = member(body, "active");
  // `active` must be given as a boolean: there is no default, so a forgotten member cannot place
  // or withdraw a hold by accident.
  if (!session.is_string() || !request.is_string() || !active.is_boolean()) {
    throw ApiError(422, "Indica la grabación, solicitud y estado de conservación.");
  }
  const std::string sid = session.get<std::string>();
  const std::string rid = request.get<std::string>();
  const bool placed = active.get<bool>();
  // Expiry selects and schedules under the same lock: a hold and a schedule
  // of one session never interleave.
  return store.serialized([&]() -> json::Value {
    store.db(
        [&](sqlite::Connection& db) {
          if (!db.query_one("SELECT 1 FROM sessions WHERE id=?", sid)) {
            throw ApiError(404, "La grabación no existe.");
          }
          if (!db.query_one("SELECT 1 FROM zivora_privacy_requests WHERE id=?", rid)) {
            throw ApiError(404, "La solicitud no existe.");
          }
          // Once a purge is scheduled for the session, both placing and withdrawing are refused,
          // because this check does not look at `placed`.
          if (db.query_one("SELECT 1 FROM retention_purges WHERE session_id=?", sid)) {
            throw ApiError(409,
                           "La eliminación ya fue programada; solicita revisión de soporte. No se "
                           "garantiza recuperar estos archivos.");
          }
          // Withdrawing keeps the row with `active` 0, and `holds` then skips it. `created` is set
          // anew on both, so it tells when the hold last changed.
          db.execute(
              "INSERT OR REPLACE INTO zivora_privacy_holds(session_id,request_id,created,active) "
              "VALUES(?,?,?,?)",
              sid, rid, unix_now(), placed ? 1 : 0);
          // The event belongs to the request and carries the session's id as its note. The state
          // of the request itself stays as it was.
          db.execute(
              "INSERT INTO zivora_privacy_request_events(request,created,state,note) "
              "VALUES(?,?,?,?)",
              rid, unix_now(), std::string(placed ? kHeld : kReleased), sid);
        },
        sqlite::Mode::Immediate);
    return {{"sessionId", sid}, {"active", placed}, {"automaticDeletion", false}};
  });
}

std::string PrivacyControls::printable(const setup::LegalBundle& bundle,
                                       const json::Value& establishment) const {
  if (!establishment.is_object()) throw TypeError("establishment");
  const json::Value preferences = status();
  const json::Value document = bundle.document(member(preferences, "videoNoticeDocument"));
  // The preference can name a document of another type, since `save` does not look into the
  // bundle.
  if (document.at("type") != std::string(notice_type)) {
    throw ApiError(422, "Elige un documento de aviso de videograbación aprobado.");
  }
  std::string text = document.at("content").get<std::string>();
  for (const auto& [key, value] : establishment.items()) {
    // Other keys of the establishment are skipped before their value is checked, so an unrelated
    // number or object in it does no harm.
    if (std::ranges::find(kNoticeKeys, key) == kNoticeKeys.end()) continue;
    if (!text_within(value, 0, notice_value_max)) {
      throw ApiError(422, "Dato de aviso no válido.");
    }
    replace_all(text, "{{" + key + "}}", value.get_ref<const std::string&>());
  }
  // A placeholder without a matching value would be printed as raw braces, so the notice is
  // refused instead. A value that itself contains "{{" ends here too.
  if (text.find("{{") != std::string::npos) {
    throw ApiError(422, "Completa los datos requeridos por el aviso aprobado.");
  }
  // Escaping comes after filling, so the establishment's values are escaped along with the
  // document's text.
  return std::string(kNoticePrefix) + html_escaped(text, true) + std::string(kNoticeSuffix);
}

}  // namespace zivora::owner
