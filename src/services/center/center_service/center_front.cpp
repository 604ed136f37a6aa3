/*
 * Answers the HTTP requests of the Center's local control and output pages. listener_handler
 * builds one Handler per request, and dispatch runs route and turns whatever it throws into an
 * answer. The order in route matters: loopback peer and Host, the POST body, the static pages, the
 * bearer token, then the header and origin of a POST, and only then the operations. Later steps
 * read parsed_body_ directly, relying on route having filled it for every POST. When the Center
 * has a central session, update writes also pass owner_check, and table changes and replay
 * commands pass operator_gate.
 */
#include "services/center/center_service/center_front.h"

#include <array>
#include <filesystem>
#include <set>

#include "base/program/program_paths.h"
#include "common/file_bytes.h"
#include "common/http_cookies.h"
#include "common/http_responses.h"
#include "common/origin_check.h"
#include "common/problem_log.h"
#include "common/refusal_page.h"
#include "common/request_body.h"
#include "common/secret_compare.h"
#include "contract/center_link/center_error.h"
#include "contract/transmission_contract/fault.h"
#include "services/center/center_accounts/center_operator.h"
#include "services/center/center_service/center.h"
#include "services/center/center_service/native_session.h"
#include "shared/lan_discovery/lan_discovery.h"
#include "shared/player_flags/player_flags.h"

