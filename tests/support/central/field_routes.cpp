// The field service and the account platform of the field-pilot profile.
//
// Accounts, all with the password "clave-de-campo-1" (any other: 401
// "LOGIN_FAILED"): "dueno@campo.korvane.test" holds "Club Norte", "Club Sur"
// and "Club Centro", each with the tables "Mesa 1" and "Mesa 2";
// "uno@campo.korvane.test" holds "Club Único" with one table;
// "reloj@campo.korvane.test" gets a second-version session that ends 1000 s
// ahead. The platform's "identity" signs nothing: its assertion is an
// opaque record that the field service's "exchange" looks up. "bootstrap"
// checks the device proof and the session challenge and signs a binding
// for the record's first table (first version), the chosen table or, for
// "center", all of them; it lives 120 s, and the authority learns the
// installation's machine key from it. The token "exchange" hands out is
// also the owner's account session on the authority's "/qa/…" routes, for
// the chosen business with all its tables. Tests alter bootstraps
// through the control route "/state": "bootstrap_changes" (members laid over the payload before
// signing) and "bootstrap_stranger_key" (signed by another key under the approved key id).
#include "support/central/field_routes.h"

#include <openssl/evp.h>

#include <map>
#include <vector>

#include "common/file_bytes.h"
#include "common/openssl_ptr.h"
#include "common/random.h"
#include "contract/identity/base64.h"
#include "contract/identity/verify.h"
#include "contract/transmission_contract/fault.h"

namespace zivora::testing::central {

namespace {

using contract::require;
using json::Value;

// The two prefixes keep the wire versions apart on both servers: first-version calls live under
// kV1, second-version calls under kV2, and what follows the prefix is the route name.
constexpr const char* kV1 = "/api/field-review/";
constexpr const char* kV2 = "/api/zivora-demo/v2/";

// One owner. `id` serves as both actor and owner id in the answers, and `pilots` is a JSON array
// with one record per business, which owner-context sends out whole.
struct Account {
  std::string id;
  std::string email;
  std::string name;
  Value pilots = Value::array();
  // Seconds. Only the second-version login reports it: at desk time 5000 it gives expiresAt 5900,
  // and 6000 for the account set to 1000.
  double session_life = 900;
};

// Signs in one shot with a raw 32-byte private key. Ed25519 takes no separate digest, hence the
// null digest argument, and its signature always has 64 bytes. A key of another length yields a
// null EVP_PKEY and ends in the exception below.
std::string ed25519_sign(const std::string& raw_private, const std::string& message) {
  OpensslPtr<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_private.data()),
      raw_private.size()));
  OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  // The null checks must come first: the short circuit keeps a failed key or context from reaching
  // the OpenSSL calls.
  if (!key || !context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("ed25519 signing failed");
  }
  return signature;
}

// State moves through the maps in call order: login fills sessions_, "identity" turns a session
// into an assertion, "challenge" stores the installation's data, "exchange" consumes both and
// writes tokens_, and "bootstrap" reads the token's record. Methods that touch those maps take
// desk_.mutex themselves; pilot_of and account_of take no lock, so "exchange" can call them while
// holding it.
class Routes : public FieldRoutes {
 public:
  Routes(Desk& desk, const std::filesystem::path& fixtures, std::string authority_origin,
         std::string platform_origin)
      : desk_(desk),
        authority_origin_(std::move(authority_origin)),
        platform_origin_(std::move(platform_origin)) {
    const Value key = json::parse_strict(read_file_bytes(fixtures / "field-key.json"));
    key_id_ = key.at("keyId").get<std::string>();
    // The file holds the key as base64, while ed25519_sign needs the raw bytes.
    private_key_ = *identity::decode_strict_base64(key.at("private").get<std::string>());
    add("dueno@campo.korvane.test", "Dueño de Campo", {"Club Norte", "Club Sur", "Club Centro"}, 2);
    add("uno@campo.korvane.test", "Dueña Única", {"Club Único"}, 1);
    // add returns the stored account, so this assignment changes the entry in accounts_ and not a
    // copy.
    add("reloj@campo.korvane.test", "Reloj Adelantado", {"Club Reloj"}, 1).session_life = 1000;
  }

