/*
 * Answers requests for browser pages and their assets by matching the path against fixed tables
 * and sending the file that the matching row names. Both entry points return true once an answer
 * is written and false when the request is not theirs, so the caller can go on to its next
 * decision; refusals leave as ApiError. Two pages are read into memory and edited on their root
 * element before they are sent, while the rest go out as files. The order of the lookups in
 * serve_page matters, because a few paths would otherwise be answered with the unedited file.
 */
#include "services/table/table_api/pages.h"

#include <array>
#include <cmath>
#include <string>
#include <system_error>

#include "assembly/sessions/store.h"
#include "base/venue_network/public_base.h"
#include "common/api_error.h"
#include "common/config_flags.h"
#include "common/config_text.h"
#include "common/content_length.h"
#include "common/file_bytes.h"
#include "common/origin_check.h"
#include "platform/ascii_text.h"
#include "platform/errors.h"
#include "services/table/table_api/desktop_routes.h"
#include "services/table/table_api/handler.h"
#include "table/clips/clip_service.h"
#include "table/discovery/desktop_access.h"
#include "table/discovery/devices.h"

namespace zivora::table_api {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kScript = "text/javascript";
constexpr std::string_view kStyle = "text/css";
constexpr std::string_view kPng = "image/png";
constexpr std::string_view kWebp = "image/webp";

// One servable path: the exact request path, the file's name under the web folder and the content
// type it is sent with. The members are views that own nothing, so rows must be built from
// literals or from other text that lives as long as the table.
struct PageRow {
  std::string_view path;
  std::string_view file;
  std::string_view mime;
  // Empty when anyone may fetch the page; otherwise the refusal for clients
  // that are not on this computer.
  std::string_view local_only;
};

// Texts of the 403 answers. In kPlainPages such a text is both message and switch: serve_page
// restricts a row when local_only is not empty, so emptying one of these would open its pages to
// other computers.
constexpr std::string_view kOwnerOnly = "Solo disponible localmente.";
constexpr std::string_view kObsOnly = "Autoriza la laptop desde la mini PC de la mesa";
constexpr std::string_view kAppearanceOnly =
    "El administrador elige el diseño desde la mini PC local";
constexpr std::string_view kPrivacyOnly = "Administra privacidad desde el monitor local.";
constexpr std::string_view kSupportOnly = "Abre soporte desde el monitor local.";
constexpr std::string_view kStorageOnly = "Configura la conservación desde la mini PC local";
constexpr std::string_view kBusinessOnly = "Vincula el negocio desde el monitor local";
constexpr std::string_view kPlovOnly = "Abre la conexión con Plov desde el monitor local";
constexpr std::string_view kMonitorOnly = "Actualiza desde el monitor local de esta computadora.";
// The monitor pages' second refusal: the request is local, but its display is not the one
// registered as this computer's monitor.
constexpr std::string_view kNotMonitor = "Abre Zivora desde su acceso directo en esta computadora.";

// The direct-update page of the table's own touch monitor: local requests
// of the display that the desktop made this computer's monitor.
constexpr std::array kMonitorPages = {
    PageRow{"/actualizar", "direct-updates.html", kHtml, kMonitorOnly},
    PageRow{"/direct-updates.js", "direct-updates.js", kScript, kMonitorOnly},
};

// Pages that only GET and HEAD reach; any other method goes on to the later
// decisions (and ends at the administration credentials).
constexpr std::array kPlainPages = {
    PageRow{"/propietario", "owner.html", kHtml, kOwnerOnly},
    PageRow{"/owner.js", "owner.js", kScript, kOwnerOnly},
    PageRow{"/touch-keyboard.js", "touch-keyboard.js", kScript, {}},
    PageRow{"/touch-keyboard.css", "touch-keyboard.css", kStyle, {}},
    PageRow{"/obs-admin", "obs-admin.html", kHtml, kObsOnly},
    PageRow{"/obs-admin.js", "obs-admin.js", kScript, kObsOnly},
    PageRow{"/settings-ui.js", "settings-ui.js", kScript, {}},
    PageRow{"/settings-ui.css", "settings-ui.css", kStyle, {}},
    PageRow{"/admin-navigation.js", "admin-navigation.js", kScript, {}},
    PageRow{"/admin-navigation.css", "admin-navigation.css", kStyle, {}},
    PageRow{"/theme.js", "theme.js", kScript, {}},
    PageRow{"/theme.css", "theme.css", kStyle, {}},
    PageRow{"/game-art-v2.webp", "game-art-v2.webp", kWebp, {}},
    PageRow{"/standby-carom-v2.webp", "standby-carom-v2.webp", kWebp, {}},
    PageRow{"/apariencia", "appearance.html", kHtml, kAppearanceOnly},
    PageRow{"/appearance.js", "appearance.js", kScript, {}},
    PageRow{"/appearance.css", "appearance.css", kStyle, {}},
    PageRow{"/standby-technology.png", "standby-technology.png", kPng, {}},
    PageRow{"/standby-club.png", "standby-club.png", kPng, {}},
    PageRow{"/standby-modern.png", "standby-modern.png", kPng, {}},
    PageRow{"/preview-technology.png", "preview-technology.png", kPng, {}},
    PageRow{"/preview-club.png", "preview-club.png", kPng, {}},
    PageRow{"/preview-modern.png", "preview-modern.png", kPng, {}},
    PageRow{"/privacidad", "privacy.html", kHtml, kPrivacyOnly},
    PageRow{"/privacy.js", "privacy.js", kScript, kPrivacyOnly},
    PageRow{"/soporte", "support.html", kHtml, kSupportOnly},
    PageRow{"/support.js", "support.js", kScript, kSupportOnly},
    PageRow{"/support.css", "support.css", kStyle, kSupportOnly},
    PageRow{"/almacenamiento", "storage.html", kHtml, kStorageOnly},
    PageRow{"/storage.js", "storage.js", kScript, kStorageOnly},
    PageRow{"/business.js", "business.js", kScript, kBusinessOnly},
    PageRow{"/plov", "plov.html", kHtml, kPlovOnly},
    PageRow{"/plov.js", "plov.js", kScript, kPlovOnly},
    PageRow{"/configurar", "setup.html", kHtml, {}},
    PageRow{"/setup.js", "setup.js", kScript, {}},
    PageRow{"/camera-network.js", "camera-network.js", kScript, {}},
    PageRow{"/actualizaciones", "updates.html", kHtml, {}},
    PageRow{"/updates.js", "updates.js", kScript, {}},
    PageRow{"/vendor/mpegts.js", "vendor/mpegts.js", kScript, {}},
};

// Pages whose paths answer 405 to any method but GET and HEAD. "/" and
// "/mesa" are the table page, which GET and HEAD reach first.
constexpr std::array kMethodBoundPages = {
    PageRow{"/", "table.html", kHtml, {}},
    PageRow{"/mesa", "table.html", kHtml, {}},
    PageRow{"/admin", "index.html", kHtml, {}},
    PageRow{"/transmision", "broadcast.html", kHtml, {}},
    PageRow{"/broadcast.js", "broadcast.js", kScript, {}},
    PageRow{"/access-link.js", "access-link.js", kScript, {}},
    PageRow{"/app.js", "app.js", kScript, {}},
    PageRow{"/page-common.js", "page-common.js", kScript, {}},
    PageRow{"/table.js", "table.js", kScript, {}},
    PageRow{"/admin.js", "admin.js", kScript, {}},
    PageRow{"/style.css", "style.css", kStyle, {}},
    PageRow{"/standby.js", "standby.js", kScript, {}},
    PageRow{"/standby.css", "standby.css", kStyle, {}},
    PageRow{"/mesa.webmanifest", "mesa.webmanifest", "application/manifest+json", {}},
    PageRow{"/app-icon.png", "app-icon.png", kPng, {}},
    PageRow{"/app-icon-192.png", "app-icon-192.png", kPng, {}},
    PageRow{"/app-icon-512.png", "app-icon-512.png", kPng, {}},
};

// Compares whole paths, case included, so "/admin" is found and "/admin/" is not. The result
// points into the table passed in; the tables here have static storage, so the pointer stays valid
// after the call. It is a template because an array's length is part of its type.
template <typename Rows>
const PageRow* find_row(const Rows& rows, std::string_view path) {
  for (const PageRow& row : rows) {
    if (row.path == path) return &row;
  }
  return nullptr;
}

// An integer setting as it may have been written: a number or its text.
std::int64_t integer_setting(const json::Value& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return std::int64_t(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    double number = value.get<double>();
    // NaN and the infinities are refused before the cast, whose result for them is undefined.
    if (!std::isfinite(number)) throw InvalidValue("integer setting is not finite");
    // The fraction is dropped towards zero: 8780.9 gives 8780 and -1.5 gives -1.
    return std::int64_t(std::trunc(number));
  }
  if (value.is_string()) {
    // Text is read by the parser used for Content-Length values, so that parser decides which
    // spellings count as a number.
    auto parsed = http::content_length_value(value.get_ref<const std::string&>());
    if (!parsed) throw InvalidValue("integer setting is not a number");
    return *parsed;
  }
  // Null, arrays and objects end here.
  throw TypeError("integer setting has the wrong type");
}

// Whether the table page should give this browser a display credential of
// its own, for the screens' routes of the gateway: a GET of the same
// origin, in desktop mode, from the local panel, by a browser that holds no
// live display credential of the configured table. The table's monitor is
// never handed over: that would unpair the kiosk of this very computer.
bool panel_needs_display(RequestHandler& handler, std::string_view method) {
  // HEAD is answered with the page too, but it never earns a credential. The tests run left to
  // right and stop at the first that fails, so the panel's session is asked for only in desktop
  // mode and with an accepted origin.
  if (method != "GET" || !page_origin_or_none(handler.request().headers(), "http") ||
      !desktop_mode(handler.config()) || !handler.panel_authenticated()) {
    return false;
  }
  try {
    // A live credential of another table also counts as needing one, since the table it names
    // differs from the configured one.
    return handler.store().devices->authenticate(handler.headers()).at("tableId") !=
           handler.config().at("tableId");
  } catch (const ApiError& refusal) {
    // Only 401 is read as "holds no live credential". Any other refusal goes on to the caller, so
    // the page request fails with it and no credential is issued.
    if (refusal.status() != 401) throw;
    return true;
  }
}

// `page` with `attribute` (name="value", the value needing no escapes) on
// its root element.
void mark_root(std::string& page, std::string_view attribute) {
  // The trailing space belongs to the search text: a root element without attributes is not found,
  // and the page then stays as it was. Only the first occurrence is changed.
  constexpr std::string_view kRoot = "<html ";
  if (auto at = page.find(kRoot); at != std::string::npos) {
    // The new attribute goes before the existing ones: html lang="es" with
    // data-terminal-port="8770" becomes html data-terminal-port="8770" lang="es".
    page.replace(at, kRoot.size(), std::string(kRoot) + std::string(attribute) + " ");
  }
}

}  // namespace

