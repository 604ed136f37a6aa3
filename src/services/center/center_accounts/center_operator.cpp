/*
 * Gives the device its own operator identity, enrols it under a central grant and a local
 * password, and turns password logins into in-memory sessions that authorize commands.
 * Construction prepares the database, key, identifier and client; restore takes up a saved grant,
 * and login succeeds only once provision has completed. login hands out a token and a CSRF value;
 * authorize needs both, checks the grant and proves the device key with a signed assertion.
 * Enrolment progress lives in the host's saved state, while sessions and login failures are
 * guarded by lock_.
 */
#include "services/center/center_accounts/center_operator.h"

#include <algorithm>
#include <span>

#include "common/json_members.h"
#include "common/random.h"
#include "common/secret_compare.h"
#include "common/utf8.h"
#include "contract/owner_crypto/owner_crypto.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"
#include "contract/transmission_contract/schema.h"
#include "contract/transmission_contract/schema_check.h"

namespace zivora::accounts {

namespace {

using contract::Fault;
using contract::json_equal;
using contract::require;
using json::Value;

// One row per device identifier, inserted as the last step of enrol; its presence is what counts
// as enrolled.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS operator_profile(id TEXT PRIMARY KEY,user_id TEXT NOT NULL,"
    "grant_id TEXT NOT NULL,salt BLOB NOT NULL,verifier BLOB NOT NULL)";
constexpr std::size_t kPasswordMin = 12;
constexpr std::size_t kPasswordMax = 128;
constexpr std::size_t kSaltBytes = 32;
// Derives a throw-away verifier when no operator is enrolled, so that such
// an attempt costs what a wrong password costs.
constexpr std::uint8_t kDummySalt[19] = {'z', 'i', 'v', 'o', 'r', 'a', '-', 'o', 'p', 'e',
                                         'r', 'a', 't', 'o', 'r', '-', 's', 'a', 'l'};

// Neither absent, null nor an empty object, list or text.
bool present(const Value& value) {
  if (value.is_null()) return false;
  if (value.is_structured()) return !value.empty();
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  // Numbers and booleans count as present whatever their value, so 0 and false pass.
  return true;
}

}  // namespace

CenterOperator::CenterOperator(OperatorHost& native, Source clock)
    : native_(native), clock_(std::move(clock)) {
  const std::filesystem::path root = native_.root();
  dbfile_ = root / "operator-local.sqlite";
  db([](sqlite::Connection& connection) { connection.exec(kSchema); });
  key_ =
      std::make_shared<const contract::DeviceKey>(root / "operator-key.json", native_.protector());
  // The identifier keys the profile row and the cookie name, so it has to survive restarts: a new
  // one would leave an existing enrolment unfound.
  const Value stored = native_.state_value("operatorDeviceId");
  if (stored.is_string() && !stored.get_ref<const std::string&>().empty()) {
    device_ = stored.get<std::string>();
  } else {
    device_ = "operator-" + contract::uid();
    native_.update_state({{"operatorDeviceId", device_}});
  }
  cookie_name_ = "zivora_operator_" + contract::digest(device_).substr(0, 12);
  const Value profile = native_.profile();
  authority::CentralClient& host = native_.client();
  // Built before access_, which is given a reference to it; as the earlier member it is also
  // destroyed later.
  client_ = std::make_unique<authority::CentralClient>(
      profile.at("authorityOrigin").get<std::string>(), host.ca(),
      profile.at("tlsSpkiSha256DER").get<std::string>(), profile.at("authorityPublicKey"), device_,
      key_, device_, host.system_tls());
  access_ = std::make_unique<AuthorityAccess>(*client_, profile.at("scope"), nullptr, "operator");
}

void CenterOperator::restore() {
  const Value document = native_.state_value("operatorGrant");
  // Without a saved grant there is nothing to accept, and last_error_ stays as it was.
  if (!present(document)) return;
  try {
    access_->accept(document);
    set_last_error(std::nullopt);
  } catch (const Fault& fault) {
    // Recorded before a renewal is tried, so a renewal that throws leaves GRANT_EXPIRED on show.
    // The handler below does not catch that exception, because handlers of one try block do not
    // cover each other.
    set_last_error(fault.code());
    if (fault.code() != "GRANT_EXPIRED" || !access_->clock()->ready()) return;
    // A failure from here on reaches the caller; a renewed grant already
    // stored stays stored.
    const Value renewed = client_->renew(document).at("grant");
    native_.update_state({{"operatorGrant", renewed}});
    access_->accept(renewed);
    set_last_error(std::nullopt);
  } catch (const std::exception&) {
    // Other exceptions bring no fault code, so a fixed one is recorded and restore returns
    // normally.
    set_last_error("OPERATOR_UNAVAILABLE");
  }
}

void CenterOperator::invalidate() {
  // Sessions are not erased here: each keeps the generation it was opened in, and valid refuses
  // one that differs. A session from generation 0 is dead as soon as the counter reads 1. The
  // counter is atomic, so this does not wait for lock_.
  ++generation_;
  access_->invalidate();
}

std::optional<CenterOperator::Profile> CenterOperator::profile() const {
  return db([this](sqlite::Connection& connection) -> std::optional<Profile> {
    const auto row = connection.query_one(
        "SELECT id,user_id,grant_id,salt,verifier FROM operator_profile WHERE id=?", device_);
    if (!row) return std::nullopt;
    return Profile{row->get<std::string>(0), row->get<std::string>(1), row->get<std::string>(2),
                   row->get<sqlite::Blob>(3), row->get<sqlite::Blob>(4)};
  });
}

Value CenterOperator::pending(const std::string& name, const Value& fields) {
  Value records = native_.state_value("operatorPending");
  if (!records.is_object()) records = Value::object();
  // A saved record wins and the given fields are ignored, even if they have changed since. A
  // caller that needs a new operation has to replace or remove the old record first, as enrol does
  // for an expired pairing.
  if (records.contains(name)) return records.at(name);
  const Value record = native_.mutation(fields);
  records[name] = record;
  // On disk before the request goes out, so that a retry is the same
  // operation for the central authority.
  native_.update_state({{"operatorPending", records}});
  return record;
}

Value CenterOperator::pair_fields() const {
  const Value profile = native_.profile();
  // The epoch comes from the Center's control grant, since the operator holds no grant of its own
  // while it asks for a pairing.
  const Value control = native_.control().grant();
  return {{"scope", profile.at("scope")},
          {"center_epoch", control.at("payload").at("center_epoch")},
          {"requester_key", key_->public_record()},
          {"device_id", device_},
          {"purpose", "operator"},
          {"identity_binding_id", nullptr},
          {"table_ids", profile.at("tableIds")},
          {"permissions", Value::array({"broadcast.view", "broadcast.tables.select",
                                        "broadcast.layout.control", "broadcast.replay.control"})}};
}

Value CenterOperator::provision(const Value& body) {
  const Value password = json::member_or_null(body, "new_password");
  // Anything but text counts as length 0 and fails the range check. Both bounds are inclusive: 11
  // characters are refused, 12 and 128 pass, 129 are refused.
  const std::size_t length =
      password.is_string() ? character_count(password.get_ref<const std::string&>()) : 0;
  require(length >= kPasswordMin && length <= kPasswordMax, 422, "INVALID_ARGUMENT",
          "Elige una contraseña local de 12 a 128 caracteres");
  native_.require_human();
  const auto owner = native_.owner_session();
  require(owner.has_value(), 401, "LOGIN_REQUIRED", "Conecta primero la cuenta del propietario");
  {
    // Held through the whole enrolment, including its calls to the central authority, so logins,
    // status, logout and authorizations wait until it ends.
    platform::LockGuard hold(lock_);
    enrol(password.get<std::string>(), *owner);
  }
  return {{"enrolled", true}, {"operatorId", device_}};
}

void CenterOperator::enrol(const std::string& password, const authority::OwnerSession& owner) {
  // The row is written last, so finding one means an earlier enrolment finished; its password is
  // not replaced.
  require(!profile(), 409, "ALREADY_ENROLLED", "La contraseña local ya existe y se conserva");
  const Value saved = native_.state_value("operatorPending");
  const Value redeem_saved = json::member_or_null(saved, "redeem");

  // A saved redeem without a grant means the request may have gone out and its answer been lost.
  // The authority is asked for the outcome of that operation before anything is sent again.
  if (!present(native_.state_value("operatorGrant")) && !redeem_saved.is_null()) {
    try {
      const Value answer =
          client_->call("POST", "/operations/recover",
                        Value{{"target_operation_id", redeem_saved.at("operation_id")},
                              {"instance_id", nullptr}});
      const Value credential = json::member_or_null(answer, "usable_credential");
      require(json::member_or_null(answer, "status") == "active" && present(credential), 403,
              "RECOVERY_REQUIRED", "El permiso anterior del operador requiere revisión");
      // Accepted before it is saved: if the credential is refused, the pending records remain for
      // the next attempt.
      access_->accept(credential);
      native_.update_state({{"operatorGrant", credential}, {"operatorPending", Value::object()}});
    } catch (const Fault& fault) {
      // The authority does not know the redeem: run the steps again with the
      // saved operations.
      if (fault.code() != "UNAUTHENTICATED" && fault.code() != "NOT_FOUND" &&
          fault.code() != "OPERATION_NOT_FOUND")
        throw;
    }
  }

  // Read again because the recovery above may just have stored a grant. With one in hand,
  // candidate, pairing and redeem are all skipped and only the password remains to be set.
  const Value stored = native_.state_value("operatorGrant");
  if (present(stored)) {
    access_->accept(stored);
  } else {
    const Value profile = native_.profile();
    const Value self_fields = {{"scope", profile.at("scope")},
                               {"device_id", device_},
                               {"requester_key", key_->public_record()}};
    const Value approval = native_.state_value("operatorApproval");
    // An approval expiring at 1000 already counts as expired when the control clock reads 1000.
    if (!approval.is_null() &&
        native_.control().clock()->now() >= approval.at("expires_at").get<double>()) {
      Value self = native_.mutation(self_fields);
      // Replaces the starting revision that mutation puts in with the one the last approval
      // carried.
      self["expected_revision"] = approval.at("revision");
      // Replaces all pending records, so a pair or redeem saved under the expired approval goes
      // too. The pending call that follows finds this self record and sends it unchanged.
      native_.update_state({{"operatorPending", Value{{"self", self}}}});
    }

    const Value self = pending("self", self_fields);
    const Value candidate =
        client_->owner_call("POST", "/qa-native/v1/operator-candidates/self", self, owner);
    require(json::member_or_null(candidate, "status") == "approved" &&
                json::member_or_null(candidate, "device_id") == device_ &&
                json::member_or_null(candidate, "requester_key_id") == key_->kid(),
            403, "SCOPE_MISMATCH", "El candidato no corresponde a este operador");
    // Kept for a later attempt, which reads its expiry and revision to decide whether to ask for a
    // new approval.
    native_.update_state({{"operatorApproval", candidate}});

    Value pair = pending("pair", pair_fields());
    Value pairing = native_.client().owner_call("POST", "/pairings", pair, owner);
    // A repeated pair operation can bring back a pairing that has run out meanwhile. Its record is
    // dropped together with the redeem, which names the old pairing, and one new pairing is
    // requested; the self record stays.
    if (pairing.at("expires_at").get<double>() <= native_.control().clock()->now()) {
      Value records = native_.state_value("operatorPending");
      if (!records.is_object()) records = Value::object();
      records.erase("pair");
      records.erase("redeem");
      native_.update_state({{"operatorPending", records}});
      pair = pending("pair", pair_fields());
      pairing = native_.client().owner_call("POST", "/pairings", pair, owner);
    }

    // Once saved, this is the record the recovery step at the top looks up if the answer never
    // arrives.
    const Value redeem = pending("redeem", {{"pairing_id", pairing.at("pairing_id")},
                                            {"pairing_code", pairing.at("pairing_code")},
                                            {"device_id", device_},
                                            {"requester_key_id", key_->kid()}});
    const Value receipt = client_->call("POST", "/pairings/redeem", redeem);
    const Value grant = receipt.at("grant");
    // The grant's user is compared on its verified payload before the grant
    // is held, so that a foreign grant never becomes the operator's.
    const Value payload =
        contract::verify(grant, client_->central_public(), "zivora.central-access.v1");
    require(json_equal(json::member_or_null(json::member_or_null(payload, "subject"), "user_id"),
                       json::member_or_null(candidate, "candidate_user_id")),
            403, "SCOPE_MISMATCH", "Identidad de operador ajena");
    access_->accept(grant);
    // One update stores the grant and clears the pending records, so the saved state does not show
    // a finished redeem as still open.
    native_.update_state({{"operatorGrant", grant}, {"operatorPending", Value::object()}});
  }

  // Besides proving that the grant allows viewing, the payload supplies the user and grant
  // identifiers that login later compares with the row.
  const Value payload = access_->check("broadcast.view");
  const std::vector<std::uint8_t> salt = owner_crypto::random_salt(kSaltBytes);
  const sqlite::Blob verifier = owner_crypto::password_verifier(password, salt);
  db([&](sqlite::Connection& connection) {
    connection.execute("INSERT INTO operator_profile VALUES(?,?,?,?,?)", device_,
                       payload.at("subject").at("user_id").get<std::string>(),
                       payload.at("grant_id").get<std::string>(), salt, verifier);
  });
}

std::pair<std::string, Value> CenterOperator::login(const Value& password) {
  // Overlong or non-text input is refused before the lock and the costly derivation. The minimum
  // length is not tested here; a short password simply fails the comparison.
  const bool fits = password.is_string() &&
                    character_count(password.get_ref<const std::string&>()) <= kPasswordMax;
  require(fits, 401, "UNAUTHENTICATED", "Contraseña local incorrecta");
  platform::LockGuard hold(lock_);
  const double now = clock_();
  // At 1000, failures from 700 or earlier are forgotten and one from 701 still counts.
  std::erase_if(failures_, [now](double at) { return at <= now - kFailureWindow; });
  // After five recent failures even the right password is refused until the oldest leaves the
  // window. A successful login does not clear the list.
  require(failures_.size() < kFailureLimit, 429, "RATE_LIMITED",
          "Espera cinco minutos antes de intentar de nuevo");

  const std::optional<Profile> row = profile();
  const std::string& text = password.get_ref<const std::string&>();
  const sqlite::Blob computed =
      row ? owner_crypto::password_verifier(text, row->salt)
          : owner_crypto::password_verifier(text, std::span<const std::uint8_t>(kDummySalt));
  if (!row || !owner_crypto::same_bytes(computed, row->verifier)) {
    // Only a failed password comparison is counted; the refusals further down leave the list
    // alone.
    failures_.push_back(now);
    throw Fault(401, "UNAUTHENTICATED", "Contraseña local incorrecta");
  }

  const Value payload = access_->check("broadcast.view");
  // The password was set for one user and one grant, so a different grant held since then does not
  // open a session.
  require(json_equal(payload.at("subject").at("user_id"), row->user_id) &&
              json_equal(payload.at("grant_id"), row->grant_id),
          403, "SCOPE_MISMATCH", "El perfil del operador cambió");

  std::string token = random_token(32);
  std::string csrf = random_token(32);
  // Sessions past their idle or age limit give up their slots before the count. With eight left, a
  // further login is refused rather than pushing out an older session.
  std::erase_if(sessions_, [now](const auto& entry) {
    return !(now - entry.second.activity < kIdle && now - entry.second.started < kSessionAge);
  });
  require(sessions_.size() < kSessionLimit, 429, "RATE_LIMITED", "Demasiadas sesiones locales");
  // Only the digest of the token is kept as the key; the token itself goes back to the caller, and
  // later calls digest theirs to find the entry.
  sessions_[contract::digest(token)] =
      Session{"operator-login-" + contract::uid(), csrf, now, now, generation_.load()};
  Value answer = {{"authenticated", true},
                  {"csrf", std::move(csrf)},
                  {"operatorId", device_},
                  {"expiresIn", int(kIdle)}};
  return {std::move(token), std::move(answer)};
}

// Limits are exclusive: with activity at 100, a session is valid at 999 and over at 1000. A
// reading earlier than a stored time gives a negative difference and is refused as well.
bool CenterOperator::valid(const Session& session, double now) const {
  return session.generation == generation_ && now - session.activity >= 0 &&
         now - session.activity < kIdle && now - session.started >= 0 &&
         now - session.started < kSessionAge;
}

Value CenterOperator::logout(std::string_view token) {
  platform::LockGuard hold(lock_);
  // Erasing an unknown digest does nothing, so a repeated logout gets the same answer.
  sessions_.erase(contract::digest(token));
  return {{"authenticated", false}};
}

Value CenterOperator::status(std::string_view token) {
  platform::LockGuard hold(lock_);
  const double now = clock_();
  const auto found = sessions_.find(contract::digest(token));
  // Looking at the status does not refresh activity, so polling it does not keep an idle session
  // alive.
  const bool ok = found != sessions_.end() && valid(found->second, now);
  Value record = public_record();
  record["authenticated"] = ok;
  record["csrf"] = ok ? found->second.csrf : std::string();
  return record;
}

Value CenterOperator::public_record() const {
  const auto error = last_error();
  return {{"enabled", true},
          {"enrolled", profile().has_value()},
          {"operatorId", device_},
          {"ready", access_->public_record().at("connected")},
          {"error", error ? Value(*error) : Value()}};
}

Value CenterOperator::authorize(std::string_view token, std::string_view csrf,
                                const std::string& permission,
                                const std::optional<TableBinding>& table) {
  platform::LockGuard hold(lock_);
  const auto found = sessions_.find(contract::digest(token));
  const double now = clock_();
  // The lookup is tested first because the later tests dereference the entry. A missing session,
  // an expired one and a wrong CSRF value all give the same fault.
  require(found != sessions_.end() && valid(found->second, now) &&
              constant_time_equals(found->second.csrf, csrf),
          401, "LOGIN_REQUIRED", "Inicia sesión con la contraseña local del operador");
  Session& session = found->second;

  const Value payload = access_->check(permission, table);
  const std::string nonce = contract::b64(random_bytes(32));
  // Assertion times come from the grant holder's clock, while session ages use clock_; the two
  // must not be mixed.
  const auto issued = static_cast<std::int64_t>(access_->clock()->now());
  const auto bridge = native_.bridge();
  const Value scope = native_.profile().at("scope");
  const Value& grant_expiry = payload.at("expires_at");
  // The assertion never outlives the grant. Issued at 1000, it expires at 1030 if the grant ends
  // then, and at 1060 if the grant ends at 5000.
  const Value expires = grant_expiry.get<double>() < double(issued + kAssertionLife)
                            ? grant_expiry
                            : Value(issued + std::int64_t(kAssertionLife));
  const Value assertion = {
      {"kind", "zivora.operator-login.v1"},
      {"issuer", device_},
      {"audience", "zivora-center:" + scope.at("center_id").get<std::string>()},
      {"scope", scope},
      {"operator_id", device_},
      {"central_user_id", payload.at("subject").at("user_id")},
      {"operator_login_id", session.login_id},
      {"grant_id", payload.at("grant_id")},
      {"grant_revision", payload.at("revision")},
      {"request_id", contract::uid()},
      {"challenge_id", "challenge-" + contract::uid()},
      {"nonce", nonce},
      {"instance_id", bridge ? Value(bridge->first) : Value("operator-instance")},
      {"session_id", bridge ? Value(bridge->second) : Value()},
      {"issued_at", issued},
      {"expires_at", expires}};
  const Value envelope = key_->sign(assertion);
  // Signed with the local key but verified with the key named in the grant, so a grant bound to
  // another key fails here.
  const Value validated =
      contract::verify(envelope, payload.at("subject").at("key"), "zivora.operator-login.v1");
  contract::validate("operator_login_assertion", validated);
  // Set last, so a command refused at any step above does not extend the session.
  session.activity = now;
  return payload;
}

std::optional<std::string> CenterOperator::last_error() const {
  platform::LockGuard hold(error_lock_);
  return last_error_;
}

void CenterOperator::set_last_error(std::optional<std::string> code) {
  // A lock of its own lets errors be reported and read while lock_ is held by a long enrolment.
  platform::LockGuard hold(error_lock_);
  last_error_ = std::move(code);
}

}  // namespace zivora::accounts
