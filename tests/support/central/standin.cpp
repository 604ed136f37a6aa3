// zivora_central_standin --fixtures DIR [--port N] [--platform-port N]
// [--platform-leaf stranger]: the central authority as tests meet it, with
// the field service on its origin. HTTPS with the fixtures' leaf, a second
// HTTPS port with the stranger leaf that only counts what arrives after its
// handshake, and a plain-HTTP control port through which tests register
// devices, move the security state, have payloads signed, script the next
// answers and read the requests received. With --platform-port it also
// serves the account platform there, with a leaf of its own, or with
// --platform-leaf stranger only counts what arrives after a handshake with
// the stranger leaf. Besides "/state" (members laid over the authority's
// state), "/drop-permission" takes a permission out of the grants issued
// from then on and "/tombstone" retires the binding of a table by its
// "table_id". Prints {"port","strangerPort","controlPort"} (and
// "platformPort") once bound and ends on SIGTERM.
// clang-format off
#include <utility>  // Asio uses std::exchange without including it
#include <boost/asio.hpp>
// clang-format on
#include <atomic>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "base/program/program_paths.h"
#include "common/file_bytes.h"
#include "common/http_server.h"
#include "common/json.h"
#include "common/random.h"
#include "contract/transmission_contract/constants.h"
#include "contract/transmission_contract/device_key.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"
#include "support/central/field_routes.h"
#include "support/central/standin_desk.h"
#include "support/slow_answer.h"
#include "support/standin_main.h"

namespace {

using namespace zivora;
namespace asio = boost::asio;
using json::Value;

// Counted after the expired challenges are removed, so only those still open fill it: with 600
// open, the next request gets 429 until one is consumed or runs out.
constexpr std::size_t kMaxOpenChallenges = 600;

double unix_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The next answer a test asked for, served in place of the route's own: to
// the next request of its server ("platform" or the authority's, by
// default) whose path ends with `path`.
struct Script {
  // Compared for equality with the name the handler passes to take_script: "platform" for the
  // account platform, empty for the authority's own port.
  std::string server;
  // An empty ending matches any path, so such a script serves the next request of its server
  // whatever it asks for.
  std::string path;
  int status = 200;
  Value body;                      // JSON written as the body unless `raw_size` is set
  std::size_t raw_size = 0;        // that many bytes of "a" instead
  std::optional<std::string> raw;  // or this text as it is
  std::string location;            // sent as Location
  std::optional<std::string> content_type = "application/json";  // none: no header
  int delay_ms = 0;
  bool drop = false;   // close without an answer
  int trickle_ms = 0;  // the body one byte at a time, this long apart
};

// `request` is the body that asked for the challenge, kept so that check_proof can compare it with
// the request that finally arrives. `expires` is in the authority's time, offset included, so a
// test that moves "time_offset" forward also ages the challenges already open.
struct Challenge {
  Value request;
  std::string nonce;
  double expires = 0;
};

// Holds the state behind the three servers: handle, handle_platform and control all work on the
// same members under one mutex. That mutex is not recursive: take_script, lose, open_challenge,
// check_proof, checkpoint and security_state lock it themselves and must not be called with it
// held, while offset and snapshot expect the caller to hold it.
class Authority {
 public:
  // The route families receive desk_, which is complete by then because member initialisers run
  // before the constructor's body. Their order here is the order in which route asks them, and the
  // first to answer wins. field_ stays null until attach_field.
  explicit Authority(const std::filesystem::path& fixtures)
      : key_(fixtures / "authority-key.json",
             [](std::string_view value, bool) { return std::string(value); }) {
    families_.push_back(testing::central::account_routes(desk_));
    families_.push_back(testing::central::center_routes(desk_));
    families_.push_back(testing::central::field_center_routes(desk_));
  }

  // Adds the field service and the account platform once the origins are
  // known; before any request is served.
  void attach_field(const std::filesystem::path& fixtures, std::string origin,
                    std::string platform_origin) {
    field_ = testing::central::field_routes(desk_, fixtures, std::move(origin),
                                            std::move(platform_origin));
  }