// Builds the whole page and its extra headers before anything is written, because the cookie has
// to travel in the same answer. The file is read anew for each request, so the edit never touches
// the copy on disk.
void table_page(RequestHandler& handler, const std::filesystem::path& root,
                std::string_view method) {
  std::string page = read_file_bytes(root / "web" / "table.html");
  const json::Value& config = handler.config();
  // An absent or falsy gatewayPort leaves the page unmarked. Passing the value through
  // integer_setting leaves only digits and perhaps a minus sign, which need no escaping inside the
  // quotes.
  if (auto port = config.find("gatewayPort"); port != config.end() && json::truthy(*port)) {
    mark_root(page, "data-terminal-port=\"" + std::to_string(integer_setting(*port)) + "\"");
  }
  http::Headers extra;
  if (panel_needs_display(handler, method)) {
    extra = display_cookie_header(handler.store().desktop->panel_credential());
  }
  handler.raw(200, page, kHtml, method, extra);
}

// The locality test comes before the file is read. An edition without field_owner still gets
// status 200; the difference lies in the attribute alone. kNoFieldOwner is inserted unescaped, so
// that text must not contain a double quote.
void business_page(RequestHandler& handler, const std::filesystem::path& root,
                   std::string_view method) {
  if (!handler.local_panel()) throw ApiError(403, std::string(kBusinessOnly));
  std::string page = read_file_bytes(root / "web" / "business.html");
  if (!handler.store().field_owner) {
    mark_root(page, "data-unavailable=\"" + std::string(kNoFieldOwner) + "\"");
  }
  handler.raw(200, page, kHtml, method);
}

