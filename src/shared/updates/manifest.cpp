/*
 * Decides whether a signed publication may be installed now, and whether a downloaded installer is
 * the one it named. verify_manifest checks the signature over the canonical payload bytes first
 * and reads the payload's fields only afterwards: target, versions, sequence, dates, rollback
 * floor, installer, notes. Its result carries the payload, which verify_package later needs, and a
 * new floor that the caller hands back as `floor` on the next check. The helpers report a missing
 * or mistyped value as null, false or nullopt, and the public functions turn that into an
 * UpdateError. No state is kept between calls.
 */
#include "shared/updates/manifest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "base/program/build_constants.h"
#include "common/clock.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "contract/identity/base64.h"
#include "contract/identity/verify.h"
#include "shared/updates/update_files.h"

namespace zivora::updates {

namespace {

// Seconds that an issue date may lie ahead of the local clock, so a PC running up to five minutes
// slow still accepts a fresh publication.
constexpr double kIssuedSkew = 300;
// Seconds between issue and expiry: 90 days of 86400 seconds.
constexpr double kLongestValidity = 7776000;
// Seconds: seven days, applied to pilot builds on top of the general limit.
constexpr double kPilotValidity = 604800;
// 2^53 - 1, the last value up to which a double holds every integer exactly, so the sequence
// survives JSON tools that keep numbers as doubles.
constexpr std::int64_t kHighestSequence = 9007199254740991;
// Counted in characters by character_count, not in bytes.
constexpr std::size_t kLongestNotes = 8000;

// Null stands for both "not an object" and "no such key", so callers can chain lookups without
// checking each level. The pointer refers into `object` and is valid only while that object lives
// unchanged.
const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A missing member or one of another type compares as unequal, so callers need no check of their
// own.
bool text_equals(const json::Value* value, const std::string& expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// An integer of JSON (never a boolean nor a number with a fraction) within
// [low, high].
bool integer_within(const json::Value* value, std::int64_t low, std::int64_t high) {
  // The unsigned case must come first, because is_number_integer is also true for unsigned values,
  // and one above the int64 range would turn negative if read as signed. `low` must not be
  // negative, or its cast here becomes a huge bound; both callers pass 1. A value such as 1.0 is
  // stored as a float and refused.
  if (value == nullptr) return false;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    return number >= static_cast<std::uint64_t>(low) && number <= static_cast<std::uint64_t>(high);
  }
  if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    return number >= low && number <= high;
  }
  return false;
}

// Ed25519 hashes internally, so the digest argument stays null and the message goes through the
// one-shot EVP_DigestVerify. That call can return 0 or a negative number on failure, which is why
// the result is compared with 1 instead of being used as a boolean. A key or context that could
// not be created gives false, and the owners free both on each path.
bool ed25519_valid(std::string_view raw_key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(raw_key.data()),
                                  raw_key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return key && context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Reads `count` digits at `at`; nullopt when they are not all digits.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // The bounds test lets instant ask for fields of a text of any length; a short one gives nullopt
  // instead of a read past its end.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// ISO-8601 date and time with an explicit offset ("Z" already replaced), as
// Unix seconds; nullopt for anything else.
std::optional<double> instant(std::string_view text) {
  // The order inside this condition matters: the size test comes before the indexing of text[10],
  // and the digit reads before it check their own bounds. Sixteen characters are the shortest
  // prefix with minutes, "2024-05-01T10:00".
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  if (!year || !month || !day || text.size() < 16 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != ' '))
    return std::nullopt;
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2);
  if (!hour || !minute || text[13] != ':') return std::nullopt;
  // Index 16 is the first character after the minutes. Seconds are optional there, and a fraction
  // is read only after seconds.
  std::size_t at = 16;
  int second = 0;
  double fraction = 0;
  if (at < text.size() && text[at] == ':') {
    const auto seconds = digits(text, at + 1, 2);
    if (!seconds) return std::nullopt;
    second = *seconds;
    at += 3;
    if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
      std::size_t end = at + 1;
      double scale = 0.1;
      // `at` is the index of the separator, so the bound admits at most six digits. A seventh
      // stays unread and makes the offset test below fail. For ".25" the sum is 2 * 0.1 + 5 * 0.01
      // = 0.25.
      while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - at <= 6) {
        fraction += (text[end] - '0') * scale;
        scale /= 10;
        ++end;
      }
      if (end == at + 1) return std::nullopt;
      at = end;
    }
  }
  // Exactly six characters must remain, as in "+02:00". This refuses trailing text and a missing
  // offset, and it guards the indexing of text[at] and text[at + 3].
  if (at + 6 != text.size() || (text[at] != '+' && text[at] != '-') || text[at + 3] != ':')
    return std::nullopt;
  const auto offset_hours = digits(text, at + 1, 2), offset_minutes = digits(text, at + 4, 2);
  if (!offset_hours || !offset_minutes || *offset_hours > 23 || *offset_minutes > 59)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                         std::chrono::day(*day)};
  // date.ok() refuses days the calendar lacks, such as 30 February. A leap second written as 60 is
  // refused too.
  if (!date.ok() || *hour > 23 || *minute > 59 || second > 59) return std::nullopt;
  const double offset = (text[at] == '-' ? -1 : 1) * (*offset_hours * 3600 + *offset_minutes * 60);
  const double days = std::chrono::sys_days(date).time_since_epoch().count();
  // The offset is subtracted to reach UTC: 10:00 at +02:00 has an offset of 7200 and gives the
  // same instant as 08:00 at +00:00.
  return days * 86400 + *hour * 3600 + *minute * 60 + second + fraction - offset;
}