  // Needs attach_field to have run, since field_ is used without a null check. A matching script
  // is played before the field service sees the request, so a scripted answer changes nothing
  // there.
  void handle_platform(http::Request& request, http::Response& response) {
    if (auto script = take_script(request, "platform")) return play(*script, response);
    try {
      const auto answer = field_->platform(request);
      http::Headers headers{{"Content-Type", "application/json"}};
      for (const auto& [name, value] : answer.headers) headers.add(name, value);
      response.send(200, headers, json::answer_text(answer.body));
    } catch (const contract::Fault& fault) {
      Value body = {{"error", {{"code", fault.code()}, {"message", fault.message()}}}};
      response.send(fault.status(), {{"Content-Type", "application/json"}},
                    json::answer_text(body));
    } catch (const std::exception& error) {
      // Anything thrown that is not a Fault ends here, for example a JSON member missing from the
      // request, and is told to the client as a 400 with the exception's own text.
      Value body = {{"error", {{"code", "INVALID_ARGUMENT"}, {"message", error.what()}}}};
      response.send(400, {{"Content-Type", "application/json"}}, json::answer_text(body));
    }
  }

  // Tries a script first, then the field service, then the contract's routes. An answer from the
  // field service returns before the "lose" list is looked at, so that list affects only what
  // route answers.
  void handle(http::Request& request, http::Response& response) {
    if (auto script = take_script(request, "")) return play(*script, response);
    try {
      if (field_) {
        if (auto answer = field_->field(request)) {
          return void(response.send(200, {{"Content-Type", "application/json"}},
                                    json::answer_text(answer->body)));
        }
      }
      const Value answer = route(request);
      // Comes after route so that the request has already changed the state when its answer
      // disappears, which lets a test exercise a client's retry. A refused request throws before
      // this point and leaves its "lose" entry for a later one.
      if (lose(request.path())) return;
      response.send(200, {{"Content-Type", "application/json"}}, json::answer_text(answer));
    } catch (const contract::Fault& fault) {
      Value body = {{"error", {{"code", fault.code()}, {"message", fault.message()}}}};
      response.send(fault.status(), {{"Content-Type", "application/json"}},
                    json::answer_text(body));
    } catch (const std::exception& error) {
      Value body = {{"error", {{"code", "INVALID_ARGUMENT"}, {"message", error.what()}}}};
      response.send(400, {{"Content-Type", "application/json"}}, json::answer_text(body));
    }
  }