namespace {

// The installation pages of broadcast laptops live on the replay service's
// port, under the host at which the LAN reaches this table; the
// administrator's page is opened on loopback.
void redirect_to_installation(RequestHandler& handler, std::string_view method,
                              const std::string& path) {
  std::string host = ascii_lower(venue::origin_host(handler.store().clips->base()));
  // Both conditions are needed: a client on another computer that asks for the admin path is sent
  // to the LAN host, since loopback would lead it to itself.
  if (path.ends_with("/admin") && handler.local_panel()) host = "127.0.0.1";
  // An IPv6 literal must stand in brackets in a URL, or its colons would run into the port: ::1
  // becomes [::1].
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // Trailing slashes are cut so that "/instalar/" and "/instalar" lead to the same target. The
  // view points into path, which outlives it.
  std::string_view target = path;
  while (target.ends_with('/')) target.remove_suffix(1);
  const std::string location = "http://" + host + ":" +
                               config_text(*handler.store().config(), "replayPort", "8766") +
                               std::string(target);
  // raw adds "no-store" to the redirect, so a later change of host or port is picked up on the
  // next request.
  handler.raw(302, "", "text/plain", method, {{"Location", location}});
}

}  // namespace

// The tests go from "not mine" to "not allowed": a wrong method or path returns false, then a
// remote client gets 403 before its credential is looked at, and last the display must be the
// registered monitor.
bool RequestHandler::serve_monitor_page(std::string_view method, const std::string& path) {
  if (method != "GET" && method != "HEAD") return false;
  const PageRow* row = find_row(kMonitorPages, path);
  if (!row) return false;
  if (!local_panel()) throw ApiError(403, std::string(row->local_only));
  // Raises ApiError itself when the browser has no live display credential, so is_monitor is asked
  // only about an authenticated display.
  const json::Value display = store().devices->authenticate(headers());
  if (!store().desktop->is_monitor(display)) {
    throw ApiError(403, std::string(kNotMonitor));
  }
  file(server_.root() / "web" / row->file, row->mime, method);
  return true;
}