  // Login is answered before signed_in because the caller has no session yet; every later route
  // needs one. An unknown route therefore gives 401 without a session and 404 only with one.
  FieldAnswer platform(const http::Request& request) override {
    require(request.method() == "POST", 405, "METHOD", "Solo POST");
    const std::string& path = request.path();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    const bool v2 = path.rfind(kV2, 0) == 0;
    require(v2 || path.rfind(kV1, 0) == 0, 404, "NOT_FOUND", "Ruta desconocida");
    // For example, "/api/zivora-demo/v2/identity" leaves "identity".
    const std::string route = path.substr(std::string(v2 ? kV2 : kV1).size());
    const Value body = json::parse_strict(request.body());
    // The first version carries its session in a cookie, which browsers attach on their own, so
    // the Origin header must match as well. The second version uses a bearer token and skips this
    // check.
    if (!v2) {
      require(request.header("Origin") == platform_origin_, 403, "ORIGIN", "Origen rechazado");
    }
    // The login route has a different name in each version. The other version's name is not
    // recognised here and falls through to the session check.
    if (route == (v2 ? "setup-login" : "login")) return login(body, v2);
    const Account& account = signed_in(request, v2);
    if (route == "owner-context") {
      return {Value{{"actor", {{"id", account.id}}},
                    {"profile", kFieldProfileId},
                    {"pilots", account.pilots}},
              {}};
    }
    if (route == "identity") {
      // Looking the pilot up within the account's own list refuses another owner's pilot with 403
      // before any assertion is stored.
      const Value& pilot = pilot_of(account, body.at("pilotId").get<std::string>());
      const std::string assertion = random_token();
      std::lock_guard lock(desk_.mutex);
      // The version is recorded so that "exchange" can refuse an assertion obtained through the
      // other version. The challenge is kept as the caller sent it; "exchange" reads its
      // challengeId.
      assertions_[assertion] = {{"actorId", account.id},
                                {"pilotId", pilot.at("pilotId")},
                                {"challenge", body.at("challenge")},
                                {"version", v2 ? 2 : 1}};
      return {Value{{"assertion", assertion}, {"pilotId", pilot.at("pilotId")}}, {}};
    }
    throw contract::Fault(404, "NOT_FOUND", "Ruta desconocida");
  }

  std::optional<FieldAnswer> field(const http::Request& request) override {
    const std::string& path = request.path();
    const bool v2 = path.rfind(kV2, 0) == 0;
    // nullopt means the path is not a field service path and leaves the request to the caller.
    // Once a prefix matches, the request is handled here to the end, and an unknown name is a 404
    // fault.
    if (!v2 && path.rfind(kV1, 0) != 0) return std::nullopt;
    require(request.method() == "POST", 405, "METHOD", "Solo POST");
    const std::string route = path.substr(std::string(v2 ? kV2 : kV1).size());
    const Value body = json::parse_strict(request.body());
    if (route == "challenge") {
      const std::string id = uuid4();
      std::lock_guard lock(desk_.mutex);
      // The whole body is kept because "exchange" later takes installationId and machineKeyId from
      // it.
      challenges_[id] = body;
      return FieldAnswer{Value{{"challengeId", id}, {"nonce", random_token()}}, {}};
    }
    if (route == "exchange") return exchange(body, v2);
    if (route == "bootstrap") return bootstrap(request, body, v2);
    throw contract::Fault(404, "NOT_FOUND", "Ruta desconocida");
  }

 private:
  // Creates an account with fresh ids for each business and table, so ids differ from run to run
  // and tests must read them from the answers. `tables` must be at least 1, since a first-version
  // bootstrap takes the first table.
  Account& add(const std::string& email, const std::string& name,
               const std::vector<std::string>& businesses, int tables) {
    Account account{uuid4(), email, name};
    for (const std::string& business : businesses) {
      Value table_list = Value::array();
      for (int i = 1; i <= tables; ++i) {
        table_list.push_back({{"tableId", uuid4()}, {"name", "Mesa " + std::to_string(i)}});
      }
      account.pilots.push_back({{"pilotId", uuid4()},
                                {"ownerId", account.id},
                                {"profile", kFieldProfileId},
                                {"businessId", uuid4()},
                                {"branchId", uuid4()},
                                {"centerId", uuid4()},
                                {"businessName", business},
                                {"capabilities",
                                 {{"wireVersion", 2},
                                  {"explicitTableSelection", true},
                                  {"compatibilityReviewed", true}}},
                                {"tables", std::move(table_list)}});
    }
    // The assignment yields the map's own element, so the returned reference outlives the local
    // account. Adding further accounts does not move it, as std::map keeps its elements in place.
    return accounts_[email] = std::move(account);
  }