  // Works under the mutex from reading the body to sending the answer, so a change is seen whole
  // by the other servers' requests. Control requests are not logged in requests_, and the method
  // is not looked at: only the path chooses the action.
  void control(http::Request& request, http::Response& response) {
    try {
      const Value body =
          request.body().empty() ? Value::object() : json::parse_strict(request.body());
      Value answer = Value::object();
      std::lock_guard lock(mutex_);
      const std::string& path = request.path();
      if (path == "/register") {
        // Registering an id again replaces its whole record; nothing of the earlier one is merged
        // in.
        devices_[body.at("device_id").get<std::string>()] = body;
      } else if (path == "/state") {
        // Lays over top-level members only: a nested object or list is replaced as a whole. The
        // snapshot revision does not advance by itself here, so a test that changes a list in the
        // snapshot sends a new "snapshot_revision" along with it.
        for (const auto& [name, value] : body.items()) state_[name] = value;
      } else if (path == "/drop-permission") {
        // Grants issued from now on, renewals included, lack it.
        Value& dropped = state_["dropped_permissions"];
        // The lookup above creates a null member on first use, which becomes a list here; later
        // calls append to it.
        if (!dropped.is_array()) dropped = Value::array();
        dropped.push_back(body.at("permission").get<std::string>());
      } else if (path == "/tombstone") {
        // Retires the binding of a table bound through "/table-bindings".
        const Value bindings = ledger_.value("bindings", Value::object());
        const std::string table = body.at("table_id").get<std::string>();
        // Answers before the state is touched, so an unknown table adds no tombstone and leaves
        // the revision alone.
        if (!bindings.contains(table)) return void(response.send(404, {}, ""));
        Value& tombstones = state_["tombstones"];
        if (!tombstones.is_array()) tombstones = Value::array();
        tombstones.push_back({{"target_id", bindings.at(table).at("binding_id")}});
        // Goes with the new tombstone: the first call on a fresh state moves the revision from 1
        // to 2, and the snapshot's cursor, built from it, from "c1" to "c2".
        testing::central::advance_snapshot(state_);
      } else if (path == "/sign") {
        // Signs the body exactly as given, with no check of its contents, so a test can obtain
        // expired or odd payloads under a genuine signature.
        answer = key_.sign(body);
      } else if (path == "/script") {
        Script script;
        script.server = body.value("server", std::string());
        script.path = body.value("path", std::string());
        script.status = body.value("status", 200);
        // Three cases: a missing member keeps the default "application/json", a null removes the
        // header from the answer, and a string is sent as it is.
        if (body.contains("content_type")) {
          script.content_type = body.at("content_type").is_null()
                                    ? std::nullopt
                                    : std::optional<std::string>(body.at("content_type"));
        }
        script.trickle_ms = body.value("trickle_ms", 0);
        if (body.contains("raw")) script.raw = body.at("raw").get<std::string>();
        script.body = body.value("body", Value::object());
        script.raw_size = body.value("raw_size", std::size_t(0));
        script.location = body.value("location", std::string());
        script.delay_ms = body.value("delay_ms", 0);
        script.drop = body.value("drop", false);
        // Scripts queue in the order they were asked for, so two with the same server and ending
        // serve the first and the second matching request.
        scripts_.push_back(std::move(script));
      } else if (path == "/requests") {
        answer = requests_;
      } else if (path == "/clear") {
        // Empties the log only; scripts still waiting, devices and state remain.
        requests_ = Value::array();
      } else if (path == "/challenges") {
        // Expired challenges are removed only when a new one is opened, so this count can include
        // some that check_proof would already refuse.
        answer = {{"open", challenges_.size()}};
      } else {
        return void(response.send(404, {}, ""));
      }
      response.send(200, {{"Content-Type", "application/json"}}, json::answer_text(answer));
    } catch (const std::exception& error) {
      response.send(400, {{"Content-Type", "text/plain"}}, error.what());
    }
  }

 private:
  // Logs the request of `server` and takes the first script meant for it.
  std::optional<Script> take_script(const http::Request& request, const std::string& server) {
    std::lock_guard lock(mutex_);
    Value entry = {
        {"method", request.method()}, {"target", request.target()}, {"body", request.body()}};
    // Kept as a list of name and value pairs rather than an object, so that a repeated header is
    // not folded into one and a test sees the order they arrived in.
    Value headers = Value::array();
    for (const auto& [name, value] : request.headers())
      headers.push_back(Value::array({name, value}));
    entry["headers"] = std::move(headers);
    if (!server.empty()) entry["server"] = server;
    // Logged before the scripts are searched, so a request that gets a scripted, late or dropped
    // answer still shows up in "/requests".
    requests_.push_back(std::move(entry));
    const std::string& path = request.path();
    // Compares the end of the path: a script for "/challenges" (11 characters) meets
    // "/a/challenges" (13) by comparing from position 2. The length test comes first because the
    // subtraction would wrap around for a path shorter than the ending.
    for (auto script = scripts_.begin(); script != scripts_.end(); ++script) {
      const bool ends =
          path.size() >= script->path.size() &&
          path.compare(path.size() - script->path.size(), script->path.size(), script->path) == 0;
      if (script->server == server && ends) {
        Script taken = std::move(*script);
        scripts_.erase(script);
        return taken;
      }
    }
    return std::nullopt;
  }