bool RequestHandler::serve_page(std::string_view method, const std::string& path) {
  bool reading = method == "GET" || method == "HEAD";
  if (reading) {
    // Whole paths only: "/instalar/admin/" is not among them and falls through to the lookups
    // below.
    if (path == "/instalar" || path == "/instalar/" || path == "/instalar/admin") {
      redirect_to_installation(*this, method, path);
      return true;
    }
    if (const PageRow* row = find_row(kPlainPages, path)) {
      // An empty local_only ends the test at once, so local_panel is asked only for restricted
      // rows.
      if (!row->local_only.empty() && !local_panel())
        throw ApiError(403, std::string(row->local_only));
      file(server_.root() / "web" / row->file, row->mime, method);
      return true;
    }
    // Must stay ahead of the kMethodBoundPages lookup, which would send table.html as it lies on
    // disk, without the port attribute and the display cookie.
    if (path == "/" || path == "/mesa") {
      table_page(*this, server_.root(), method);
      return true;
    }
    // This path is in neither table, so methods other than GET and HEAD fall through to false.
    if (path == "/negocio") {
      business_page(*this, server_.root(), method);
      return true;
    }
    // The asset brings its own file path and content type, so the web folder is not put before it.
    if (auto asset = server_.player_flags().flag_asset(path)) {
      file(asset->file, asset->content_type, method);
      return true;
    }
  }
  // Searched for every method, so that a known path can refuse a wrong one: POST "/app.js" gives
  // 405, while POST "/owner.js" finds no row here and returns false.
  if (const PageRow* row = find_row(kMethodBoundPages, path)) {
    if (!reading) throw ApiError(405, "Método no permitido");
    file(server_.root() / "web" / row->file, row->mime, method);
    return true;
  }
  return false;
}

}  // namespace zivora::table_api
