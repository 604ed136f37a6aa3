
/*
 * Stores the name of the business this installation belongs to and reads it back for the
 * watermark. remember_business validates the values, signs a record with the installation's key,
 * seals the result and writes it as one JSON file. business_display undoes those steps in reverse
 * and checks kind, installation, signature and the current business before returning the payload.
 * Both go through seal and identity::canonical, so a change to either affects files already
 * written.
 */
#include "common/clock.h"
#include "common/file_bytes.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/verify.h"
#include "platform/errors.h"
#include "shared/camera/text_rules.h"
#include "shared/camera/watermark.h"

namespace zivora::camera {
namespace fs = std::filesystem;
namespace {

constexpr std::uintmax_t kLargestRecordFile = 20000;
constexpr std::size_t kLongestName = 120;

// The text form of the sealed signed record: its own key order, ASCII only,
// ", " and ": ".
constexpr json::WriteForm kSealedForm{false, true, ", ", ": "};

// decode is false when writing and true when reading. A protector supplied in the sources replaces
// identity::protect in both directions, so a file must be opened with the one that sealed it.
std::string seal(const WatermarkSources& sources, std::string_view text, bool decode) {
  return sources.protector ? sources.protector(text, decode) : identity::protect(text, decode);
}

// Tests length and alphabet: 36 characters of lower-case hex digits or hyphens, so an upper-case
// id is refused.
bool valid_business_id(const json::Value& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 36 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
         });
}

// The trimmed display name, or nullopt when it breaks a rule.
std::optional<std::string> display_name(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  const auto points = code_points(value.get_ref<const std::string&>());
  if (!points) return std::nullopt;
  const std::u32string trimmed = trim_unicode_space(*points);
  // The length limit counts the untrimmed code points, so surrounding spaces use up part of the
  // 120.
  if (trimmed.empty() || points->size() > kLongestName) return std::nullopt;
  // This also looks at the untrimmed text: a name ending in a line feed is refused, not trimmed.
  for (char32_t c : *points)
    if (c < 0x20) return std::nullopt;
  return to_utf8(trimmed);
}

}  // namespace

fs::path business_display_file(const WatermarkSources& sources) {
  return sources.installation_identity.directory() / "business-display.protected";
}

// Both values are checked before anything is signed or written, so a refused call leaves the
// stored record as it was.
void remember_business(const WatermarkSources& sources, const json::Value& business_id,
                       const json::Value& name) {
  if (!valid_business_id(business_id)) throw InvalidValue("Negocio no válido");
  const auto trimmed = display_name(name);
  if (!trimmed) throw InvalidValue("Nombre de negocio no válido");

  const auto& device = sources.installation_identity.identity();
  json::Value record = json::Value::object();
  record["kind"] = kBusinessDisplayKind;
  record["installationId"] = sources.installation_identity.installation_id();
  record["businessId"] = business_id;
  record["name"] = *trimmed;
  record["source"] = "authenticated-central-context";
  record["updatedAt"] = static_cast<std::int64_t>(unix_now());

  json::Value signed_record = json::Value::object();
  signed_record["payload"] = record;
  // The signature covers the canonical form of the payload, not the sealed text. The reader
  // recomputes that form after parsing, so the spacing in kSealedForm has no effect on the proof.
  signed_record["proof"] = device.sign(identity::canonical(record));
  const std::string sealed = seal(sources, json::write(signed_record, kSealedForm), false);
  identity::atomic_json(business_display_file(sources), json::Value{{"encrypted", sealed}});
}

// An absent, oversized or non-regular file means there is no record and gives nullopt. A file that
// exists but fails a check throws instead, so callers must handle both outcomes.
std::optional<json::Value> business_display(const WatermarkSources& sources) {
  const fs::path file = business_display_file(sources);
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link in place of the file counts as no
  // record.
  const auto status = fs::symlink_status(file, error);
  if (error || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(file, error);
  if (error || size > kLargestRecordFile) return std::nullopt;

  const json::Value stored = json::parse_strict(read_file_bytes(file));
  const std::string opened = seal(sources, stored.at("encrypted").get<std::string>(), true);
  const json::Value signed_record = json::parse_strict(opened);
  const json::Value& payload = signed_record.at("payload");

  // The installation id ties the record to this installation; one copied from another is refused
  // here, before its signature is examined.
  if (payload.at("kind") != kBusinessDisplayKind ||
      payload.at("installationId") != sources.installation_identity.installation_id())
    throw InvalidValue("Identidad de marca no válida");

  identity::verify_machine(sources.installation_identity.identity().describe(),
                           identity::canonical(payload),
                           signed_record.at("proof").get<std::string>());

  // The comparison needs a profile that names a business. With no callback, an empty profile, or a
  // missing or null business_id, the record is accepted on the earlier checks alone.
  if (sources.center_profile) {
    const json::Value profile = sources.center_profile();
    if (profile.is_object() && !profile.empty()) {
      const json::Value scope =
          profile.contains("scope") ? profile.at("scope") : json::Value::object();
      if (scope.is_object() && scope.contains("business_id") &&
          !scope.at("business_id").is_null() && scope.at("business_id") != payload.at("businessId"))
        throw InvalidValue("Negocio de marca no coincide");
    }
  }
  return payload;
}

}  // namespace zivora::camera