  // Runs after take_script has released the mutex, so a slow scripted answer does not hold up
  // other requests or the control port. The delay comes before the drop, so a script with both
  // waits and then closes.
  void play(const Script& script, http::Response& response) {
    if (script.delay_ms > 0)
      zivora::testing::answer_late(response, std::chrono::milliseconds(script.delay_ms));
    if (script.drop) return;
    http::Headers headers;
    if (script.content_type) headers.add("Content-Type", *script.content_type);
    if (!script.location.empty()) headers.add("Location", script.location);
    // `raw` wins whenever it is set, even to an empty text, which gives an empty body; then a
    // `raw_size` above zero; the JSON body is used only when neither applies.
    const std::string body = script.raw            ? *script.raw
                             : script.raw_size > 0 ? std::string(script.raw_size, 'a')
                                                   : json::answer_text(script.body);
    if (script.trickle_ms <= 0) return void(response.send(script.status, headers, body));
    // The trickled body goes out through start and write, so its length is announced by hand; the
    // client then knows how much is still to come. Ten bytes at 100 ms take about a second, and a
    // failed write ends the loop early.
    headers.add("Content-Length", std::to_string(body.size()));
    if (!response.start(script.status, headers)) return;
    for (char byte : body) {
      std::this_thread::sleep_for(std::chrono::milliseconds(script.trickle_ms));
      if (!response.write(std::string_view(&byte, 1))) return;
    }
  }

  // Whether a test asked, through the state's "lose" list of path endings,
  // that this answer be lost after the request took effect: the connection
  // closes without it. Each entry serves once.
  bool lose(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (!state_.contains("lose") || !state_.at("lose").is_array()) return false;
    Value& lost = state_.at("lose");
    for (auto entry = lost.begin(); entry != lost.end(); ++entry) {
      const std::string ending = entry->get<std::string>();
      if (path.size() >= ending.size() &&
          path.compare(path.size() - ending.size(), ending.size(), ending) == 0) {
        // Erases one entry per lost answer, so an ending listed twice loses two answers. The
        // return must follow at once, as erasing invalidates the iterator.
        lost.erase(entry);
        return true;
      }
    }
    return false;
  }

  // Takes the condition that must hold, despite the name: false throws the 401, true lets the
  // request go on.
  static void refuse(bool condition, const std::string& message) {
    contract::require(condition, 401, "UNAUTHENTICATED", message);
  }

  // The families see the whole path first and check any proof themselves, through the Desk. Below
  // the prefix, opening a challenge is the one route that needs no proof; the rest are proved
  // before they are matched, so an unknown path without a valid proof is answered 401 rather than
  // 404.
  Value route(const http::Request& request) {
    const std::string prefix(contract::PREFIX);
    const std::string& target = request.target();
    for (const auto& family : families_) {
      if (auto answer = family->route(request, request.path())) return std::move(*answer);
    }
    contract::require(target.rfind(prefix + "/", 0) == 0, 404, "NOT_FOUND", "Ruta desconocida");
    const std::string path = request.path().substr(prefix.size());
    if (request.method() == "POST" && path == "/challenges") return open_challenge(request);
    // Passes the target rather than the path, so anything the target carries beyond the path is
    // covered by the proof as well.
    const Value proof = check_proof(request, target.substr(prefix.size()));
    if (request.method() == "POST" && path == "/boot-checkpoints")
      return checkpoint(request, proof);
    if (request.method() == "GET" && path == "/security-state")
      return security_state(request, proof);
    // "/grants/" and "/renew" take 14 characters together, so a longer path has a grant id between
    // them: "/grants/g1/renew" has 16 and passes, "/grants//renew" has exactly 14 and does not.
    // The id is not looked up; the answer is the state's "renewal" as the test set it, or an empty
    // object.
    if (request.method() == "POST" && path.rfind("/grants/", 0) == 0 && path.size() > 14 &&
        path.substr(path.size() - 6) == "/renew") {
      std::lock_guard lock(mutex_);
      return state_.value("renewal", Value::object());
    }
    throw contract::Fault(404, "NOT_FOUND", "Ruta desconocida");
  }