// Turns "Z" into "+00:00" so that instant has a single offset form to parse. The replacement
// contains no "Z", so the loop ends.
std::optional<double> payload_instant(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string text = value->get<std::string>();
  for (std::size_t at; (at = text.find('Z')) != std::string::npos;) text.replace(at, 1, "+00:00");
  return instant(text);
}

}  // namespace

VersionTuple version_tuple(const json::Value& value) {
  if (!value.is_string()) throw UpdateError("Versión inválida");
  const std::string& text = value.get_ref<const std::string&>();
  VersionTuple parts{};
  std::size_t group = 0, length = 0;
  for (const char c : text) {
    if (c == '.') {
      if (length == 0 || ++group > 2) throw UpdateError("Versión inválida");
      length = 0;
    } else if (c >= '0' && c <= '9' && length < 5) {
      parts[group] = parts[group] * 10 + (c - '0');
      ++length;
    } else {
      throw UpdateError("Versión inválida");
    }
  }
  if (group != 2 || length == 0) throw UpdateError("Versión inválida");
  return parts;
}

std::string canonical(const json::Value& value) { return identity::canonical(value); }

// The order of the checks decides which message the user sees, as the first failure ends the
// function. Later steps also lean on earlier ones: the pilot address reads the version and digest
// as strings without testing them again.
Verified verify_manifest(const json::Value& document, const std::string& channel,
                         const json::Value& floor, std::optional<double> at,
                         const std::string& product, const std::string& running_version,
                         const UpdateProfile& profile) {
  if (updates_blocked(profile))
    throw UpdateError("La edición QA no acepta actualizaciones automáticas");

  const json::Value* payload_member = member(document, "payload");
  std::string signed_bytes;
  // Each failure in this block, including a decoding or serialising exception, ends in the one
  // signature message below. The empty texts thrown here therefore reach nobody.
  try {
    const json::Value* key_id = member(document, "keyId");
    const json::Value* signature = member(document, "signature");
    if (payload_member == nullptr || key_id == nullptr || !key_id->is_string() ||
        signature == nullptr || !signature->is_string())
      throw UpdateError("");
    // The document only names a key; the key itself comes from the profile, so an unknown keyId
    // cannot bring its own.
    const auto key = profile.public_keys.find(key_id->get<std::string>());
    if (key == profile.public_keys.end()) throw UpdateError("");
    const auto raw_key = identity::decode_strict_base64(key->second);
    const auto raw_signature = identity::decode_strict_base64(signature->get<std::string>());
    // The raw Ed25519 sizes: 32 bytes of public key and 64 of signature.
    if (!raw_key || raw_key->size() != 32 || !raw_signature || raw_signature->size() != 64)
      throw UpdateError("");
    // The bytes are rebuilt from the parsed payload, so the spacing of the received document does
    // not affect the signature. The same bytes give the fingerprint further down.
    signed_bytes = canonical(*payload_member);
    if (!ed25519_valid(*raw_key, *raw_signature, signed_bytes)) throw UpdateError("");
  } catch (const std::exception&) {
    throw UpdateError("La firma de la actualización no es válida");
  }
  const json::Value& payload = *payload_member;
  if (!payload.is_object()) throw UpdateError("Publicación inválida");

  const json::Value* schema = member(payload, "schema");
  if (schema == nullptr || !schema->is_number() || *schema != 1 ||
      !text_equals(member(payload, "product"), product) ||
      !text_equals(member(payload, "platform"), "windows-x64"))
    throw UpdateError("El paquete no corresponde a este producto");
  if (!text_equals(member(payload, "edition"), update_edition(profile)) ||
      !text_equals(member(payload, "channel"), channel))
    throw UpdateError("El paquete pertenece a otra edición o canal");
  const bool pilot = pilot_enabled(profile);
  // A pilot build without a target profile of its own refuses all publications instead of skipping
  // the comparison.
  if (pilot && (profile.target_profile.empty() ||
                !text_equals(member(payload, "targetProfile"), profile.target_profile)))
    throw UpdateError("La actualización pertenece a otro perfil de instalación");
  if (pilot && (channel != "preview" || !text_equals(member(document, "keyId"), kPilotKeyId)))
    throw UpdateError("El piloto solo acepta su emisor y canal preview");

  const json::Value* version = member(payload, "version");
  // Called only for its exception: the parsed value is dropped, and a missing version is passed as
  // null, which version_tuple refuses.
  version_tuple(version != nullptr ? *version : json::Value());
  const json::Value* minimum = member(payload, "minimumUpdater");
  // A payload without minimumUpdater counts as asking for 0.5.0; one that is present but malformed
  // is still an error.
  const VersionTuple minimum_updater =
      version_tuple(minimum != nullptr ? *minimum : json::Value("0.5.0"));
  const std::string running = running_version.empty() ? program_version(profile) : running_version;
  if (minimum_updater > version_tuple(running))
    throw UpdateError("Esta versión requiere actualizar primero el instalador base");

  const json::Value* sequence = member(payload, "sequence");
  if (!integer_within(sequence, 1, kHighestSequence))
    throw UpdateError("Secuencia de publicación inválida");
  const std::int64_t sequence_number = sequence->get<std::int64_t>();

  const auto issued = payload_instant(member(payload, "issuedAt"));
  const auto expires = payload_instant(member(payload, "expiresAt"));
  if (!issued || !expires) throw UpdateError("Fechas de publicación inválidas");
  const double now = at.value_or(unix_now());
  const double validity = *expires - *issued;
  // Expiry is exclusive: a publication whose expiry equals `now` has already expired. The limit is
  // on the whole span from issue to expiry, not on the time left.
  if (*issued > now + kIssuedSkew || *expires <= now || validity <= 0 ||
      validity > kLongestValidity)
    throw UpdateError("La publicación venció o su fecha es inválida");
  if (pilot && validity > kPilotValidity)
    throw UpdateError("La publicación del piloto excede siete días");

  const std::string fingerprint = sha256_hex(signed_bytes);
  const json::Value* floor_sequence = member(floor, "sequence");
  const json::Value* floor_fingerprint = member(floor, "fingerprint");
  // With no saved floor the number is 0, and as sequences start at 1 a first publication passes.
  const std::int64_t floor_number = floor_sequence != nullptr && floor_sequence->is_number()
                                        ? floor_sequence->get<std::int64_t>()
                                        : 0;
  // With a floor of 7, sequence 6 is refused, 8 is accepted, and 7 only when its payload has the
  // saved fingerprint. Checking the same publication twice therefore works, while a different one
  // reusing its number does not.
  if (sequence_number < floor_number ||
      (sequence_number == floor_number && !text_equals(floor_fingerprint, fingerprint)))
    throw UpdateError("Se rechazó una publicación anterior o reemplazada");

  // A shared null value lets the lookups below run when there is no installer member; they all
  // give null and the check after them throws.
  static const json::Value kNone;
  const json::Value* installer = member(payload, "installer");
  const json::Value& box = installer != nullptr ? *installer : kNone;
  const json::Value* url = member(box, "url");
  const json::Value* size = member(box, "size");
  const json::Value* digest = member(box, "sha256");
  if (installer == nullptr || !installer->is_object() || url == nullptr || size == nullptr ||
      digest == nullptr || !digest->is_string())
    throw UpdateError("Datos del instalador inválidos");
  valid_url(*url, profile);
  if (pilot) {
    const std::string slug = product == kTableProduct    ? "z9q"
                             : product == kCenterProduct ? "center"
                                                         : "";
    // The pilot does not choose among addresses: the only one accepted is built from the product,
    // version and digest of the signed payload. A product other than these two leaves the slug
    // empty and is refused.
    const std::string expected = artifact_base(profile) + slug + "/pilot-lan/" +
                                 version->get<std::string>() + "/" + digest->get<std::string>() +
                                 ".exe";
    if (slug.empty() || !text_equals(url, expected))
      throw UpdateError("El archivo está fuera del canal aprobado para este producto");
  }
  if (!integer_within(size, 1, MAX_INSTALLER)) throw UpdateError("Tamaño de paquete inválido");
  const std::string& hex = digest->get_ref<const std::string&>();
  // Only lowercase hexadecimal passes, because verify_package compares the digest as plain text.
  if (hex.size() != 64 || !std::all_of(hex.begin(), hex.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    throw UpdateError("Huella de paquete inválida");
  const json::Value* notes = member(payload, "notes");
  if (notes != nullptr && (!notes->is_string() ||
                           character_count(notes->get_ref<const std::string&>()) > kLongestNotes))
    throw UpdateError("Descripción demasiado larga");

  // The new floor is only returned here; the old one stays in force until the caller saves and
  // passes this one.
  return {payload, json::Value{{"fingerprint", fingerprint}, {"sequence", sequence_number}}};
}

// Expects a payload that passed verify_manifest: a missing member makes at() throw a JSON
// exception, not an UpdateError.
void verify_package(const std::filesystem::path& path, const json::Value& payload) {
  const json::Value& expected = payload.at("installer");
  const auto size = expected.at("size").get<std::int64_t>();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  // The size is compared before hashing, so a partial download is reported as incomplete rather
  // than as modified. Folders and devices are refused by the regular-file test.
  if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != size) {
    if (fd >= 0) ::close(fd);
    throw UpdateError("El instalador está incompleto");
  }
  ::close(fd);
  const std::string hex = file_sha256_hex(path);
  if (!expected.at("sha256").is_string() || hex != expected.at("sha256").get<std::string>())
    throw UpdateError("El instalador fue modificado; vuelve a descargarlo");
}

}  // namespace zivora::updates