  FieldAnswer login(const Value& body, bool v2) {
    const auto found = accounts_.find(body.value("email", std::string()));
    // An unknown address and a wrong password get the same answer, and a missing member counts as
    // an empty string.
    require(found != accounts_.end() && body.value("password", std::string()) == kFieldPassword,
            401, "LOGIN_FAILED", "Correo o contraseña incorrectos");
    const Account& account = found->second;
    const std::string token = random_token();
    std::lock_guard lock(desk_.mutex);
    // The session keeps the email, the key of accounts_, so signed_in can go straight to the
    // account.
    sessions_[token] = account.email;
    const Value actor = {{"id", account.id}, {"email", account.email}, {"name", account.name}};
    if (v2) {
      // The cast drops the fraction: 5000.7 + 900 is reported as 5900.
      return {Value{{"actor", actor},
                    {"token", token},
                    {"challenge", random_token()},
                    {"expiresAt", std::int64_t(desk_.now() + account.session_life)}},
              {}};
    }
    // The first version splits the login in two: the token travels in the cookie and this value,
    // 64 hexadecimal digits, in the body. Later calls must send both.
    const std::string csrf = hex(random_bytes(32));
    csrf_[token] = csrf;
    return {
        Value{{"actor", actor}, {"csrf", csrf}},
        http::Headers{{"Set-Cookie", "korvane_session=" + token + "; Path=/; HttpOnly; Secure"}}};
  }

  // Finds the account behind a request's session. The reference stays valid after the lock is
  // released because accounts_ no longer changes. A missing or differently shaped header leaves
  // the token empty, and the lookup then decides.
  const Account& signed_in(const http::Request& request, bool v2) {
    std::string token;
    if (v2) {
      const std::string authorization = request.header("Authorization");
      if (authorization.rfind("Bearer ", 0) == 0) token = authorization.substr(7);
    } else {
      const std::string cookie = request.header("Cookie");
      // 16 is the length of "korvane_session=". All that follows is taken as the token, so the
      // header must hold this cookie alone.
      if (cookie.rfind("korvane_session=", 0) == 0) token = cookie.substr(16);
    }
    std::lock_guard lock(desk_.mutex);
    const auto session = sessions_.find(token);
    require(session != sessions_.end(), 401, "SESSION_EXPIRED", "Sesión vencida");
    if (!v2) {
      require(csrf_[token] == request.header("X-CSRF-Token"), 403, "CSRF", "CSRF rechazado");
    }
    return accounts_.at(session->second);
  }

  // Returns a reference into the account's own list, so the account must outlive its use.
  static const Value& pilot_of(const Account& account, const std::string& pilot_id) {
    for (const Value& pilot : account.pilots) {
      if (pilot.at("pilotId") == pilot_id) return pilot;
    }
    throw contract::Fault(403, "PILOT", "Piloto ajeno");
  }

  // Trades an assertion for a field token. Assertion and challenge each work once, and the lock is
  // held throughout, so two simultaneous calls cannot both spend the same one.
  FieldAnswer exchange(const Value& body, bool v2) {
    std::lock_guard lock(desk_.mutex);
    const auto assertion = assertions_.find(body.value("assertion", std::string()));
    require(assertion != assertions_.end(), 401, "ASSERTION", "Aserción desconocida");
    // Copied because the erase below invalidates the iterator.
    const Value record = assertion->second;
    // Erased before the remaining checks, so a refused attempt also spends the assertion: sent to
    // the wrong version it gives 409, and a retry gives 401.
    assertions_.erase(assertion);
    require(record.at("version") == (v2 ? 2 : 1), 409, "VERSION", "Versión ajena");
    const std::string challenge_id = record.at("challenge").value("challengeId", std::string());
    const auto challenge = challenges_.find(challenge_id);
    require(challenge != challenges_.end(), 401, "CHALLENGE", "Desafío desconocido");
    const std::string token = random_token();
    const std::string session_challenge = hex(random_bytes(32));
    // Ten minutes, in whole seconds: desk time 5000.7 gives 5600.
    const auto expires = std::int64_t(desk_.now()) + 600;
    // These members are what "bootstrap" compares the device's request with. The machine key and
    // installation come from the stored challenge, not from the exchange body.
    tokens_[token] = {{"actorId", record.at("actorId")},
                      {"pilotId", record.at("pilotId")},
                      {"installationId", challenge->second.at("installationId")},
                      {"machineKeyId", challenge->second.at("machineKeyId")},
                      {"challenge", session_challenge}};
    // Erased only now, since the token record above still reads from it.
    challenges_.erase(challenge);
    // The field token is also its owner's account session on the authority:
    // a bearer on "/qa/…", and with its challenge as CSRF on owner calls.
    // It acts for the business chosen, with all its tables.
    const Account& owner = account_of(record.at("actorId").get<std::string>());
    const Value& pilot = pilot_of(owner, record.at("pilotId").get<std::string>());
    Value table_ids = Value::array();
    for (const Value& table : pilot.at("tables")) table_ids.push_back(table.at("tableId"));
    Value& sessions = desk_.ledger["sessions"];
    // The ledger may not have this member yet; indexing it then gives null, which is made an
    // object before use.
    if (!sessions.is_object()) sessions = Value::object();
    sessions[token] = {{"csrf", session_challenge},
                       {"email", owner.email},
                       {"user_id", owner.id},
                       {"scope",
                        {{"business_id", pilot.at("businessId")},
                         {"branch_id", pilot.at("branchId")},
                         {"center_id", pilot.at("centerId")}}},
                       {"ownerId", owner.id},
                       {"tableIds", std::move(table_ids)}};
    return {Value{{"actorId", record.at("actorId")},
                  {"token", token},
                  {"challenge", session_challenge},
                  {"expiresAt", expires}},
            {}};
  }