  Value open_challenge(const http::Request& request) {
    const Value body = contract::parse(request.body());
    static const std::vector<std::string> members = {
        "requester_key_id", "grant_id",     "method",      "target",
        "body_sha256",      "operation_id", "instance_id", "session_id"};
    // An equal count plus the presence of each name means exactly these eight members: a missing
    // one and an extra one are both refused with 422.
    bool well_formed = body.is_object() && body.size() == members.size();
    for (const auto& member : members) well_formed = well_formed && body.contains(member);
    contract::require(well_formed, 422, "INVALID_ARGUMENT", "Solicitud de desafío inválida");
    std::lock_guard lock(mutex_);
    const double now = unix_seconds() + offset();
    // Must come before the limit is checked, or challenges that ran out unused would keep counting
    // against it.
    std::erase_if(challenges_, [now](const auto& entry) { return entry.second.expires <= now; });
    contract::require(challenges_.size() < kMaxOpenChallenges, 429, "RATE_LIMITED",
                      "Demasiados desafíos");
    const std::string id = contract::uid();
    const std::string nonce = contract::b64(random_bytes(32));
    // The 60 seconds here and the "expires_in_seconds" of the answer are separate literals and
    // have to change together.
    challenges_[id] = Challenge{body, nonce, now + 60};
    return {{"contract_version", std::string(contract::VERSION)},
            {"server_time", std::int64_t(now)},
            {"challenge_id", id},
            {"nonce", nonce},
            {"expires_in_seconds", 60}};
  }

  // The proof's payload when the request carries a valid proof over exactly
  // what arrived, from a registered device or one proving with the key of
  // `fallback`, on an open challenge (consumed).
  Value check_proof(const http::Request& request, const std::string& target,
                    const Value* fallback = nullptr) {
    const std::string device_id = request.header("X-Zivora-Device-Id");
    std::lock_guard lock(mutex_);
    const auto device = devices_.find(device_id);
    // A device that is not registered gets past this only when the caller supplies a fallback key;
    // this also ensures proving_key has at least one key record to return.
    refuse(device != devices_.end() || fallback != nullptr, "Unknown device");
    refuse(request.headers().contains("X-Zivora-Proof"), "Proof required");
    const Value envelope = contract::parse(contract::unb64(request.header("X-Zivora-Proof")));
    // A reference into devices_ or to the caller's fallback, valid here because the mutex stays
    // held to the end of the function.
    const Value& public_key =
        proving_key(device != devices_.end() ? &device->second : nullptr, envelope, fallback);
    const Value proof = contract::verify(envelope, public_key, "zivora.possession.v1");
    refuse(proof.at("issuer") == device_id, "Issuer mismatch");
    const auto challenge = challenges_.find(proof.at("challenge_id").get<std::string>());
    refuse(challenge != challenges_.end() && unix_seconds() + offset() < challenge->second.expires,
           "Challenge unknown or consumed");
    const Value& asked = challenge->second.request;
    // The proof covers just these three headers, under lower-case names, and an absent one is left
    // out rather than added empty. A request with "Content-Type: application/json" and "Host"
    // gives {"content-type": "application/json"}, whose canonical form is digested below.
    Value covered = Value::object();
    for (const auto& [name, value] : request.headers()) {
      std::string lower = name;
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "content-type" || lower == "range" || lower == "origin") covered[lower] = value;
    }
    const std::string body_digest = contract::digest(request.body());
    // Ties three things together: the proof must describe the request that arrived, the challenge
    // must have been asked for that same method, target and body, and the key that verified the
    // signature must be the one named both in the proof and when the challenge was opened.
    const bool matches =
        proof.at("nonce") == challenge->second.nonce && proof.at("method") == request.method() &&
        proof.at("target") == target && proof.at("body_sha256") == body_digest &&
        proof.at("headers_sha256") == contract::digest(contract::canonical(covered)) &&
        proof.at("key_id") == public_key.at("key_id") && asked.at("method") == request.method() &&
        asked.at("target") == target && asked.at("body_sha256") == body_digest &&
        asked.at("requester_key_id") == proof.at("key_id");
    refuse(matches, "Proof does not match the request");
    // Reached only once everything matched: a refused request leaves the challenge open until it
    // expires, while sending an accepted proof again finds none and gets 401.
    challenges_.erase(challenge);
    return proof;
  }

