/*
 * Turns the installer's UTF-16 receipt into one sealed record per distinct acceptance and reports
 * the result beside the legal documents. legal_status reads the catalog, then calls
 * import_installer_receipt, which decodes the file, parses it as INI and builds a body for record.
 * record holds the checks against the bundle, so a body from another caller meets the same ones.
 * The record is named after the digest of its content and takes no time from a clock, so reading
 * the same receipt again writes nothing new.
 */
#include "table/setup/installation_acceptance.h"

#include <ini.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "common/file_bytes.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "contract/identity/atomic_json.h"
#include "platform/errors.h"

namespace zivora::setup {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kReceiptLimit = 65536;
constexpr std::size_t kRecordedAtLimit = 100;

std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trimmed(const std::string& text) {
  const auto points = code_points(text);
  if (!points) throw InvalidValue("texto no UTF-8");
  return to_utf8(trim_unicode_space(*points));
}

// Sections by name, keys in lower case; a line outside any section or a
// repeated section or key makes the receipt malformed.
struct IniDocument {
  std::map<std::string, std::map<std::string, std::string>> sections;
  std::string current;
  std::set<std::string> closed;  // sections left for another one
  bool malformed = false;
};

// Called by the INI library for each key; returning 0 marks the line as an error. A change of
// section closes the one before: entries under A, then B, then A again are refused at the third.
int take_entry(void* user, const char* section, const char* name, const char* value) {
  auto& document = *static_cast<IniDocument*>(user);
  const auto refuse_entry = [&document] {
    document.malformed = true;
    return 0;
  };
  const std::string here = section;
  if (here.empty()) return refuse_entry();
  if (here != document.current) {
    if (!document.current.empty()) document.closed.insert(document.current);
    if (document.closed.contains(here)) return refuse_entry();
    document.current = here;
  }
  auto& keys = document.sections[here];
  if (!keys.emplace(ascii_lower(name), value).second) return refuse_entry();
  return 1;
}

// The INI library cuts lines at 200 bytes unless told otherwise, and the
// rest of a cut line reads as a line of its own: a 200-character name in
// accented letters, or a long RecordedAt, would fail as a malformed receipt.
// Its line buffer is set once to hold any line a receipt can have (a UTF-16
// unit is at most 3 bytes of UTF-8, and the buffer holds the line end and
// a terminating NUL); this program reads no other INI file.
void take_whole_lines() {
  static const bool taken = [] {
    ini_use_stack = false;
    ini_allow_realloc = true;
    // For 65536 bytes that is 32768 units, 98304 bytes of UTF-8, plus 3: 98307.
    ini_max_line = static_cast<int>(kReceiptLimit / 2 * 3 + 3);
    return true;
  }();
  (void)taken;
}

IniDocument parse_ini(const std::string& text) {
  // The parser takes a C string and would stop at the first NUL, leaving the rest unread and
  // unchecked.
  if (text.find('\0') != std::string::npos)
    throw InvalidValue("Comprobante de instalación con caracteres nulos");
  take_whole_lines();
  IniDocument document;
  const int line = ini_parse_string(text.c_str(), take_entry, &document);
  if (line != 0 || document.malformed) {
    throw InvalidValue("Comprobante de instalación mal formado (línea " + std::to_string(line) +
                       ")");
  }
  return document;
}

// Keys must be asked for in lower case, as take_entry stores them; section names keep their case.
// The reference points into `document`, which must outlive it.
const std::string& required(const IniDocument& document, const std::string& section,
                            const std::string& key) {
  const auto found = document.sections.find(section);
  if (found == document.sections.end())
    throw InvalidValue("Comprobante de instalación sin la sección " + section);
  const auto value = found->second.find(key);
  if (value == found->second.end())
    throw InvalidValue("Comprobante de instalación sin la clave " + key);
  return value->second;
}

}  // namespace

std::string default_protector(std::string_view value, bool decode) {
  return identity::protect(value, decode);
}

std::string fingerprint(const json::Value& record) {
  return sha256_hex(json::write(record, json::kFingerprint));
}

