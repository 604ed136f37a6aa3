/*
 * Keeps the accepted owner binding in one sealed JSON file and proves it anew at each load.
 * accept() loads the held binding as a floor, checks the device request and the new document, and
 * only then writes the file. load() makes sure the record belongs to this installation and machine
 * before it runs the same document check, and bound_profile() builds on its result. A missing file
 * means that nothing is bound and is no error.
 */
#include "contract/field_owner/field_binding.h"

#include <fstream>
#include <system_error>

#include "common/clock.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/identity_errors.h"
#include "contract/identity/verify.h"
#include "contract/transmission_contract/schema_check.h"
#include "platform/errors.h"

namespace zivora::field_owner {

namespace {

using json::Value;

// Signed at every load to prove that the device key itself is usable here.
constexpr std::string_view kLocalProofLabel = "zivora-field-proof1";
static_assert(kLocalProofLabel.size() == 19);

const Value& stored_member(const Value& object, const char* name) {
  // The result points into `object`, so that value has to outlive the reference.
  if (!object.is_object() || !object.contains(name)) {
    throw InvalidValue(std::string("Falta ") + name + " en la vinculación guardada");
  }
  return object.at(name);
}

std::string read_bounded(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw OsError("No se pudo leer " + path.filename().string());
  std::string bytes;
  // One byte more than the limit is asked for. A file of exactly kMaxBindingFile bytes passes,
  // while a longer one fills the extra byte and is refused without being read to its end.
  bytes.resize(kMaxBindingFile + 1);
  file.read(bytes.data(), std::streamsize(bytes.size()));
  // A file shorter than the buffer sets the end and fail flags but not bad(), so a short read is
  // no error.
  if (file.bad()) throw OsError("No se pudo leer " + path.filename().string());
  bytes.resize(std::size_t(file.gcount()));
  if (bytes.size() > kMaxBindingFile) throw BootstrapError("Vinculación demasiado grande");
  return bytes;
}

}  // namespace

// An empty protector or clock in `options` selects identity::protect or unix_now.
FieldBinding::FieldBinding(const std::filesystem::path& directory, const Value& profile,
                           std::string installation_id,
                           const std::filesystem::path& identity_directory, Options options)
    : path_(directory / "field-binding.json"),
      profile_(profile),
      installation_id_(std::move(installation_id)),
      identity_(identity_directory, options.key_store),
      protector_(options.protector ? std::move(options.protector)
                                   : identity::Protector([](std::string_view value, bool decode) {
                                       return identity::protect(value, decode);
                                     })),
      clock_(options.clock ? std::move(options.clock) : std::function<double()>(unix_now)) {}

Value FieldBinding::approved() const {
  // The bootstrap check looks these names up in its `approved` value. A member missing from the
  // profile throws here, before any document is judged.
  return Value{{"profile", stored_member(profile_, "profileId")},
               {"commercialPublicKeys", stored_member(profile_, "commercialPublicKeys")},
               {"origins",
                {{"commercial", stored_member(profile_, "commercialOrigin")},
                 {"authority", stored_member(profile_, "authorityOrigin")}}},
               {"authorityPublicKey", stored_member(profile_, "authorityPublicKey")}};
}

std::optional<Value> FieldBinding::read() const {
  std::error_code error;
  if (!std::filesystem::exists(path_, error)) return std::nullopt;
  // There are two layers: the outer JSON holds only the "sealed" text, and unsealing that gives
  // the record with document, device and actorId.
  const Value file = json::parse_strict(read_bounded(path_));
  const Value& sealed = stored_member(file, "sealed");
  if (!sealed.is_string()) throw InvalidValue("Vinculación sellada inválida");
  return json::parse_strict(protector_(sealed.get<std::string>(), true));
}

Value FieldBinding::describe_current() const { return identity_.describe(); }

Value FieldBinding::verify_binding(const Value& document, const BootstrapCheck& check) {
  if (document.is_object() && document.contains("payload") && !document.at("payload").is_object()) {
    throw InvalidValue("Vinculación sin contenido");
  }
  // A JSON null gets past this test and goes to the first-version check, which refuses it because
  // it is not an object.
  if (!document.is_null() && !document.is_object()) throw InvalidValue("Vinculación inválida");
  const Value schema = document.is_object() && document.contains("payload")
                           ? document.at("payload").value("schema", Value())
                           : Value();
  // Only the number 2 selects the second version. A missing or different schema goes to the
  // first-version check, which accepts nothing but 1.
  if (schema.is_number() && schema == Value(2)) return verify_bootstrap_v2(document, check);
  return verify_bootstrap(document, check);
}

std::optional<Value> FieldBinding::load() const {
  const auto stored = read();
  if (!stored) return std::nullopt;
  const Value& device = stored_member(*stored, "device");
  const Value& request = stored_member(device, "request");
  const Value current = describe_current();
  // Compares the machine described when the request was made with the machine as it is now, so a
  // file copied to another computer is refused.
  if (stored_member(request, "installationId") != Value(installation_id_) ||
      !contract::json_equal(stored_member(request, "server"), current)) {
    throw BootstrapError("La vinculación pertenece a otro equipo. Conserva su identidad.");
  }
  const Value& proof = stored_member(device, "proof");
  if (!proof.is_string()) throw InvalidValue("Prueba de vinculación inválida");
  // The stored proof ties the device key to this very request, and the next line has the key sign
  // afresh. Neither call's result is tested, so a mismatch has to arrive as an exception.
  identity::verify_machine(current, identity::canonical(request), proof.get<std::string>());
  identity::verify_machine(current, kLocalProofLabel, identity_.sign(kLocalProofLabel));

  const Value& document = stored_member(*stored, "document");
  const Value& issued = stored_member(stored_member(document, "payload"), "issuedAt");
  if (!issued.is_number()) throw InvalidValue("Vinculación sin fecha");
  const Value approved_record = approved();
  const Value& actor = stored_member(*stored, "actorId");
  if (!actor.is_string()) throw InvalidValue("Cuenta de vinculación inválida");
  const std::string actor_id = actor.get<std::string>();
  // The document's own issuedAt serves as the current time, so a binding still loads after its
  // signing window of at most 300 has passed. No floor is given, as there is no earlier binding to
  // compare with.
  return verify_binding(document,
                        BootstrapCheck{approved_record, request, actor_id, issued.get<double>()});
}

Value FieldBinding::accept(const Value& document, const Value& device,
                           const std::string& actor_id) const {
  // If the held file fails its checks, the exception ends accept() here and the file stays as it
  // was.
  const auto held = load();
  std::optional<Value> floor;
  if (held) {
    // load() returns only the payload, so the key's name is fetched from the stored document; the
    // renewal rule compares it with the new one.
    floor = *held;
    (*floor)["keyId"] = stored_member(stored_member(*read(), "document"), "keyId");
  }
  const Value& request = stored_member(device, "request");
  if (stored_member(request, "installationId") != Value(installation_id_) ||
      !contract::json_equal(stored_member(request, "server"), describe_current())) {
    throw BootstrapError("El equipo de la vinculación no coincide");
  }
  const Value& proof = stored_member(device, "proof");
  if (!proof.is_string()) throw identity::VerificationError("server_key_mismatch");
  // Proves that the device signed this request before the document is judged against it.
  identity::verify_machine(request.at("server"), identity::canonical(request),
                           proof.get<std::string>());
  const Value approved_record = approved();
  // Unlike load(), this uses the real clock, so a document must be accepted within its signing
  // window.
  Value payload = verify_binding(document, BootstrapCheck{approved_record, request, actor_id,
                                                          clock_(), floor ? &*floor : nullptr});
  // load() reads back exactly these three members. Writing comes after all checks, so a refused
  // document leaves the held binding in place.
  const Value record = {{"document", document}, {"device", device}, {"actorId", actor_id}};
  identity::atomic_json(
      path_, Value{{"sealed", protector_(json::write(record, json::kCompactAscii), false)}});
  return payload;
}

Value FieldBinding::bound_profile() const {
  Value bound = profile_;
  const auto payload = load();
  Value tables = payload ? payload->at("tableIds") : Value::array();
  // For the second version the list is rebuilt from "tables", and the wire version is set so that
  // users of the profile can tell.
  if (payload && payload->value("schema", Value()) == Value(2)) {
    tables = Value::array();
    for (const Value& table : payload->at("tables")) tables.push_back(table.at("tableId"));
    bound["demoWireVersion"] = 2;
  }
  // Without a binding the profile gets an empty scope, no tables and a null owner, replacing
  // whatever it held under those names.
  bound["scope"] = payload ? payload->at("scope") : Value::object();
  bound["tableIds"] = std::move(tables);
  bound["ownerId"] = payload ? payload->at("ownerId") : Value();
  // These two are reset whether or not a binding exists.
  bound["accountEmail"] = "";
  bound["tlsLeafExpiresAt"] = Value();
  return bound;
}

}  // namespace zivora::field_owner