  // The key a proof claims: one of the device's keys, or the one a request
  // for a new key presents; the device's first key otherwise. A Center's
  // host device signs with its control key and its output key.
  static const Value& proving_key(const Value* record, const Value& envelope,
                                  const Value* fallback) {
    // Reads the key id before the signature is checked, so it serves only to choose a key;
    // check_proof then verifies the envelope with that key and compares the id again.
    const Value payload = envelope.is_object() ? envelope.value("payload", Value()) : Value();
    const Value claimed = payload.is_object() ? payload.value("key_id", Value()) : Value();
    // The fallback is used for a device without a record, or when the claimed id is the fallback's
    // own, so a registered device can prove with a new key it is presenting.
    if (!record || (fallback && fallback->value("key_id", Value()) == claimed)) return *fallback;
    if (record->contains("keys") && claimed.is_string() &&
        record->at("keys").contains(claimed.get<std::string>()))
      return record->at("keys").at(claimed.get<std::string>()).at("public");
    return record->at("public");
  }

  // Seconds added to the real clock, negative to go back. Reads state_, so the mutex must be held.
  double offset() const { return state_.value("time_offset", 0.0); }

  // Signed snapshot for `scope` under the state tests set.
  Value snapshot(const Value& scope, const Value& audience) const {
    // With the clock at 1000.7 and the default window of 300, the snapshot is issued at 999 and
    // expires at 1300.7: the issue time is cut to whole seconds and set one back, which keeps it
    // behind the current time. Call with the mutex held.
    const double now = unix_seconds() + offset();
    const double window = state_.value("window", 300.0);
    Value payload = {
        {"kind", "zivora.security-state.v1"},
        {"scope", scope},
        {"audience", audience},
        {"issued_at", std::int64_t(now) - 1},
        {"expires_at", now + window},
        {"security_epoch", state_.value("security_epoch", 1)},
        {"center_epoch", state_.value("center_epoch", 1)},
        {"snapshot_revision", state_.value("snapshot_revision", 1)},
        {"cursor", "c" + std::to_string(state_.value("snapshot_revision", 1))},
        {"active_grant_revisions", state_.value("active_grant_revisions", Value::array())},
        {"tombstones", state_.value("tombstones", Value::array())},
        {"binding_revisions", state_.value("binding_revisions", Value::array())}};
    return key_.sign(payload);
  }

  Value checkpoint(const http::Request& request, const Value& proof) {
    const Value body = contract::parse(request.body());
    std::lock_guard lock(mutex_);
    // check_proof ran without a fallback for this route, so the issuer was a registered device.
    // The mutex is taken anew above because check_proof released it on returning.
    const Value& device = devices_.at(proof.at("issuer").get<std::string>());
    const Value& scope = body.at("scope");
    std::string audience =
        device.value("audience", "zivora-center:" + scope.at("center_id").get<std::string>());
    // A device with several keys can have an audience for each: the one of the key that signed the
    // proof replaces the device's own or the Center default chosen above.
    const Value key_id = proof.value("key_id", Value());
    if (device.contains("keys") && key_id.is_string() &&
        device.at("keys").contains(key_id.get<std::string>()))
      audience = device.at("keys").at(key_id.get<std::string>()).at("audience");
    // Returns the caller's boot id and nonce under the signature, so the caller can tell that this
    // time answers its own request and not an earlier one.
    Value anchor = {{"kind", "zivora.time-anchor.v1"},
                    {"boot_id", body.at("boot_id")},
                    {"request_nonce", body.at("request_nonce")},
                    {"audience", Value::array({audience})},
                    {"server_time", unix_seconds() + offset()},
                    {"security_epoch", state_.value("security_epoch", 1)},
                    {"center_epoch", state_.value("center_epoch", 1)}};
    // The anchor is addressed to the proving key's audience alone, but the snapshot also names the
    // Center of the scope when that audience is not a Center's, so both can accept the same
    // snapshot.
    Value audiences = Value::array({audience});
    if (audience.rfind("zivora-center:", 0) != 0) {
      audiences.push_back("zivora-center:" + scope.at("center_id").get<std::string>());
    }
    Value answer = {{"anchor", key_.sign(anchor)}, {"security_state", snapshot(scope, audiences)}};
    if (device.contains("binding")) answer["device_binding"] = device.at("binding");
    return answer;
  }