json::Value record(const fs::path& directory, const LegalBundle& bundle, const json::Value& body,
                   const identity::Protector& protector) {
  const auto role = body.find("role");
  const auto accepted = body.find("acceptedInstallation");
  // Only the boolean true counts as acceptance: 1 or "true" is refused, and so is a role that
  // differs from ROLES in letter case.
  if (role == body.end() || !role->is_string() ||
      std::find(ROLES.begin(), ROLES.end(), role->get_ref<const std::string&>()) == ROLES.end() ||
      accepted == body.end() || !accepted->is_boolean() || !accepted->get<bool>()) {
    throw InvalidValue("Identifica tu rol y acepta únicamente las condiciones de instalación.");
  }

  const auto name_member = body.find("name");
  const json::Value name_value = name_member == body.end() ? json::Value("") : *name_member;
  if (!name_value.is_string()) throw InvalidValue("Indica quién realiza la instalación.");
  const std::string name = trimmed(name_value.get<std::string>());
  // Counted after trimming, so two letters padded with spaces are still 2 and refused; 3 and 200
  // both pass.
  const std::size_t length = character_count(name);
  if (length < 3 || length > 200) throw InvalidValue("Indica quién realiza la instalación.");

  json::Value expected = json::Value::object();
  bool any = false;
  for (const json::Value& entry : bundle.catalog()) {
    if (entry.at("type") != "installation-terms") continue;
    any = true;
    expected[entry.at("id").get<std::string>()] = entry.at("sha256");
  }
  if (!any) throw InvalidValue("El titular aún no incorporó condiciones de instalación aprobadas.");

  const auto documents = body.find("documents");
  // Equal size plus every expected id found with its digest means the two sets are identical. With
  // two terms in the catalog, a body listing one fails on size, and one with an old digest fails
  // in the loop.
  bool same =
      documents != body.end() && documents->is_object() && documents->size() == expected.size();
  if (same) {
    for (const auto& [id, digest] : expected.items()) {
      const auto given = documents->find(id);
      same = same && given != documents->end() && *given == digest;
    }
  }
  if (!same) throw InvalidValue("Las condiciones cambiaron; revisa la versión incluida.");

  const auto recorded = body.find("recordedAt");
  // A time that is missing, not text or over 100 characters is stored as null and does not refuse
  // the acceptance.
  const bool keep_time =
      recorded != body.end() && recorded->is_string() &&
      character_count(recorded->get_ref<const std::string&>()) <= kRecordedAtLimit;
  const json::Value acceptance = {{"schema", "zivora.installation-acceptance.v1"},
                                  {"role", *role},
                                  {"name", name},
                                  {"documents", expected},
                                  {"acceptedInstallation", true},
                                  {"commercialContractAccepted", false},
                                  {"optionalConsentsGranted", false},
                                  {"method", "installer"},
                                  {"recordedAt", keep_time ? *recorded : json::Value()}};
  // Hashes all the fields above, so another name, role, time or digest gives another id and a file
  // of its own, and earlier records stay.
  const std::string id = fingerprint(acceptance);

  const fs::path folder = directory / "legal" / "installation";
  fs::create_directories(folder);
  const fs::path file = folder / (id + ".protected");
  std::error_code error;
  // The name is the content's digest: one acceptance is stored once.
  if (!fs::exists(fs::symlink_status(file, error))) {
    const std::string sealed = protector(json::answer_text(acceptance), false);
    identity::atomic_json(file, {{"encrypted", sealed}});
  }
  return {{"id", id},
          {"role", *role},
          {"commercialContractAccepted", false},
          {"optionalConsentsGranted", false}};
}

