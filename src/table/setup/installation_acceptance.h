#pragma once
// The installer's acceptance of the release's installation terms: the
// receipt `installation-acceptance.ini` (UTF-16) that the outside installer
// leaves beside `config.json`, turned into a sealed record
// "legal/installation/<fingerprint>.protected" in the data folder, and the
// legal state shown by the first-run setup.
//
// The record is local evidence of the installation terms only: it never
// says that a commercial contract or an optional consent was accepted.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "contract/identity/protect.h"
#include "table/setup/legal_bundle.h"

namespace zivora::setup {

inline constexpr std::array<std::string_view, 3> ROLES = {"installer", "owner",
                                                          "authorized-representative"};
inline constexpr std::string_view kReceiptName = "installation-acceptance.ini";
inline constexpr std::string_view kReceiptIssue =
    "No se pudo verificar el comprobante de instalación. Conserva el archivo y solicita soporte.";
inline constexpr std::string_view kClientAcceptanceMethod =
    "Panel Korvane o enlace seguro con cuenta autorizada";

// The default sealing of the record's text.
std::string default_protector(std::string_view value, bool decode);

// The lower-case hexadecimal SHA-256 of the record's sorted, ASCII-escaped
// text with ", " and ": " separators.
std::string fingerprint(const json::Value& record);

// Checks the acceptance body {role, name, recordedAt, acceptedInstallation,
// documents} against the bundle's installation terms, stores the sealed
// record once under its fingerprint in `directory`/legal/installation and
// answers {id, role, commercialContractAccepted, optionalConsentsGranted}.
// InvalidValue with a Spanish message on every refusal.
json::Value record(const std::filesystem::path& directory, const LegalBundle& bundle,
                   const json::Value& body,
                   const identity::Protector& protector = default_protector);

// The text of a UTF-16 file's bytes (byte order from its mark, little-endian
// without one) as UTF-8. InvalidValue with the decoder's message.
std::string utf16_text(std::string_view bytes);

// `record` of the receipt at `path`; nothing when it is not an existing
// regular file. A receipt that is malformed or lacks a section or key is
// refused with InvalidValue like any other.
std::optional<json::Value> import_installer_receipt(
    const std::filesystem::path& path, const std::filesystem::path& directory,
    const LegalBundle& bundle, const identity::Protector& protector = default_protector);

// {documents (catalog without `content`), installation, issue,
// clientAcceptanceMethod, provisionalDocuments}. A refused bundle fails it;
// a refused receipt only sets `issue`.
json::Value legal_status(const LegalBundle& bundle, const std::filesystem::path& receipt,
                         const std::filesystem::path& data,
                         const identity::Protector& protector = default_protector);

}  // namespace zivora::setup