namespace zivora::center {
namespace {

using json::Value;

// Sent with every answer by send_answer. Inline scripts and styles do not run under it, so a
// page's code has to be a file of its own that kPages serves; blob: is open only to images and
// media.
constexpr const char* kSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "media-src 'self' blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'self'";
constexpr const char* kNoToken =
    "Abre el Centro de transmisión desde su acceso directo o renueva el enlace de OBS";
constexpr const char* kNoAction = "Acción no disponible";

// One static file: `path` is compared whole with the request's path, and `file` is the name under
// the program's web directory. The request's text never becomes part of the file name.
struct Page {
  std::string_view path;
  std::string_view file;
};
// The control page, the output page and what they load.
constexpr std::array<Page, 10> kPages = {{
    {"/", "center.html"},
    {"/output", "center-output.html"},
    {"/access-link.js", "access-link.js"},
    {"/page-common.js", "page-common.js"},
    {"/center.js", "center.js"},
    {"/center-output.js", "center-output.js"},
    {"/center.css", "center.css"},
    {"/theme.css", "theme.css"},
    {"/hls.min.js", "hls.min.js"},
    {"/app-icon.png", "app-icon.png"},
}};

// Anything that is not HTML, CSS or PNG is called JavaScript, so a new kind of file in kPages
// needs its own branch here. Answers carry nosniff, which makes browsers refuse a script or style
// sheet with the wrong type.
std::string_view page_type(std::string_view file) {
  if (file.ends_with(".html")) return "text/html; charset=utf-8";
  if (file.ends_with(".css")) return "text/css";
  if (file.ends_with(".png")) return "image/png";
  return "text/javascript";
}

bool ascii(std::string_view text) {
  for (const unsigned char c : text)
    if (c > 0x7f) return false;
  return true;
}

// Follows "name=session" in the login answer. Max-Age is in seconds: 28800 / 3600 = 8 hours.
// HttpOnly keeps the session from page scripts, and Secure keeps it to HTTPS, in line with
// operator_route refusing plain HTTP.
constexpr const char* kCookieAttributes =
    "; Path=/; Max-Age=28800; Secure; HttpOnly; SameSite=Strict";
// Begins with "=", so it is appended to the bare cookie name and gives an empty value. Path has to
// match kCookieAttributes, or the browser would keep the login cookie beside this one; Max-Age=0
// drops it at once.
constexpr const char* kCookieCleared = "=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Strict";

// Runs `step`; a refusal keeps its status and message but loses its code,
// and an error without either becomes `status` with `message`. A
// CenterError passes whole when `keep_center_errors`.
template <typename Step>
auto wrapped(Step&& step, bool keep_center_errors, int status, const char* message) {
  // The specific types are caught before std::exception so that the general branch cannot replace
  // their status. ClientGone passes because `step` may itself send the answer, and a lost client
  // must reach dispatch as such, not as an error to report.
  try {
    return step();
  } catch (const center_link::CenterError& error) {
    if (keep_center_errors) throw;
    throw center_link::CenterError(error.status, error.message);
  } catch (const contract::Fault& fault) {
    throw center_link::CenterError(fault.status(), fault.message());
  } catch (const ClientGone&) {
    throw;
  } catch (const std::exception&) {
    throw center_link::CenterError(status, message);
  }
}

// The fixed headers, then `headers`, then the payload; false when the
// client has gone.
bool send_answer(http::Response& response, int status, std::string_view bytes,
                 std::string_view mime, const http::Headers& headers = {}) {
  // Content-Length is the size of `bytes`, so the payload has to be complete here; an answer
  // produced piece by piece cannot use this function.
  http::Headers all{
      {"Content-Type", std::string(mime)},   {"Content-Length", std::to_string(bytes.size())},
      {"Cache-Control", "no-store"},         {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"}, {"Content-Security-Policy", kSecurityPolicy}};
  for (const auto& [name, value] : headers) all.add(name, value);
  return response.send(status, all, bytes);
}

std::string error_text(const center_link::CenterError& error) {
  // `code` is present in every error body, as null when the error has none, so a script can read
  // it without testing for the key.
  return json::answer_text(
      Value{{"error", error.message}, {"code", error.code ? Value(*error.code) : Value()}});
}

// The operation a path names below `group` ("/api/authority/" and the
// like): its one last segment, empty for a path of any other shape.
std::string action_of(const std::string& path, std::string_view group) {
  // With group "/api/updates/", "/api/updates/check" gives "check", while "/api/updates/a/b" and
  // "/api/updates" give an empty string. Callers compare the result with their known names, so an
  // empty one ends in their 404.
  if (!path.starts_with(group)) return {};
  const std::string action = path.substr(group.size());
  return action.find('/') == std::string::npos ? action : std::string();
}

}  // namespace

// Keeps references to the Center, request and response, so all three must outlive the handler. It
// serves a single request, since parsed_body_ is never reset.
Handler::Handler(Center& center, http::Request& request, http::Response& response,
                 std::function<void()> stop_main)
    : center_(center), request_(request), response_(response), stop_main_(std::move(stop_main)) {}

void Handler::send(int status, const Value& data) {
  send(status, json::answer_text(data), "application/json");
}

void Handler::send(int status, std::string_view bytes, std::string_view mime,
                   const http::Headers& headers) {
  // Throwing here unwinds the whole route, so no later step runs for a client that has gone;
  // dispatch ends it quietly.
  if (!send_answer(response_, status, bytes, mime, headers)) throw ClientGone();
}

// With `write`, only the control token passes; without it, the output token does too. Calling
// authorized(true) is therefore also how the routes tell the control page from the OBS output. The
// "Bearer " prefix is optional, and the output token is read afresh, so a replaced one stops
// working at the next request.
bool Handler::authorized(bool write) const {
  std::string token = request_.header("Authorization");
  if (token.starts_with("Bearer ")) token.erase(0, 7);
  if (!ascii(token)) return false;
  if (constant_time_equals(token, center_.control())) return true;
  return !write && constant_time_equals(token, center_.output());
}

// Reads the request's body once and keeps it, so later calls return a copy of the same value. It
// is kept only after it has proved to be a JSON object, so code that uses *parsed_body_ may look
// up keys without testing the type.
Value Handler::body() {
  if (parsed_body_) return *parsed_body_;
  Value parsed;
  try {
    // The accepted length runs from 1 byte to kBodyLimit. The refusals stay distinct for the
    // client: 413 for a length out of range, 400 for a broken body, 422 for content that is not
    // the JSON wanted.
    parsed = http::read_json_body(request_, {1, std::int64_t(kBodyLimit)});
  } catch (const http::BodyRefusal& refusal) {
    if (refusal.out_of_range()) throw center_link::CenterError(413, "Solicitud demasiado grande");
    if (refusal.broken()) throw center_link::CenterError(400, "Solicitud inválida");
    throw center_link::CenterError(422, "Solicitud inválida");
  } catch (const InvalidValue&) {
    throw center_link::CenterError(422, "Solicitud inválida");
  }
  if (!parsed.is_object()) throw center_link::CenterError(422, "Solicitud inválida");
  parsed_body_ = std::move(parsed);
  return *parsed_body_;
}

void Handler::dispatch(const std::string& method) {
  // An answer already under way (a relayed body) is cut, never followed by
  // a second status line.
  try {
    route(method);
  } catch (const center_link::CenterError& error) {
    // A CenterError's message is written for the user and is sent as it stands, unlike the text of
    // other exceptions, which goes only to the log below.
    refuse(error.status, error.message, error_text(error));
  } catch (const ClientGone&) {
    // Nobody is left to answer.
  } catch (const std::exception&) {
    // The answer names no cause, so the log does.
    log_problem(method + " " + without_tokens(request_.path()),
                without_tokens(current_exception_message()));
    constexpr const char* kFailed = "No se pudo completar la operación del centro";
    refuse(503, kFailed, json::answer_text(Value{{"error", kFailed}}));
  }
}

// A browser that opened the address shows the message as a page; a script
// or a program gets `json`.
void Handler::refuse(int status, const std::string& message, const std::string& json) {
  // Once a status line has gone out, a second answer would land inside the first one's body, so
  // nothing is sent.
  if (response_.started()) return;
  // dispatch calls this from its catch blocks, where its own ClientGone handler no longer applies,
  // so a client lost during the refusal is swallowed here.
  try {
    if (asks_for_page(request_.header("Accept"))) {
      send(status, refusal_page(message), kRefusalPageType);
    } else {
      send(status, json, "application/json");
    }
  } catch (const ClientGone&) {
  }
}

void Handler::route(const std::string& method) {
  const std::string port = std::to_string(request_.local_port());
  const std::string host = request_.header("Host");
  const std::string origin = std::string(request_.tls() ? "https" : "http") + "://" + host;
  if (request_.peer_address() != "127.0.0.1" ||
      (host != "127.0.0.1:" + port && host != "localhost:" + port))
    throw center_link::CenterError(403, "El centro se controla desde esta laptop");
  const std::string& path = request_.path();
  const bool post = method == "POST";
  // Fills parsed_body_ for every later step. It runs before the token test, so a POST with a
  // malformed body is answered 400, 413 or 422 even when its token is also wrong.
  if (post) body();

  // Pages and flags are answered before the token test because a browser opening an address sends
  // no Authorization header. A POST to one of these paths skips them and goes on to the checks
  // below.
  if (!post) {
    for (const Page& page : kPages) {
      if (path != page.path) continue;
      const std::string bytes = read_file_bytes(program::ROOT() / "web" / page.file);
      return send(200, bytes, page_type(page.file));
    }
    if (path.starts_with("/flags/")) {
      const auto asset = player_flags::flag_asset(path);
      if (!asset) throw center_link::CenterError(404, "Bandera no disponible");
      return send(200, read_file_bytes(asset->file), asset->content_type);
    }
  }

  // The update group answers the output token itself, for reads and writes.
  const bool updates = path == "/api/updates" || path.starts_with("/api/updates/");
  // The argument is true for a POST other than /api/ready and the updates, so the output token
  // opens reads and /api/ready only. It is let through for updates so that update_route can answer
  // it with its own 403 instead of this 401.
  if (!authorized(post && path != "/api/ready" && !updates))
    throw center_link::CenterError(401, kNoToken);
  // A plain HTML form cannot set a custom header, and a script of another origin needs a preflight
  // to do so, so this header together with the origin test ties writes to the Center's own pages
  // or to local programs.
  if (post) {
    if (request_.header("X-Zivora-Center") != "1" ||
        !page_origin_or_none(request_.headers(), request_.tls() ? "https" : "http", true))
      throw center_link::CenterError(403, "Origen no autorizado");
  }

  if (updates) return update_route(method);
  if (path.starts_with("/api/operator/")) return operator_route(method);
  if (post && path == "/api/ready") return send(200, ready(*parsed_body_));
  if (!post && path.starts_with("/media/")) return media(path);

  if (!post && path == "/api/state") {
    Value state = center_.states();
    // The output token sees only the tables now selected; the control token sees every paired
    // table.
    if (!authorized(true)) state["sources"] = selected_sources(state);
    return send(200, state);
  }
  if (!post && path == "/api/manage") {
    if (!authorized(true))
      throw center_link::CenterError(403, "Solo el administrador local puede ver la configuración");
    Value view = center_.public_view();
    view["outputUrl"] = origin + "/output#" + center_.output();
    return send(200, view);
  }
  // Without a central session this does not match, and the request falls through to the final 404.
  if (post && path.starts_with("/api/authority/") && center_.native) return account_action();
  if (post && (path == "/api/change" || path == "/api/control") && center_.native) {
    // A selection of the wrong shape is refused before anyone's permission
    // is asked for its entries.
    if (path == "/api/change" && parsed_body_->value("action", Value()) == "select")
      chosen_tables(*parsed_body_);
    operator_gate();
  }
  if (post && path == "/api/add") return send(200, center_.add(*parsed_body_));
  if (post && path == "/api/change") return send(200, center_.change(*parsed_body_));
  if (post && path == "/api/control") return send(200, center_.command(*parsed_body_));
  if (post && path == "/api/quit") {
    center_.update_exit_requested = true;
    // The answer goes out before the stop is asked for, so the page learns the result while the
    // server can still write to it.
    send(200, Value{{"stopping", true}});
    stop_main_();
    return;
  }
  if (post && path == "/api/discover") return send(200, lan_discovery::discover());
  throw center_link::CenterError(404, kNoAction);
}

void Handler::update_route(const std::string& method) {
  // Repeats the token test at full strength, because route lets the output token reach this point.
  if (!authorized(true))
    throw center_link::CenterError(403, "La salida OBS no puede administrar actualizaciones");
  CenterUpdates& updates = *center_.updates;
  const std::string& path = request_.path();
  if (method == "GET" && path == "/api/updates") return send(200, updates.status());
  if (method != "POST") throw center_link::CenterError(404, "Operación no disponible");
  // Comes before the action is looked up, so with a central session even an unknown operation
  // needs the owner. Reading the status above does not.
  if (center_.native) owner_check();
  const std::string action = action_of(path, "/api/updates/");
  if (action == "configure") return send(200, updates.configure(*parsed_body_));
  if (action == "check" || action == "download" || action == "apply")
    return send(200, updates.launch(action));
  if (action == "install") return send(200, updates.install());
  if (action == "cancel") return send(200, updates.cancel());
  throw center_link::CenterError(404, "Operación de actualización no disponible");
}

// Proves the owner in two steps: the central account must match the profile, and where local
// operators exist, the operator's session must belong to that same owner. A refusal leaves with
// its status and message; any other failure, such as a damaged profile, becomes 401.
void Handler::owner_check() {
  wrapped(
      [&] {
        NativeSession& native = *center_.native;
        native.require_human();
        const Value context = native.account("context");
        const Value profile = native.profile();
        verify_update_owner(profile, context);
        // Without local operators the central account alone decides. This test also allows the
        // operator_token() call below, which needs an operator to exist.
        if (accounts::CenterOperator* local = local_operator()) {
          if (!request_.tls())
            throw center_link::CenterError(403, "Abre el control HTTPS del Centro");
          const Value grant = local->authorize(
              operator_token(), request_.header("X-Zivora-Operator-CSRF"), "broadcast.view");
          verify_update_owner(profile, context, grant);
        }
      },
      false, 401,
      "Entra con la cuenta del dueño y su contraseña local para autorizar actualizaciones");
}

// Compares the approved owner and scope of `profile` with the account's `context` and, when given,
// with an operator's `grant`. Throws CenterError 403 on a mismatch and returns the owner's id as
// text: "ana" stays "ana", and a numeric 42 becomes "42".
std::string verify_update_owner(const Value& profile, const Value& context,
                                const std::optional<Value>& grant) {
  // Gives an empty optional for a missing key or a record that is not an object. An empty optional
  // equals no value, so absent data in `context` or `grant` counts as a mismatch instead of
  // raising an error.
  const auto field = [](const Value& record, const char* key) {
    return record.is_object() && record.contains(key) ? std::optional<Value>(record[key])
                                                      : std::nullopt;
  };
  const std::optional<Value> expected = field(profile, "ownerId");
  // An absent, null or empty owner is refused before any comparison; otherwise a profile and a
  // context that both lack an owner would compare equal.
  const bool no_owner = !expected || expected->is_null() ||
                        (expected->is_string() && expected->get_ref<const std::string&>().empty());
  constexpr const char* kNotOwner = "La cuenta no corresponde al dueño aprobado de este Centro";
  if (no_owner) throw center_link::CenterError(403, kNotOwner);
  // An owner without its scope is a damaged profile, not a refusal.
  const Value scope = profile.at("scope");
  if (field(context, "scope") != scope || field(context, "ownerId") != expected)
    throw center_link::CenterError(403, kNotOwner);
  if (grant) {
    const std::optional<Value> subject = field(*grant, "subject");
    if (!subject || field(*subject, "user_id") != expected || field(*grant, "scope") != scope)
      throw center_link::CenterError(
          403, "Solo el dueño puede autorizar las actualizaciones del Centro");
  }
  return expected->is_string() ? expected->get<std::string>() : expected->dump();
}

// Null both without a central session and when the session has no local operators; callers test it
// before using the operator.
accounts::CenterOperator* Handler::local_operator() const {
  return center_.native ? center_.native->local_operator() : nullptr;
}

// Call only after local_operator() has been found non-null, since its result is used here without
// a test.
std::string Handler::operator_token() const {
  return center::operator_token(request_.header("Cookie"), local_operator()->cookie_name());
}

// Operator sessions: status, provisioning, login and logout. All of them need the control token
// and HTTPS. Center errors pass whole, code included, so the page can tell them apart; other
// failures become 503.
void Handler::operator_route(const std::string& method) {
  accounts::CenterOperator* local = local_operator();
  if (!local) throw center_link::CenterError(404, "Operadores no habilitados en esta edición");
  if (!authorized(true) || !request_.tls())
    throw center_link::CenterError(403, "El acceso de operador requiere el Centro por HTTPS");
  wrapped(
      [&] {
        const std::string action = action_of(request_.path(), "/api/operator/");
        const std::string token = operator_token();
        // The only GET of the group, so it comes before the method test. Past that test the
        // request is a POST, which is what makes *parsed_body_ usable.
        if (action == "status" && method == "GET") return send(200, local->status(token));
        if (method != "POST") throw center_link::CenterError(404, "Operación no disponible");
        if (action == "provision") return send(200, local->provision(*parsed_body_));
        if (action == "login") {
          // A missing password is passed on as null, leaving the refusal to login.
          const Value password =
              parsed_body_->contains("password") ? (*parsed_body_)["password"] : Value();
          const auto [session, answer] = local->login(password);
          // The session travels only in the cookie; the JSON body carries the rest of login's
          // answer.
          return send(200, json::answer_text(answer), "application/json",
                      {{"Set-Cookie", local->cookie_name() + "=" + session + kCookieAttributes}});
        }
        if (action == "logout") {
          // The session's CSRF value is read from its status and compared with the request's
          // header before anything is closed. A session that is not authenticated, or has no CSRF
          // text, gets the same 401 as a wrong header.
          const Value status = local->status(token);
          const Value csrf = status.value("csrf", Value());
          if (status.value("authenticated", false) != true || !csrf.is_string() ||
              !constant_time_equals(csrf.get<std::string>(),
                                    request_.header("X-Zivora-Operator-CSRF")))
            throw center_link::CenterError(401, "Sesión o CSRF de operador inválido");
          return send(200, json::answer_text(local->logout(token)), "application/json",
                      {{"Set-Cookie", local->cookie_name() + kCookieCleared}});
        }
        throw center_link::CenterError(404, "Operación no disponible");
      },
      true, 503, "No se pudo validar el operador");
}

void Handler::account_action() {
  NativeSession& native = *center_.native;
  const std::string action = action_of(request_.path(), "/api/authority/");
  // An unknown operation is refused alike with the owner logged in or not.
  if (action != "login" && action != "logout" && action != "enroll" && action != "complete")
    throw center_link::CenterError(404, "Operación no disponible");
  const Value result = wrapped(
      [&] {
        return native.run_action([&] {
          if (action == "login") return native.login(*parsed_body_);
          if (action == "logout") return native.logout();
          // Login and logout return above this line, so only enroll and complete need the human
          // session.
          native.require_human();
          if (action == "enroll") return native.enroll(*parsed_body_);
          // Reached by any accepted name without a branch of its own, so a name added to the list
          // above needs its branch before this line.
          return native.complete();
        });
      },
      true, 503, "No se pudo completar la conexión central QA");
  send(200, result);
}

// Decides whether the person at the control page may make this change or replay command; route
// calls it only with a central session. Without local operators a logged-in account is enough.
// With them, the path and action choose a permission, which the operator's session and CSRF header
// must then satisfy.
void Handler::operator_gate() {
  accounts::CenterOperator* local = local_operator();
  const std::string& path = request_.path();
  wrapped(
      [&] {
        if (!local) return center_.native->require_human();
        if (!request_.tls())
          throw center_link::CenterError(403, "El operador debe entrar por HTTPS");
        const Value& body = *parsed_body_;
        std::optional<accounts::TableBinding> binding;
        std::string permission;
        if (path == "/api/control") {
          permission = "broadcast.replay.control";
          const Value id = body.value("id", Value());
          // The permission is asked for this one table. An id that is not text is looked up as "",
          // so it is refused like an unknown table, and a row without its central identifiers ends
          // as 401.
          binding = table_binding(center_.source(id.is_string() ? id.get<std::string>() : ""));
        } else {
          const Value action = body.value("action", Value());
          // Any action not named here, unknown ones included, asks for the layout permission; a
          // new action that needs more has to be added to this choice.
          permission = action == "select" ? "broadcast.tables.select"
                       : action == "forget" || action == "revoke-output"
                           ? "broadcast.devices.manage"
                           : "broadcast.layout.control";
          if (action == "select") {
            // A selection names several tables while authorize takes one binding, so the entries
            // are checked here against the tables granted. If the grant covers A and B and the
            // selection holds A and C, the whole change is refused with 403.
            const Value granted = local->access().check(permission);
            std::set<Value> tables;
            for (const Value& entry : granted.value("table_bindings", Value::array()))
              tables.insert(entry.value("table_id", Value()));
            for (const Value& id : body.value("selected", Value::array())) {
              const Value row = center_.source(id.is_string() ? id.get<std::string>() : "");
              if (!tables.contains(row.value("centralTableId", Value())))
                throw center_link::CenterError(403, "Mesa fuera del permiso del operador");
            }
          }
        }
        // `binding` is set only for a replay command. For a change it stays empty, and the
        // permission is asked without a table.
        local->authorize(operator_token(), request_.header("X-Zivora-Operator-CSRF"), permission,
                         binding);
      },
      false, 401, "Vuelve a iniciar sesión");
}

// An unreadable Cookie header and a missing cookie both give an empty string, so callers handle
// one case: no session.
std::string operator_token(std::string_view cookie_header, std::string_view cookie_name) {
  const std::optional<http::Cookies> cookies = http::parse_cookies(cookie_header);
  if (!cookies) return {};
  const auto found = cookies->find(cookie_name);
  return found == cookies->end() ? std::string() : found->second;
}

http::ServerOptions listener_options(std::uint16_t port) {
  http::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.methods = {"GET", "POST"};
  options.server_header = "KorvaneZivoraCenter";
  // The handler bounds and reads the body itself.
  options.read_body_first = false;
  // A head that does not parse, or is too large, is refused as the routes
  // refuse; the server's 501 to another method keeps its own form.
  options.refusal = [](const http::Request&, int status, http::Response& response) {
    // Any other status returns without sending, which leaves the answer to the server.
    if (status != 400 && status != 429 && status != 431) return;
    const center_link::CenterError refusal(status, status == 400 ? std::string("Solicitud inválida")
                                                   : status == 429
                                                       ? std::string(http::kShareRefusalText)
                                                       : std::string("Solicitud demasiado grande"));
    send_answer(response, status, error_text(refusal), "application/json");
  };
  return options;
}

// `center` is captured by reference and must outlive the server; `stop_main` is copied. Each
// request gets a new Handler, so no parsed body passes from one to the next.
http::Handler listener_handler(Center& center, std::function<void()> stop_main) {
  return [&center, stop_main](http::Request& request, http::Response& response) {
    Handler(center, request, response, stop_main).dispatch(request.method());
  };
}

}  // namespace zivora::center