std::string utf16_text(std::string_view bytes) {
  bool big_endian = false;
  if (bytes.starts_with("\xFF\xFE")) {
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    big_endian = true;
    bytes.remove_prefix(2);
  }
  if (bytes.size() % 2 != 0) throw InvalidValue("UTF-16: truncated data");
  std::vector<UChar> units(bytes.size() / 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Through unsigned char, or a byte above 0x7F could widen to a negative number and spoil the
    // other half. Bytes 41 00 give 0x0041 in little-endian order, as 00 41 do in big-endian.
    const auto first = static_cast<unsigned char>(bytes[2 * i]);
    const auto second = static_cast<unsigned char>(bytes[2 * i + 1]);
    units[i] = static_cast<UChar>(big_endian ? (first << 8) | second : (second << 8) | first);
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  // The first call has no buffer and only measures: overflow is its normal outcome and `needed`
  // the length in bytes. Other failures, such as an unpaired surrogate, are refused.
  u_strToUTF8(nullptr, 0, &needed, units.data(), static_cast<int32_t>(units.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    throw InvalidValue(std::string("UTF-16: ") + u_errorName(status));
  }
  std::string text(static_cast<std::size_t>(needed), '\0');
  // ICU functions return at once when handed a failed status, so the overflow must be cleared
  // before the second call.
  status = U_ZERO_ERROR;
  u_strToUTF8(text.data(), needed, &needed, units.data(), static_cast<int32_t>(units.size()),
              &status);
  if (U_FAILURE(status)) throw InvalidValue(std::string("UTF-16: ") + u_errorName(status));
  return text;
}

std::optional<json::Value> import_installer_receipt(const fs::path& path, const fs::path& directory,
                                                    const LegalBundle& bundle,
                                                    const identity::Protector& protector) {
  std::error_code error;
  // status follows links, so a link to a regular file gets past this line and is refused by the
  // next check, while a missing file yields nothing.
  if (!fs::is_regular_file(fs::status(path, error))) return std::nullopt;
  if (fs::is_symlink(fs::symlink_status(path)) || fs::file_size(path) > kReceiptLimit) {
    throw InvalidValue("Comprobante de instalación no válido.");
  }
  const IniDocument receipt = parse_ini(utf16_text(read_file_bytes(path)));

  if (required(receipt, "Installation", "product") != "korvane.rur" ||
      required(receipt, "Installation", "accepted") != "1") {
    throw InvalidValue("Comprobante de instalación incompleto.");
  }
  json::Value documents = json::Value::object();
  const auto listed = receipt.sections.find("Documents");
  // A section exists only once take_entry has stored a key in it, so a bare [Documents] header
  // ends here too.
  if (listed == receipt.sections.end())
    throw InvalidValue("Comprobante de instalación sin la sección Documents");
  // Ids are lower case here, through take_entry, and record compares them exactly with the
  // catalog's.
  for (const auto& [id, digest] : listed->second) documents[id] = digest;
  // acceptedInstallation can be set to true because accepted=1 was required above; role, name,
  // time and digests are still left to record.
  const json::Value body = {{"role", required(receipt, "Installation", "role")},
                            {"name", required(receipt, "Installation", "name")},
                            {"recordedAt", required(receipt, "Installation", "recordedat")},
                            {"acceptedInstallation", true},
                            {"documents", documents}};
  return record(directory, bundle, body, protector);
}

json::Value legal_status(const LegalBundle& bundle, const fs::path& receipt, const fs::path& data,
                         const identity::Protector& protector) {
  json::Value documents = bundle.catalog();
  json::Value installation;
  json::Value issue;
  try {
    // Without a receipt both `installation` and `issue` stay null, which tells that state from a
    // refused one.
    if (auto summary = import_installer_receipt(receipt, data, bundle, protector)) {
      installation = std::move(*summary);
    }
  } catch (const InvalidValue&) {
    issue = kReceiptIssue;
  } catch (const OsError&) {
    issue = kReceiptIssue;
  } catch (const fs::filesystem_error&) {
    issue = kReceiptIssue;
  } catch (const json::Value::out_of_range&) {
    // Reached, for one, when a catalog entry has no `type`: catalog() does not check it and record
    // reads it with at().
    issue = kReceiptIssue;
  }
  for (json::Value& entry : documents) entry.erase("content");
  return {{"documents", std::move(documents)},
          {"installation", std::move(installation)},
          {"issue", std::move(issue)},
          {"clientAcceptanceMethod", kClientAcceptanceMethod},
          {"provisionalDocuments", false}};
}

}  // namespace zivora::setup