  // Checks run from the token to the device proof, then to the request's agreement with the token,
  // and only then to the tables. The token is not consumed, so one exchange can serve several
  // bootstraps.
  FieldAnswer bootstrap(const http::Request& request, const Value& body, bool v2) {
    const std::string authorization = request.header("Authorization");
    // These are copies taken under the lock, so that verification and signing can run without it.
    Value session;
    Value changes = Value::object();
    bool stranger_key = false;
    double now = 0;
    {
      std::lock_guard lock(desk_.mutex);
      const auto found = tokens_.find(
          authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7) : std::string());
      require(found != tokens_.end(), 401, "UNAUTHENTICATED", "Autorización de campo requerida");
      session = found->second;
      changes = desk_.state.value("bootstrap_changes", Value::object());
      stranger_key = desk_.state.value("bootstrap_stranger_key", false);
      now = desk_.now();
    }
    const Value& device_request = body.at("request");
    // Any exception in here, a missing or malformed proof included, becomes the same 401.
    try {
      identity::verify_machine(device_request.at("server"), identity::canonical(device_request),
                               body.at("proof").get<std::string>());
    } catch (const std::exception&) {
      throw contract::Fault(401, "INVALID_PROOF", "Prueba del equipo rechazada");
    }
    // The proof covers only the request itself; this ties it to the token's exchange. A request
    // signed for an earlier session challenge fails here.
    require(device_request.at("sessionChallenge") == session.at("challenge") &&
                device_request.at("installationId") == session.at("installationId") &&
                device_request.at("machineKeyId") == session.at("machineKeyId"),
            403, "SCOPE_MISMATCH", "Solicitud ajena a la autorización");
    const Account& account = account_of(session.at("actorId").get<std::string>());
    const Value& pilot = pilot_of(account, session.at("pilotId").get<std::string>());
    // The business comes from the token's record; the request's selection only has to agree with
    // it.
    require(device_request.at("pilotSelection").at("businessId") == pilot.at("businessId"), 403,
            "SCOPE_MISMATCH", "Negocio ajeno");
    {
      // The authority knows the machine key of every installation it binds:
      // it names it in the mapping challenges of that installation.
      std::lock_guard lock(desk_.mutex);
      Value& machines = desk_.ledger["machine_keys"];
      if (!machines.is_object()) machines = Value::object();
      // Written before the table is chosen, so the key stays on record even if the request is then
      // refused with INVALID_TABLE.
      machines[session.at("installationId").get<std::string>()] = session.at("machineKeyId");
    }