  Value security_state(const http::Request& request, const Value& proof) {
    std::lock_guard lock(mutex_);
    const Value& device = devices_.at(proof.at("issuer").get<std::string>());
    // The scope comes from the device's registration, not from the request, and the audience is
    // that scope's Center whichever key signed the proof.
    const Value scope = device.value("scope", Value::object());
    const std::string center = "zivora-center:" + scope.value("center_id", std::string());
    return {{"security_state", snapshot(scope, Value::array({center}))}};
  }

  contract::DeviceKey key_;
  std::mutex mutex_;
  std::map<std::string, Value> devices_;
  // Not part of the Desk: the families reach it only through `prove`, which consumes the
  // challenge.
  std::map<std::string, Challenge> challenges_;
  Value state_ = Value::object();
  Value requests_ = Value::array();
  std::deque<Script> scripts_;
  Value ledger_ = Value::object();
  // Holds references to the members above and functions that capture `this`, so it is declared
  // after them, and an Authority has to stay where it was built.
  testing::central::Desk desk_{
      key_,
      mutex_,
      devices_,
      state_,
      ledger_,
      [this] { return unix_seconds() + offset(); },
      [this](const http::Request& request, const std::string& target, const Value* fallback) {
        return check_proof(request, target, fallback);
      }};
  // Declared after desk_ so that the families, which were given a reference to it, are destroyed
  // first.
  std::vector<std::unique_ptr<testing::central::RouteFamily>> families_;
  std::unique_ptr<testing::central::FieldRoutes> field_;  // set before serving
};

// Completes TLS handshakes with the stranger leaf and counts every byte a
// client sends afterwards.
class Stranger {
 public:
  // Port 0 lets the system choose a free one, which port() then tells. The thread starts last,
  // when the certificate, the key and the listening socket it uses are ready.
  explicit Stranger(const std::filesystem::path& fixtures, std::uint16_t port = 0)
      : tls_(asio::ssl::context::tls_server),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), port}) {
    tls_.use_certificate_chain_file((fixtures / "stranger.pem").string());
    tls_.use_private_key_file((fixtures / "stranger-key.pem").string(), asio::ssl::context::pem);
    thread_ = std::thread([this] { run(); });
  }
  ~Stranger() {
    // Closing alone does not wake an accept blocked in another thread; the
    // shutdown does, and the acceptor closes once that thread is done with it.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t received() const { return received_; }

 private:
  // Gives each connection a thread of its own, so a client that stays connected does not keep the
  // next from being accepted. An error from accept ends the loop, which is how the destructor's
  // shutdown stops it.
  void run() {
    for (;;) {
      asio::ip::tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      if (error) return;
      std::thread([this, socket = std::move(socket)]() mutable {
        serve(std::move(socket));
      }).detach();
    }
  }
  void serve(asio::ip::tcp::socket socket) {
    timeval timeout{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
    boost::system::error_code error;
    stream.handshake(asio::ssl::stream_base::server, error);
    // A client that rejects the leaf during the handshake ends here and adds nothing to the count.
    if (error) return;
    char buffer[4096];
    for (;;) {
      const std::size_t count = stream.read_some(asio::buffer(buffer), error);
      // Added before the error is looked at, so bytes delivered together with an error would still
      // count. These are decrypted bytes, not the size of the TLS records.
      received_ += count;
      if (error) return;
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  // Atomic because the connection threads add to it while the control port reads it.
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

}  // namespace

// Exits with 2 for unusable arguments, 1 when setting up or serving throws, and 0 after an orderly
// stop. The servers' handlers refer to `authority`, so it is declared before them and outlives
// them.
int main(int argc, char** argv) {
  const auto arguments = zivora::testing::standin_arguments(argc, argv, "zivora_central_standin");
  if (!arguments) return 2;
  const std::filesystem::path& fixtures = arguments->fixtures;
  const std::uint16_t port = arguments->port;
  try {
    // The contract schema of the source tree, as a development run reads it.
    program::settle_program("", false);
    const zivora::testing::StopSignals stop;

    std::optional<std::uint16_t> platform_port;
    bool platform_stranger = false;
    // Reads options in pairs of name and value, so a last name without its value is ignored.
    // "--platform-leaf stranger" has an effect only together with "--platform-port".
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string option = argv[i];
      if (option == "--platform-port") platform_port = std::uint16_t(std::atoi(argv[i + 1]));
      if (option == "--platform-leaf") platform_stranger = std::string(argv[i + 1]) == "stranger";
    }

    Authority authority(fixtures);
    http::ServerOptions options;
    options.port = port;
    options.tls = http::TlsIdentity{read_file_bytes(fixtures / "leaf.pem"),
                                    read_file_bytes(fixtures / "leaf-key.pem")};
    http::Server main_server(options,
                             [&](http::Request& q, http::Response& r) { authority.handle(q, r); });
    Stranger stranger(fixtures);
    std::optional<http::Server> platform_server;
    std::optional<Stranger> platform_stranger_server;
    // Stays 0 without "--platform-port"; the platform origin handed to attach_field then ends in
    // ":0".
    std::uint16_t platform_bound = 0;
    if (platform_port && platform_stranger) {
      platform_stranger_server.emplace(fixtures, *platform_port);
      platform_bound = platform_stranger_server->port();
    } else if (platform_port) {
      http::ServerOptions platform_options;
      platform_options.port = *platform_port;
      platform_options.tls = http::TlsIdentity{read_file_bytes(fixtures / "platform-leaf.pem"),
                                               read_file_bytes(fixtures / "platform-leaf-key.pem")};
      platform_server.emplace(platform_options, [&](http::Request& q, http::Response& r) {
        authority.handle_platform(q, r);
      });
      platform_bound = platform_server->port();
    }
    // Sits between two constraints: the origins need the ports the servers are bound to, and the
    // handlers read field_ without a lock, so it has to be set before the first start().
    authority.attach_field(fixtures, "https://127.0.0.1:" + std::to_string(main_server.port()),
                           "https://127.0.0.1:" + std::to_string(platform_bound));
    http::ServerOptions control_options;
    std::optional<http::Server> control;
    control.emplace(control_options, [&](http::Request& q, http::Response& r) {
      // Answered here rather than in Authority::control because the counters belong to the
      // Stranger objects of this function. "platformReceived" is 0 unless the platform runs with
      // the stranger leaf.
      if (q.path() == "/stranger") {
        const Value answer = {
            {"received", stranger.received()},
            {"platformReceived",
             platform_stranger_server ? platform_stranger_server->received() : 0}};
        return void(r.send(200, {{"Content-Type", "application/json"}}, json::answer_text(answer)));
      }
      authority.control(q, r);
    });
    main_server.start();
    if (platform_server) platform_server->start();
    control->start();
    Value ports = {{"port", main_server.port()},
                   {"strangerPort", stranger.port()},
                   {"controlPort", control->port()}};
    if (platform_port) ports["platformPort"] = platform_bound;
    // Printed after the servers have started and flushed by endl, so a test reading the pipe gets
    // the ports at once and can connect straight away.
    std::cout << ports.dump() << std::endl;
    stop.wait();
    main_server.stop();
    if (platform_server) platform_server->stop();
    control->stop();
  } catch (const std::exception& error) {
    std::cerr << "zivora_central_standin: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