    Value tables = Value::array({pilot.at("tables").at(0)});
    if (v2) {
      const std::string purpose = device_request.at("purpose").get<std::string>();
      // Any purpose other than "center" needs selectedTableId to name a table of this business.
      // Choosing the id of "Mesa 2" leaves a list of that one table; an id from elsewhere leaves
      // it empty and gives 422.
      if (purpose == "center") {
        tables = pilot.at("tables");
      } else {
        tables = Value::array();
        for (const Value& table : pilot.at("tables")) {
          if (table.at("tableId") == device_request.at("selectedTableId")) tables.push_back(table);
        }
        require(!tables.empty(), 422, "INVALID_TABLE", "Mesa ajena");
      }
    }
    Value table_ids = Value::array();
    for (const Value& table : tables) table_ids.push_back(table.at("tableId"));
    // Both times derive from the one clock reading above: 5000.7 gives issuedAt 5000 and expiresAt
    // 5120.
    const auto issued = std::int64_t(now);
    // `kind` is the same in both versions; `schema` tells them apart. Both origins are the
    // authority's because the field service answers there too.
    Value payload = {
        {"schema", v2 ? 2 : 1},
        {"kind", "zivora.field-pilot.bootstrap.v1"},
        {"audience", "korvane-zivora-field-installer"},
        {"product", "korvane.rur"},
        {"profile", kFieldProfileId},
        {"bootstrapId", uuid4()},
        {"requestId", device_request.at("requestId")},
        {"requestNonce", device_request.at("requestNonce")},
        {"installationId", device_request.at("installationId")},
        {"machineKeyId", device_request.at("machineKeyId")},
        {"actorId", account.id},
        {"ownerId", account.id},
        {"scope",
         {{"business_id", pilot.at("businessId")},
          {"branch_id", pilot.at("branchId")},
          {"center_id", pilot.at("centerId")}}},
        {"tableIds", table_ids},
        {"origins", {{"commercial", authority_origin_}, {"authority", authority_origin_}}},
        {"authorityPublicKey", desk_.key.public_record()},
        {"revision", 1},
        {"epoch", 1},
        {"issuedAt", issued},
        {"expiresAt", issued + 120}};
    // selectedTableId is read with at(), so a second-version request must carry the member even
    // when its purpose is "center".
    if (v2) {
      payload["tables"] = tables;
      payload["pilotId"] = pilot.at("pilotId");
      payload["purpose"] = device_request.at("purpose");
      payload["selectedTableId"] = device_request.at("selectedTableId");
    }
    // Must come after all members are set and before signing: a test can then replace any of them,
    // say expiresAt, and still get a payload with a valid signature.
    for (const auto& [name, value] : changes.items()) payload[name] = value;
    // The random key replaces only the signer. The answer still names key_id_, so checking the
    // signature with that id's public key fails.
    const std::string signer = stranger_key ? random_bytes(32) : private_key_;
    // The signature covers the canonical form, so a verifier has to canonicalise the received
    // payload the same way before checking.
    const std::string signature = ed25519_sign(signer, identity::canonical(payload));
    return {Value{{"payload", payload},
                  {"keyId", key_id_},
                  {"signature", identity::base64_encode(signature)}},
            {}};
  }

  // A linear search, because accounts_ is keyed by email while assertions and tokens carry the
  // account id.
  const Account& account_of(const std::string& id) const {
    for (const auto& [email, account] : accounts_) {
      if (account.id == id) return account;
    }
    throw contract::Fault(403, "ACCOUNT", "Cuenta desconocida");
  }

  // Held by reference: the desk must outlive this object.
  Desk& desk_;
  std::string authority_origin_;
  std::string platform_origin_;
  std::string key_id_;
  // Raw key bytes, already decoded from base64.
  std::string private_key_;
  std::map<std::string, Account> accounts_;      // fixed after construction
  // Platform session token to account email, for both versions.
  std::map<std::string, std::string> sessions_;  // guarded by desk_.mutex
  std::map<std::string, std::string> csrf_;      // guarded by desk_.mutex
  // Assertion to its record, from "identity" until the first "exchange" that presents it.
  std::map<std::string, Value> assertions_;      // guarded by desk_.mutex
  std::map<std::string, Value> challenges_;      // guarded by desk_.mutex
  // Field token to the actor, pilot, installation, machine key and session challenge it stands
  // for. It is separate from sessions_, so a platform session does not authorise a bootstrap.
  std::map<std::string, Value> tokens_;          // guarded by desk_.mutex
};

}  // namespace

// `fixtures` must already hold field-key.json, which is read once during construction.
std::unique_ptr<FieldRoutes> field_routes(Desk& desk, const std::filesystem::path& fixtures,
                                          std::string authority_origin,
                                          std::string platform_origin) {
  return std::make_unique<Routes>(desk, fixtures, std::move(authority_origin),
                                  std::move(platform_origin));
}

}  // namespace zivora::testing::central
